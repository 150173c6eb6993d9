// Constructor functions for map shapes. Building a plain object by defining its properties one
// descriptor at a time is the dominant cost of a record; calling a small function whose body
// is an object literal with the same keys lets V8 build it with its inline caches instead
// (see literal_factory.cpp). One cache per reader (and per cursor), bounded in shapes and keys
// per shape; it keeps the reader's record structures too (see structure_cache.h).
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/structure_cache.h"

namespace ipdex {

struct ShapeKey {
  const uint8_t* bytes;
  uint32_t length;
};

class ShapeCache {
 public:
  static constexpr uint32_t kMaxShapes = 1024;
  static constexpr uint32_t kMaxKeys = 32;
  static constexpr uint32_t kMaxKeyBytes = 64;

  ShapeCache() = default;
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // The constructor for this key sequence, made on first use; null when the map has to be
  // built the plain way (too many or too long keys, the cache full, or code generation from
  // strings disallowed in this environment), with `status` the failed host call's when there
  // was one: the decode then ends with it.
  napi_value find(napi_env env, const ShapeKey* keys, uint32_t count, napi_status& status);

  // Deletes the references to the functions, structures' included; the environment must still
  // be alive.
  void clear(napi_env env);

  size_t size() const { return shapes_.size(); }
  StructureCache& structures() { return structures_; }
  // Whether code generation was found refused, so that maps are built the plain way.
  bool disabled() const { return disabled_; }

 private:
  struct Shape {
    uint64_t hash;
    uint32_t count;
    uint32_t bytes_offset;  // into key_bytes_: per key one length byte, then the bytes
    napi_ref constructor;
  };

  static uint64_t hash_keys(const ShapeKey* keys, uint32_t count);
  bool matches(const Shape& shape, const ShapeKey* keys, uint32_t count) const;
  napi_value make(napi_env env, const ShapeKey* keys, uint32_t count, uint64_t hash, size_t slot,
                  napi_status& status);

  static constexpr size_t kSlots = kMaxShapes * 2;
  std::vector<int32_t> table_;  // slot -> index into shapes_, -1 when empty
  std::vector<Shape> shapes_;
  std::vector<uint8_t> key_bytes_;
  bool disabled_ = false;
  StructureCache structures_;
};

}  // namespace ipdex
