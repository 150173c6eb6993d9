#include "decode/shape_cache.h"

#include <cstring>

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
    if (n >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      word ^= (uint64_t{head} << 32 | tail) + (n << 8);
    } else if (n > 0) {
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
    if (*stored != keys[i].length || std::memcmp(stored + 1, keys[i].bytes, keys[i].length) != 0) {
      return false;
    }
    stored += 1 + keys[i].length;
  }
  return true;
}

napi_value ShapeCache::find(napi_env env, const ShapeKey* keys, uint32_t count,
                            napi_status& status) {
  status = napi_ok;
  if (disabled_ || count == 0 || count > kMaxKeys) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i].length > kMaxKeyBytes) return nullptr;
  }
  if (table_.empty()) table_.assign(kSlots, -1);
  const uint64_t hash = hash_keys(keys, count);
  size_t slot = hash & (kSlots - 1);
  while (table_[slot] >= 0) {
    const Shape& shape = shapes_[table_[slot]];
    if (shape.hash == hash && matches(shape, keys, count)) {
      napi_value constructor = nullptr;
      status = napi_get_reference_value(env, shape.constructor, &constructor);
      return status == napi_ok ? constructor : nullptr;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  if (shapes_.size() >= kMaxShapes) return nullptr;
  return make(env, keys, count, hash, slot, status);
}

napi_value ShapeCache::make(napi_env env, const ShapeKey* keys, uint32_t count, uint64_t hash,
                            size_t slot, napi_status& status) {
  // The program of a map of leaves: its count, then per entry a leaf and the key.
  napi_value program[1 + 2 * kMaxKeys];
  napi_value leaf = nullptr;
  status = napi_create_uint32(env, program_map(count), &program[0]);
  if (status == napi_ok) status = napi_create_uint32(env, kProgramLeaf, &leaf);
  for (uint32_t i = 0; i < count && status == napi_ok; ++i) {
    program[1 + 2 * i] = leaf;
    status = create_string(env, keys[i].bytes, keys[i].length, &program[2 + 2 * i]);
  }
  if (status != napi_ok) return nullptr;
  bool refused = false;
  napi_ref ref = make_literal_ref(env, program, 1 + 2 * size_t{count}, refused, status);
  if (ref == nullptr) {
    // Refused means for good: build maps the plain way from now on.
    disabled_ = refused;
    return nullptr;
  }
  napi_value constructor = nullptr;
  status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    napi_delete_reference(env, ref);
    return nullptr;
  }
  const auto offset = static_cast<uint32_t>(key_bytes_.size());
  for (uint32_t i = 0; i < count; ++i) {
    key_bytes_.push_back(static_cast<uint8_t>(keys[i].length));
    key_bytes_.insert(key_bytes_.end(), keys[i].bytes, keys[i].bytes + keys[i].length);
  }
  table_[slot] = static_cast<int32_t>(shapes_.size());
  shapes_.push_back(Shape{hash, count, offset, ref});
  return constructor;
}

void ShapeCache::clear(napi_env env) {
  for (const Shape& shape : shapes_) napi_delete_reference(env, shape.constructor);
  shapes_.clear();
  key_bytes_.clear();
  table_.clear();
  structures_.clear(env);
}

}  // namespace ipdex
