// getManyJsonLines: the lines `ipdex lookup` prints for a batch of addresses, in one Buffer.
#pragma once

#include "lookup/lookup_members.h"
#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

// getManyJsonLines(addresses): {"ip":…,"prefixLength":…,"record":…} and a line break per
// address, in order; the batch convention and failures of getManyJson.
struct GetManyJsonLinesMember : AddressArrayArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
