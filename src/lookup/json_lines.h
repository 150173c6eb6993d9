// getManyJsonLines: the lines `ipdex lookup` prints for a batch of addresses, in one Buffer.
#pragma once

#include "lib/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

// getManyJsonLines(addresses): {"ip":…,"prefixLength":…,"record":…} and a line break per
// address, in order; the batch convention and failures of getManyJson.
struct GetManyJsonLinesMember {
  static constexpr size_t kArgs = 1;
  struct Args {
    napi_value array;
    uint32_t length;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
