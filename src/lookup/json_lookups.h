// Lookups that give records as JSON text: getJson and getManyJson.
#pragma once

#include "lookup/lookup_members.h"
#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct GetJsonMember : AddressArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getManyJson(addresses, withPrefixLength?)
struct GetManyJsonMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value array;
    uint32_t length;
    bool with_prefix_length;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
