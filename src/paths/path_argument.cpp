#include "paths/path_argument.h"

#include "napi/binding.h"

#include <algorithm>
#include <string>

namespace ipdex {
namespace {

// Keys longer than this take one heap read; map keys are short in practice.
constexpr size_t kStackKeyBuffer = 256;
// The longest UTF-8 sequence: the host never writes a partial one, so a copy that stops this
// close to the end of the buffer may have been cut short.
constexpr size_t kLongestSequence = 4;

// "{prefix}`{index}`{suffix}", built by appending: GCC 12 misreports the short-literal
// concatenation form as an overlapping copy.
std::string with_index(const char* prefix, uint32_t index, const char* suffix = "") {
  std::string text(prefix);
  text += '`';
  text += std::to_string(index);
  text += '`';
  text += suffix;
  return text;
}

// Keys are read as UTF-16 units first, which costs the host less than encoding UTF-8; only
// keys that are not ASCII, or too long for the buffer, are read again as UTF-8.
bool add_ascii_key(const char16_t* units, size_t count, format::ValidatedPath& path) {
  if (count + 1 >= kStackKeyBuffer) return false;
  uint8_t bytes[kStackKeyBuffer];
  for (size_t i = 0; i < count; ++i) {
    if (units[i] >= 0x80) return false;
    bytes[i] = static_cast<uint8_t>(units[i]);
  }
  path.add_key(bytes, count);
  return true;
}

Result add_key(napi_env env, napi_value element, format::ValidatedPath& path) {
  char buffer[kStackKeyBuffer];
  size_t length = 0;
  IPDEX_TRY(check(napi_get_value_string_utf8(env, element, buffer, sizeof(buffer), &length),
                  "Failed to read a path key"));
  if (length + kLongestSequence < sizeof(buffer)) {
    path.add_key(reinterpret_cast<const uint8_t*>(buffer), length);
    return Result();
  }
  size_t full = 0;
  IPDEX_TRY(check(napi_get_value_string_utf8(env, element, nullptr, 0, &full),
                  "Failed to read a path key"));
  if (full == length) {
    path.add_key(reinterpret_cast<const uint8_t*>(buffer), length);
    return Result();
  }
  std::string key(full, '\0');
  IPDEX_TRY(check(napi_get_value_string_utf8(env, element, key.data(), full + 1, &full),
                  "Failed to read a path key"));
  path.add_key(reinterpret_cast<const uint8_t*>(key.data()), full);
  return Result();
}

}  // namespace

Result convert_path(napi_env env, napi_value value, PathArgument& out) {
  uint32_t length = 0;
  IPDEX_TRY(check(napi_get_array_length(env, value, &length), "Failed to get Array length"));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, i, &element); status != napi_ok) {
      return Result(status, with_index("Failed to get element with index ", i));
    }
    char16_t units[kStackKeyBuffer];
    size_t count = 0;
    const napi_status read = napi_get_value_string_utf16(env, element, units, kStackKeyBuffer, &count);
    if (read == napi_ok) {
      if (!add_ascii_key(units, count, out.path)) IPDEX_TRY(add_key(env, element, out.path));
      continue;
    }
    napi_valuetype type = napi_undefined;
    if (napi_status status = napi_typeof(env, element, &type); status != napi_ok) {
      return Result(status, with_index("Failed to get the type of element with index ", i));
    }
    if (type == napi_string) {
      IPDEX_TRY(add_key(env, element, out.path));
    } else if (type == napi_number) {
      double number = 0;
      IPDEX_TRY(check(napi_get_value_double(env, element, &number), "Failed to read a path index"));
      // Later elements are still converted: their type errors come before the number rule.
      if (!out.path.add_index(number)) out.bad_number = true;
    } else {
      return Result(napi_invalid_arg,
                    with_index("Expected a string or a number at index ", i, ", received ") +
                        type_name(type));
    }
  }
  return Result();
}

Result convert_path_list(napi_env env, napi_value value, std::vector<PathArgument>& out) {
  uint32_t length = 0;
  IPDEX_TRY(check(napi_get_array_length(env, value, &length), "Failed to get Array length"));
  out.clear();
  // A sparse array can claim a huge length; grow as elements prove to be paths.
  out.reserve(std::min<uint32_t>(length, 64));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, i, &element); status != napi_ok) {
      return Result(status, with_index("Failed to get element with index ", i));
    }
    IPDEX_TRY(convert_path(env, element, out.emplace_back()));
  }
  return Result();
}

Result validate_paths(const std::vector<PathArgument>& paths) {
  for (const PathArgument& path : paths) IPDEX_TRY(path.validate());
  return Result();
}

}  // namespace ipdex
