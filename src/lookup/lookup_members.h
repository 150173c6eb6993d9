// Lookups: get, getWithPrefixLength, bindGet, getMany.
#pragma once

#include <vector>

#include "format/ip_address.h"
#include "lookup/address_argument.h"
#include "lookup/cache_members.h"
#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

// The address is parsed in the body, before the guard, so these declare no converted arguments.
struct AddressArgs {
  static constexpr size_t kArgs = 1;
  struct Args {
    napi_value address;
  };
  static Result convert(napi_env, napi_value* argv, Args& args) {
    args.address = argv[0];
    return Result();
  }
};

// An array of addresses, whose length is read before the receiver checks; the elements are
// parsed in the body.
struct AddressArrayArgs {
  static constexpr size_t kArgs = 1;
  struct Args {
    napi_value array;
    uint32_t length;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args) {
    args.array = argv[0];
    return read_address_array_length(env, args.array, args.length);
  }
};

struct GetMember : AddressArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct GetWithPrefixLengthMember : AddressArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct BindGetMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct GetManyMember : AddressArrayArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// get on a reader without the receiver checks: the body shared by get and bound functions.
Result get_record(napi_env env, ReaderHandle& reader, napi_value address, napi_value& result);

}  // namespace ipdex
