// Builds maps by calling a cached constructor function for their key sequence (see
// shape_cache.h), and everything else as HostBuilder does. Maps that have no constructor are
// built the plain way, so the objects are the same either way: own enumerable, writable,
// configurable data properties in entry order, Object.prototype as prototype, and for a
// duplicated key the later value at the first key's position.
#pragma once

#include <node_api.h>

#include <vector>

#include "decode/host_builder.h"
#include "decode/shape_cache.h"

namespace ipdex {

class ShapeBuilder : public HostBuilder {
 public:
  struct MapFrame {
    size_t first;  // index of the map's first entry in the shared entry stacks
  };

  ShapeBuilder(napi_env env, KeyNameCache& key_names, ShapeCache& shapes)
      : HostBuilder(env, key_names), env_(env), shapes_(shapes), keys_(keys()), values_(values()) {}

  bool begin_map(uint32_t, size_t, MapFrame& frame) {
    frame.first = keys_.size();
    return true;
  }

  bool map_entry(MapFrame&, const uint8_t* key, size_t key_length, Value value) {
    keys_.push_back(ShapeKey{key, static_cast<uint32_t>(key_length)});
    values_.push_back(value);
    return true;
  }

  bool end_map(MapFrame& frame, Value& out) {
    auto& key_stack = keys_;
    auto& value_stack = values_;
    const size_t count = key_stack.size() - frame.first;
    bool built;
    napi_status status = napi_ok;
    napi_value constructor = count == 0 ? nullptr
                                        : shapes_.find(env_, key_stack.data() + frame.first,
                                                       static_cast<uint32_t>(count), status);
    if (constructor != nullptr) {
      if (undefined_ == nullptr) napi_get_undefined(env_, &undefined_);
      built = ok(napi_call_function(env_, undefined_, constructor, count,
                                    value_stack.data() + frame.first, &out),
                 "Failed to create object");
    } else if (status != napi_ok) {
      built = ok(status, "Failed to create object");
    } else {
      built = build_plain(frame.first, count, out);
    }
    key_stack.resize(frame.first);
    value_stack.resize(frame.first);
    return built;
  }

  // Resets the entry stacks after a failed decode abandoned its maps.
  static size_t mark() { return keys().size(); }
  static void abandon(size_t mark) {
    keys().resize(mark);
    values().resize(mark);
  }

 private:
  bool build_plain(size_t first, size_t count, Value& out) {
    if (!ok(napi_create_object(env_, &out), "Failed to create object")) return false;
    if (count == 0) return true;
    HostBuilder::MapFrame plain{out, descriptors_.size()};
    for (size_t i = first; i < first + count; ++i) {
      if (!HostBuilder::map_entry(plain, keys_[i].bytes, keys_[i].length, values_[i])) {
        descriptors_.resize(plain.first);
        return false;
      }
    }
    return HostBuilder::end_map(plain, out);
  }

  static std::vector<ShapeKey>& keys() {
    thread_local std::vector<ShapeKey> stack;
    return stack;
  }
  static std::vector<napi_value>& values() {
    thread_local std::vector<napi_value> stack;
    return stack;
  }

  napi_env env_;
  ShapeCache& shapes_;
  // The thread's entry stacks, looked up once per decode rather than once per entry.
  std::vector<ShapeKey>& keys_;
  std::vector<napi_value>& values_;
  napi_value undefined_ = nullptr;
};

}  // namespace ipdex
