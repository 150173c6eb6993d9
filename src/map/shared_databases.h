// The open databases that the service's map worker thread draws from: a reader shares the
// database it holds (NativeReader.shareDatabase, which gives its serial), and a reader on
// another thread of the process opens that same database by the serial (openSharedReader):
// the same bytes, no second map or copy, whatever became of the file since. The table holds
// weak references only: a database lives as long as some reader or cursor holds it, and one
// that is gone cannot be opened by its serial any more. Process-wide, since threads are what
// it serves; it holds no host value.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct ShareDatabaseMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// openSharedReader(serial): a new NativeReader over the shared database of that serial; fails
// (InvalidArg) when no reader holds it any more.
napi_value JS_openSharedReader(napi_env env, napi_callback_info info);

}  // namespace ipdex
