// Path arguments: a JavaScript array of strings and numbers converted straight into a validated
// path, and arrays of such arrays.
#pragma once

#include <node_api.h>

#include <vector>

#include "format/path.h"
#include "napi/module_error.h"

namespace ipdex {

inline constexpr const char* kBadPathNumberMessage = "path indexes must be finite safe integers";

// Element types are judged while converting, but a number that breaks the index rule is
// reported only by validate(): members check their address in between, and an unparsable
// address must win over a bad path number.
struct PathArgument {
  format::ValidatedPath path;
  bool bad_number = false;

  Result validate() const {
    if (bad_number) return Result(napi_invalid_arg, kBadPathNumberMessage);
    return Result();
  }
};

// Reads the array and its elements in index order; the first element of another type than
// string or number ends the conversion. Short keys are read through a stack buffer.
Result convert_path(napi_env env, napi_value value, PathArgument& out);

// An array whose elements are paths, each converted as by convert_path.
Result convert_path_list(napi_env env, napi_value value, std::vector<PathArgument>& out);

// validate() of every path in order; the first failure ends it.
Result validate_paths(const std::vector<PathArgument>& paths);

}  // namespace ipdex
