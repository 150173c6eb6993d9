// NativeReader.mapPixels(block, side, path, unlessSerial): the address-space map of a block (see
// format/pixel_walk.h) as typed arrays, the road of `map()` in lib/map/. The result's `serial`
// names the database it was made of (another after each load or reload); given the serial of
// the open database as `unlessSerial`, the member makes nothing and returns null, so that a
// caller keeping maps can tell whether they still hold.
#pragma once

#include <optional>
#include <string>

#include "napi/member.h"
#include "paths/path_argument.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct MapPixelsMember {
  static constexpr size_t kArgs = 4;
  struct Args {
    std::optional<std::string> cidr;
    uint32_t side = 0;
    // Absent: one class for every record; given (even empty): a class per value at the path.
    std::optional<PathArgument> path;
    std::optional<uint32_t> unless_serial;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
