// NativeReader.metadata(): the database's metadata as a new plain object.
#pragma once

#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct MetadataMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
