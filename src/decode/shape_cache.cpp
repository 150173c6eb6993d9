/*
 * Turns key sequences and array lengths into constructor functions kept in one host array, whose
 * indices are what callers receive and record programs name. A map lookup hashes the keys,
 * confirms a candidate byte by byte and, on a miss, has a literal program made into a constructor
 * that is appended to the array; array lengths are looked up directly. An index of -1 with an ok
 * status means there is no constructor and the value is built another way, while any other status
 * is a host failure.
 */
#include "decode/shape_cache.h"

#include <cstring>
#include <string>

#include "decode/host_builder.h"
#include "decode/literal_factory.h"

namespace ipdex {

uint64_t ShapeCache::hash_keys(const ShapeKey* keys, uint32_t count) {
  // Keys are short, so each is folded from at most three reads (its first, middle and last
  // bytes, or its first and last four) instead of byte by byte; matches() compares the bytes.
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = keys[i].bytes;
    const uint32_t n = keys[i].length;
    uint64_t word = n;
    // The two reads may overlap: for 5 bytes they cover 0-3 and 1-4. From 9 bytes on the middle is
    // left out, so keys differing only there hash alike.
    if (n >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      word ^= (uint64_t{head} << 32 | tail) + (n << 8);
    } else if (n > 0) {
      // With 2 bytes the middle read is the last byte again; with 1 all three are the same byte.
      word ^= uint64_t{p[0]} << 40 | uint64_t{p[n / 2]} << 24 | uint64_t{p[n - 1]} << 8;
    }
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  }
  return hash;
}

bool ShapeCache::matches(const Shape& shape, const ShapeKey* keys, uint32_t count) const {
  if (shape.count != count) return false;
  const uint8_t* stored = key_bytes_.data() + shape.bytes_offset;
  for (uint32_t i = 0; i < count; ++i) {
    // Each stored key is a length byte followed by its bytes. The length is compared first, so
    // memcmp stays inside the stored key and the step below lands on the next length byte.
    if (*stored != keys[i].length || std::memcmp(stored + 1, keys[i].bytes, keys[i].length) != 0) {
      return false;
    }
    stored += 1 + keys[i].length;
  }
  return true;
}

napi_value ShapeCache::table(napi_env env, napi_status& status) {
  napi_value table = nullptr;
  if (table_ == nullptr) {
    status = napi_create_array(env, &table);
    // The strong reference keeps the array, and through it every constructor, alive after the
    // current handle scope closes.
    if (status == napi_ok) status = napi_create_reference(env, table, 1, &table_);
  } else {
    status = napi_get_reference_value(env, table_, &table);
  }
  return status == napi_ok ? table : nullptr;
}

int32_t ShapeCache::add(napi_env env, const napi_value* program, size_t length,
                        napi_status& status) {
  bool refused = false;
  napi_value constructor = make_constructor(env, program, length, refused, status);
  if (constructor == nullptr) {
    // Refused means for good: build maps the plain way from now on.
    disabled_ = refused;
    return -1;
  }
  napi_value table = this->table(env, status);
  if (table == nullptr) return -1;
  // Defined rather than assigned, so that no accessor on Array.prototype sees the constructor.
  const std::string index = std::to_string(table_size_);
  napi_value name = nullptr;
  status = napi_create_string_latin1(env, index.data(), index.size(), &name);
  if (status != napi_ok) return -1;
  const napi_property_descriptor element = {
      nullptr, name, nullptr, nullptr, nullptr, constructor, napi_default_jsproperty, nullptr};
  status = napi_define_properties(env, table, 1, &element);
  if (status != napi_ok) return -1;
  // The size grows only once the element is defined, so a failed attempt leaves its index for the
  // next shape.
  return static_cast<int32_t>(table_size_++);
}

