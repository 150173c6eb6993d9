#include "decode/structure_cache.h"

#include <cstring>

#include "decode/host_builder.h"
#include "decode/literal_factory.h"

namespace ipdex {

uint64_t StructureCache::hash_signature(const uint8_t* signature, size_t size) {
  // A hit is confirmed by comparing the whole signature and the table is bounded, so a crafted
  // file can cost a few comparisons at worst: an unkeyed word-at-a-time hash is enough.
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, signature + i, 8);
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, signature + i, size - i);
  hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ULL;
  return hash ^ (hash >> 29);
}

bool StructureCache::matches(const Structure& structure, const uint8_t* signature,
                             size_t size) const {
  return structure.size == size &&
         std::memcmp(signatures_.data() + structure.offset, signature, size) == 0;
}

napi_value StructureCache::constructor_of(napi_env env, int32_t index, napi_status& status) {
  napi_value constructor = nullptr;
  status = napi_get_reference_value(env, structures_[index].constructor, &constructor);
  if (status != napi_ok) return nullptr;
  last_ = index;
  return constructor;
}

napi_value StructureCache::find(napi_env env, const uint8_t* signature, size_t size,
                            napi_status& status) {
  status = napi_ok;
  if (disabled_ || size == 0 || size > kMaxSignatureBytes) return nullptr;
  if (last_ >= 0 && matches(structures_[last_], signature, size)) {
    return constructor_of(env, last_, status);
  }
  if (table_.empty()) table_.assign(kSlots, -1);
  const uint64_t hash = hash_signature(signature, size);
  size_t slot = hash & (kSlots - 1);
  while (table_[slot] >= 0) {
    const Structure& structure = structures_[table_[slot]];
    if (structure.hash == hash && matches(structure, signature, size)) {
      return constructor_of(env, table_[slot], status);
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  if (structures_.size() >= kMaxStructures) return nullptr;
  return make(env, signature, size, hash, slot, status);
}

napi_value StructureCache::make(napi_env env, const uint8_t* signature, size_t size, uint64_t hash,
                                size_t slot, napi_status& status) {
  // The literal program has at most one item per signature byte.
  std::vector<napi_value> program;
  program.reserve(size);
  napi_value leaf = nullptr;
  status = napi_create_uint32(env, kProgramLeaf, &leaf);
  if (status != napi_ok) return nullptr;
  for (size_t at = 0; at < size;) {
    const uint8_t item = signature[at];
    napi_value value = leaf;
    if (item == kSignatureLeaf) {
      at += 1;
    } else if (item == kSignatureMap || item == kSignatureArray) {
      uint32_t count;
      std::memcpy(&count, signature + at + 1, 4);
      at += 5;
      const uint32_t token = item == kSignatureMap ? program_map(count) : program_array(count);
      status = napi_create_uint32(env, token, &value);
      if (status != napi_ok) return nullptr;
    } else if (item == kSignatureKey) {
      const uint8_t length = signature[at + 1];
      status = create_string(env, signature + at + 2, length, &value);
      if (status != napi_ok) return nullptr;
      at += 2 + length;
    } else {
      return nullptr;
    }
    program.push_back(value);
  }
  bool refused = false;
  napi_ref ref = make_literal_ref(env, program.data(), program.size(), refused, status);
  if (ref == nullptr) {
    disabled_ = refused;
    return nullptr;
  }
  napi_value constructor = nullptr;
  status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    napi_delete_reference(env, ref);
    return nullptr;
  }
  const auto offset = static_cast<uint32_t>(signatures_.size());
  signatures_.insert(signatures_.end(), signature, signature + size);
  last_ = static_cast<int32_t>(structures_.size());
  table_[slot] = last_;
  structures_.push_back(Structure{hash, offset, static_cast<uint32_t>(size), ref});
  return constructor;
}

void StructureCache::clear(napi_env env) {
  for (const Structure& structure : structures_) {
    napi_delete_reference(env, structure.constructor);
  }
  structures_.clear();
  signatures_.clear();
  table_.clear();
  last_ = -1;
}

}  // namespace ipdex
