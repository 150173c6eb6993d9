// NativeReader.inspect(): a summary of the whole database (see format/database_summary.h) as a
// new plain object.
#pragma once

#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct InspectMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
