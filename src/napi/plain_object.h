// Building the plain objects members return: values and properties, each step a Result.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "napi/module_error.h"

namespace ipdex {

inline Result make_uint32(napi_env env, uint32_t number, napi_value& out) {
  return check(napi_create_uint32(env, number, &out), "Failed to create unsigned integer");
}

// The length is passed explicitly, so a zero byte inside the text does not cut it short.
inline Result make_string(napi_env env, const std::string& text, napi_value& out) {
  return check(napi_create_string_utf8(env, text.data(), text.size(), &out),
               "Failed to create string");
}

// A failure here has an empty reason, so the resulting error is told apart only by its code.
inline Result set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  return check(napi_set_named_property(env, object, name, value), "");
}

// The number is made first; if that fails, the object is left untouched.
inline Result set_uint32(napi_env env, napi_value object, const char* name, uint32_t number) {
  napi_value value = nullptr;
  IPDEX_TRY(make_uint32(env, number, value));
  return set_property(env, object, name, value);
}

}  // namespace ipdex
