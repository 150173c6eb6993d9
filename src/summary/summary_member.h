// NativeReader.inspect(stringValues?, mapKeys?): a summary of the whole database (see
// format/database_summary.h) as a new plain object; with either limit given, it also holds the
// records' value tree as `model`.
#pragma once

#include <cstdint>
#include <optional>

#include "napi/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct InspectMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    std::optional<uint32_t> string_values;
    std::optional<uint32_t> map_keys;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
