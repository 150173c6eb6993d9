// NativeReader.mapPixels(block, side, path): the address-space map of a block (see
// format/pixel_walk.h) as typed arrays, the road of `map()` in lib/map.js.
#pragma once

#include <optional>
#include <string>

#include "napi/member.h"
#include "paths/path_argument.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct MapPixelsMember {
  static constexpr size_t kArgs = 3;
  struct Args {
    std::optional<std::string> cidr;
    uint32_t side = 0;
    // Absent: one class for every record; given (even empty): a class per value at the path.
    std::optional<PathArgument> path;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
