/*
 * Keeps one copy of each short key and returns the same pointer for it later. intern and find
 * share a hash and linear probe; on a miss, intern copies the key into the current block and fills
 * the slot where the probe stopped. The table is allocated on first intern, so find returns null
 * before that.
 */
#include "decode/key_name_cache.h"

namespace ipdex {
namespace {

constexpr size_t kBlockSize = 16384;

}  // namespace

uint32_t KeyNameCache::hash_bytes(const uint8_t* key, size_t length) {
  // FNV-1a: keys are short and the table is private, so a keyed hash buys nothing here.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= key[i];
    hash *= 16777619u;
  }
  return hash;
}

size_t KeyNameCache::probe(const uint8_t* key, size_t length, uint32_t hash) const {
  size_t index = hash & (kSlots - 1);
  // Ends because at most 4096 of the 8192 slots are filled, so an empty one is always met.
  while (true) {
    const Slot& slot = slots_[index];
    if (slot.name == nullptr ||
        (slot.hash == hash && slot.length == length && std::memcmp(slot.name, key, length) == 0)) {
      return index;
    }
    index = (index + 1) & (kSlots - 1);
  }
}

const char* KeyNameCache::find(const uint8_t* key, size_t length) const {
  if (length > kMaxKeyLength || slots_ == nullptr) return nullptr;
  return slots_[probe(key, length, hash_bytes(key, length))].name;
}

const char* KeyNameCache::intern(const uint8_t* key, size_t length) {
  if (length > kMaxKeyLength) return nullptr;
  if (slots_ == nullptr) slots_.reset(new Slot[kSlots]);
  const uint32_t hash = hash_bytes(key, length);
  Slot& slot = slots_[probe(key, length, hash)];
  if (slot.name != nullptr) return slot.name;
  if (count_ >= kMaxEntries || std::memchr(key, 0, length) != nullptr) return nullptr;
  // A 64-byte key takes 65 bytes, so 252 fit in a block (16380) and the next opens a new one.
  if (blocks_.empty() || block_used_ + length + 1 > kBlockSize) {
    blocks_.emplace_back(new char[kBlockSize]);
    block_used_ = 0;
  }
  char* name = blocks_.back().get() + block_used_;
  std::memcpy(name, key, length);
  name[length] = '\0';
  block_used_ += length + 1;
  slot = Slot{hash, static_cast<uint32_t>(length), name};
  ++count_;
  return name;
}

void KeyNameCache::clear() {
  slots_.reset();
  blocks_.clear();
  block_used_ = 0;
  count_ = 0;
}

}  // namespace ipdex
