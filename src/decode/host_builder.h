// Builds host values from decoded items: maps as plain objects defined with one
// napi_define_properties call, arrays with bounded pre-sizing, scalars by type.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/decode_env.h"
#include "decode/key_name_cache.h"
#include "napi/host_calls.h"

namespace ipdex {

// True when every byte is below 0x80, so the bytes can go to the host as latin1.
inline bool is_ascii(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < length; ++i) {
    if (bytes[i] & 0x80) return false;
  }
  return true;
}

// Converts well-formed UTF-8 to UTF-16, returning the number of code units and the largest one,
// or false at the first ill-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included), so that the host's own decoder handles substitution exactly as it always does.
inline bool utf8_to_utf16(const uint8_t* s, size_t n, char16_t* out, size_t& units,
                          char16_t& largest) {
  size_t i = 0;
  size_t o = 0;
  char16_t top = 0;
  while (i < n) {
    const uint8_t c = s[i];
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return false;
      cp = (uint32_t{c & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return false;
      cp = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 ||
          (s[i + 3] & 0xC0) != 0x80) {
        return false;
      }
      cp = (uint32_t{c & 0x07u} << 18) | (uint32_t{s[i + 1] & 0x3Fu} << 12) |
           (uint32_t{s[i + 2] & 0x3Fu} << 6) | (s[i + 3] & 0x3Fu);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      i += 4;
    } else {
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      top = 0xFFFF;
    } else {
      out[o++] = static_cast<char16_t>(cp);
      if (cp > top) top = static_cast<char16_t>(cp);
    }
  }
  units = o;
  largest = top;
  return true;
}

// Strings go to the host as latin1 when every byte is ASCII. Other short strings are decoded
// here, which spares the host a second scan, and handed over as latin1 or UTF-16; anything
// ill-formed or long goes to the host's UTF-8 decoder unchanged.
inline napi_status create_string(napi_env env, const uint8_t* bytes, size_t length,
                                 napi_value* out) {
  const char* text = reinterpret_cast<const char*>(bytes);
  if (is_ascii(bytes, length)) return napi_create_string_latin1(env, text, length, out);
  constexpr size_t kShort = 256;
  if (length <= kShort) {
    char16_t units[kShort];
    size_t count = 0;
    char16_t largest = 0;
    if (utf8_to_utf16(bytes, length, units, count, largest)) {
      if (largest < 0x100) {
        char narrow[kShort];
        for (size_t i = 0; i < count; ++i) narrow[i] = static_cast<char>(units[i]);
        return napi_create_string_latin1(env, narrow, count, out);
      }
      return napi_create_string_utf16(env, units, count, out);
    }
  }
  return napi_create_string_utf8(env, text, length, out);
}

// Makes scalars and strings; the builders of containers build on it.
class ScalarBuilder {
 public:
  using Value = napi_value;

  ScalarBuilder(napi_env env, KeyNameCache& key_names) : env_(env), key_names_(key_names) {}

  bool string(const uint8_t* bytes, size_t length, Value& out) {
    return ok(create_string(env_, bytes, length, &out), "Failed to create string");
  }
  bool bytes(const uint8_t* bytes, size_t length, Value& out) {
    return ok(napi_create_buffer_copy(env_, length, bytes, nullptr, &out),
              "Failed to create buffer");
  }
  bool f64(double v, Value& out) {
    return ok(napi_create_double(env_, v, &out), "Failed to create double");
  }
  bool f32(float v, Value& out) {
    return ok(napi_create_double(env_, static_cast<double>(v), &out), "Failed to create double");
  }
  bool u32(uint32_t v, Value& out) {
    return ok(napi_create_uint32(env_, v, &out), "Failed to create unsigned integer");
  }
  bool i32(int32_t v, Value& out) {
    return ok(napi_create_int32(env_, v, &out), "Failed to create integer");
  }
  bool u64(uint64_t v, Value& out) {
    return ok(napi_create_bigint_uint64(env_, v, &out), "Failed to create BigInt from u64");
  }
  bool u128(uint64_t high, uint64_t low, Value& out) {
    const uint64_t words[2] = {low, high};
    return ok(napi_create_bigint_words(env_, 0, 2, words, &out),
              "Failed to create BigInt from u128");
  }
  bool boolean(bool v, Value& out) {
    return ok(napi_get_boolean(env_, v, &out), "Failed to create boolean");
  }

