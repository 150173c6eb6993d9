// Constructors for map shapes and array lengths, for the record program (record_program.h).
// Building a plain object by defining its properties one descriptor at a time is the dominant
// cost of a record; a small function whose body is an object literal with the same keys lets
// V8 build it with its inline caches instead (see literal_factory.cpp). The constructors live
// in a host array, the cache's table, at the index the program names them by. One cache per
// reader (and per cursor), bounded in shapes and keys per shape; it keeps the reader's record
// structures too (see structure_cache.h).
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/shared_values.h"
#include "decode/slot_index.h"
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
  // Arrays longer than this are built the plain way.
  static constexpr uint32_t kMaxArray = 64;

  ShapeCache() = default;
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // The table index of the constructor of a map with these keys in this order, made on first
  // use; -1 when the map has to be built the plain way (too many or too long keys, the cache
  // full, or code generation from strings disallowed here), with `status` the failed host
  // call's when there was one: the decode then ends with it.
  int32_t map_shape(napi_env env, const ShapeKey* keys, uint32_t count, napi_status& status);
  // The same for an array of `count` elements.
  int32_t array_shape(napi_env env, uint32_t count, napi_status& status);

  // The host array of constructors; null with `status` set when it cannot be had.
  napi_value table(napi_env env, napi_status& status);

  // Deletes the references to the functions, structures' included, and frees every table, so
  // that a closed owner holds nothing of them; the environment must still be alive.
  void clear(napi_env env);

  size_t size() const { return shapes_.size(); }
  StructureCache& structures() { return structures_; }
  // What was built of shared containers; it holds addresses in one database, so it is cleared
  // when the owner's database changes.
  SharedValues& shared() { return shared_; }
  // Whether code generation was found refused, so that maps are built the plain way.
  bool disabled() const { return disabled_; }

 private:
  struct Shape {
    uint64_t hash;
    uint32_t count;
    uint32_t bytes_offset;  // into key_bytes_: per key one length byte, then the bytes
  };

  static uint64_t hash_keys(const ShapeKey* keys, uint32_t count);
  bool matches(const Shape& shape, const ShapeKey* keys, uint32_t count) const;
  // Makes the constructor for `program` and appends it to the table; its index or -1.
  int32_t add(napi_env env, const napi_value* program, size_t length, napi_status& status);

  SlotIndex slots_{size_t{kMaxShapes} * 2};  // slot -> index into shapes_
  std::vector<Shape> shapes_;
  std::vector<int32_t> shape_index_;  // shapes_ index -> table index
  std::vector<int32_t> arrays_;       // length -> table index, -1 when not made yet
  std::vector<uint8_t> key_bytes_;
  napi_ref table_ = nullptr;
  uint32_t table_size_ = 0;
  bool disabled_ = false;
  StructureCache structures_;
  SharedValues shared_;
};

}  // namespace ipdex