int32_t ShapeCache::map_shape(napi_env env, const ShapeKey* keys, uint32_t count,
                              napi_status& status) {
  status = napi_ok;
  if (disabled_ || count > kMaxKeys) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i].length > kMaxKeyBytes) return -1;
  }
  const uint64_t hash = hash_keys(keys, count);
  const auto is_shape = [&](int32_t i) {
    return shapes_[i].hash == hash && matches(shapes_[i], keys, count);
  };
  const int32_t found = slots_.find(hash, is_shape);
  // The position in shapes_ is not the table index, since arrays take table entries too: after a
  // map, an array and another map, the second map is at position 1 but has index 2.
  if (found >= 0) return shape_index_[found];
  // Checked after the lookup, so a full cache still serves the shapes it has.
  if (shapes_.size() >= kMaxShapes) return -1;
  // The program of a map of leaves: its form and count, then per entry a leaf and the key.
  napi_value program[2 + 2 * kMaxKeys];
  napi_value leaf = nullptr;
  status = napi_create_uint32(env, kLiteralIndexed, &program[0]);
  if (status == napi_ok) status = napi_create_uint32(env, program_map(count), &program[1]);
  if (status == napi_ok) status = napi_create_uint32(env, kProgramLeaf, &leaf);
  for (uint32_t i = 0; i < count && status == napi_ok; ++i) {
    program[2 + 2 * i] = leaf;
    status = create_string(env, keys[i].bytes, keys[i].length, &program[3 + 2 * i]);
  }
  if (status != napi_ok) return -1;
  // For keys a and b the program is six values: the form, program_map(2), leaf, "a", leaf, "b".
  const int32_t index = add(env, program, 2 + 2 * size_t{count}, status);
  if (index < 0) return -1;
  // Nothing is recorded until the constructor exists, so a failure above leaves no shape without
  // one.
  const auto offset = static_cast<uint32_t>(key_bytes_.size());
  for (uint32_t i = 0; i < count; ++i) {
    key_bytes_.push_back(static_cast<uint8_t>(keys[i].length));
    key_bytes_.insert(key_bytes_.end(), keys[i].bytes, keys[i].bytes + keys[i].length);
  }
  // shapes_.size() is the position the new shape is about to take, so this must precede the
  // push_back; shapes_ and shape_index_ then grow together to stay parallel.
  slots_.insert(shapes_.size(), hash, [&](size_t i) { return shapes_[i].hash; });
  shapes_.push_back(Shape{hash, count, offset});
  shape_index_.push_back(index);
  return index;
}

int32_t ShapeCache::array_shape(napi_env env, uint32_t count, napi_status& status) {
  status = napi_ok;
  if (disabled_ || count > kMaxArray) return -1;
  // One entry for each length from 0 to kMaxArray, with -1 for those not made yet.
  if (arrays_.empty()) arrays_.assign(kMaxArray + 1, -1);
  if (arrays_[count] >= 0) return arrays_[count];
  napi_value program[2 + kMaxArray];
  napi_value leaf = nullptr;
  status = napi_create_uint32(env, kLiteralIndexed, &program[0]);
  if (status == napi_ok) status = napi_create_uint32(env, program_array(count), &program[1]);
  if (status == napi_ok) status = napi_create_uint32(env, kProgramLeaf, &leaf);
  if (status != napi_ok) return -1;
  for (uint32_t i = 0; i < count; ++i) program[2 + i] = leaf;
  const int32_t index = add(env, program, 2 + size_t{count}, status);
  // A failed length stays -1 and is tried again next time, unless the cache has been disabled.
  if (index >= 0) arrays_[count] = index;
  return index;
}

// Indices start again from 0 afterwards, so none handed out earlier, nor a program holding one,
// may be used. disabled_ is left alone: a refusal outlasts clearing.
void ShapeCache::clear(napi_env env) {
  if (table_ != nullptr) napi_delete_reference(env, table_);
  table_ = nullptr;
  table_size_ = 0;
  // Swapped out rather than cleared, which would keep their storage.
  std::vector<Shape>().swap(shapes_);
  std::vector<int32_t>().swap(shape_index_);
  std::vector<int32_t>().swap(arrays_);
  std::vector<uint8_t>().swap(key_bytes_);
  slots_.release();
  structures_.clear(env);
  shared_.clear(env);
}

}  // namespace ipdex