 protected:
  static bool ok(napi_status status, const char* text) {
    if (status == napi_ok) return true;
    park_host_error(status, text);
    return false;
  }

  napi_env env_;
  KeyNameCache& key_names_;
};

class HostBuilder : public ScalarBuilder {
 public:
  struct MapFrame {
    napi_value object;
    size_t first;  // index of the map's first descriptor in the shared stack
  };
  struct ArrayFrame {
    napi_value array;
    uint32_t count;
    uint32_t created_length;
  };

  HostBuilder(napi_env env, KeyNameCache& key_names)
      : ScalarBuilder(env, key_names), descriptors_(descriptors()) {}

  bool begin_map(uint32_t count, size_t bytes_left, MapFrame& frame) {
    if (!ok(napi_create_object(env_, &frame.object), "Failed to create object")) return false;
    frame.first = descriptors_.size();
    // A corrupt count must not force a huge reservation before any entry is read.
    const size_t expected = std::min<size_t>({count, bytes_left / 2, 1024});
    descriptors_.reserve(frame.first + expected);
    return true;
  }

  bool map_entry(MapFrame&, const uint8_t* key, size_t key_length, Value value) {
    napi_value name = nullptr;
    const char* cached = nullptr;
    const auto property_key = host_calls_in_use.create_property_key_latin1;
    if (property_key != nullptr && is_ascii(key, key_length)) {
      // The host's own key: fewer instructions than the name as text, which the host converts
      // and looks up again for every definition.
      if (!ok(property_key(env_, reinterpret_cast<const char*>(key), key_length, &name),
              "Failed to create property key")) {
        return false;
      }
    } else {
      cached = key_names_.intern(key, key_length);
      if (cached == nullptr &&
          !ok(create_string(env_, key, key_length, &name), "Failed to create string")) {
        return false;
      }
    }
    descriptors_.push_back(napi_property_descriptor{cached, name, nullptr, nullptr, nullptr, value,
                                                    napi_default_jsproperty, nullptr});
    return true;
  }

  bool end_map(MapFrame& frame, Value& out) {
    auto& stack = descriptors_;
    const size_t count = stack.size() - frame.first;
    bool defined = true;
    if (count > 0) {
      defined = ok(napi_define_properties(env_, frame.object, count, stack.data() + frame.first),
                   "Failed to define properties");
    }
    stack.resize(frame.first);
    out = frame.object;
    return defined;
  }

  bool begin_array(uint32_t count, size_t bytes_left, ArrayFrame& frame) {
    frame.count = count;
    frame.created_length = static_cast<uint32_t>(std::min<size_t>(count, bytes_left));
    return ok(napi_create_array_with_length(env_, frame.created_length, &frame.array),
              "Failed to create array");
  }

  bool array_element(ArrayFrame& frame, uint32_t index, Value value) {
    return ok(napi_set_element(env_, frame.array, index, value), "Failed to set array element");
  }

  bool end_array(ArrayFrame& frame, Value& out) {
    out = frame.array;
    if (frame.count <= frame.created_length) return true;
    napi_value length = nullptr;
    return ok(napi_create_uint32(env_, frame.count, &length),
              "Failed to create unsigned integer") &&
           ok(napi_set_named_property(env_, frame.array, "length", length),
              "Failed to set array length");
  }

  // Resets the descriptor stack after a failed decode abandoned its maps.
  static void abandon(size_t depth_mark) { descriptors().resize(depth_mark); }
  static size_t mark() { return descriptors().size(); }

 protected:
  // One stack of pending descriptors per thread, reused by every decode so that building a map
  // allocates nothing once the stack has grown.
  static std::vector<napi_property_descriptor>& descriptors() {
    thread_local std::vector<napi_property_descriptor> stack;
    return stack;
  }

  std::vector<napi_property_descriptor>& descriptors_;
};

}  // namespace ipdex
