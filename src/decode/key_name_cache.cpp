/*
 * Copies map keys into owned character blocks and finds them again through a hash table with
 * linear probing. Interning looks the key up first and, only on a miss, checks the limits, grows
 * the table and appends the name. Growth moves slots but not names, so pointers already handed out
 * survive it.
 */
#include "decode/key_name_cache.h"

#include <algorithm>

namespace ipdex {
namespace {

// Blocks of names double from the first size to the last, which later blocks keep.
constexpr size_t kFirstBlockSize = 512;
constexpr size_t kMaxBlockSize = 16384;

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

// Returns the slot holding the key, or else the free slot where it would go; the loop ends because
// the table always keeps free slots.
size_t KeyNameCache::probe(const uint8_t* key, size_t length, uint32_t hash) const {
  size_t index = hash & mask_;
  while (true) {
    const Slot& slot = slots_[index];
    if (slot.name == nullptr ||
        (slot.hash == hash && slot.length == length && std::memcmp(slot.name, key, length) == 0)) {
      return index;
    }
    index = (index + 1) & mask_;
  }
}

void KeyNameCache::grow() {
  const size_t slots = slots_ == nullptr ? kFirstSlots : (mask_ + 1) * 2;
  std::unique_ptr<Slot[]> old(slots_.release());
  // Reads the old size before mask_ is overwritten below.
  const size_t old_slots = old == nullptr ? 0 : mask_ + 1;
  slots_.reset(new Slot[slots]);
  mask_ = slots - 1;
  for (size_t i = 0; i < old_slots; ++i) {
    const Slot& slot = old[i];
    if (slot.name == nullptr) continue;
    // Stored hashes place the entries again without rereading names; old keys are distinct, so no
    // comparison is needed.
    size_t index = slot.hash & mask_;
    while (slots_[index].name != nullptr) index = (index + 1) & mask_;
    slots_[index] = slot;
  }
}

const char* KeyNameCache::find(const uint8_t* key, size_t length) const {
  if (length > kMaxKeyLength || slots_ == nullptr) return nullptr;
  return slots_[probe(key, length, hash_bytes(key, length))].name;
}

const char* KeyNameCache::intern(const uint8_t* key, size_t length) {
  if (length > kMaxKeyLength) return nullptr;
  if (slots_ == nullptr) grow();
  const uint32_t hash = hash_bytes(key, length);
  size_t index = probe(key, length, hash);
  if (slots_[index].name != nullptr) return slots_[index].name;
  // Checked after the lookup, so a full cache still answers for names it holds.
  if (count_ >= kMaxEntries || std::memchr(key, 0, length) != nullptr) return nullptr;
  // With 32 slots, the 17th entry (34 > 32) doubles the table to 64; the index must then be probed
  // again under the new mask.
  if ((count_ + 1) * 2 > mask_ + 1 && mask_ + 1 < kMaxSlots) {
    grow();
    index = probe(key, length, hash);
  }
  // A name never spans blocks: the tail left over is abandoned, and even the first block fits the
  // longest key plus its NUL.
  if (blocks_.empty() || block_used_ + length + 1 > block_size_) {
    block_size_ = block_size_ == 0 ? kFirstBlockSize : std::min(block_size_ * 2, kMaxBlockSize);
    blocks_.emplace_back(new char[block_size_]);
    block_used_ = 0;
  }
  char* name = blocks_.back().get() + block_used_;
  std::memcpy(name, key, length);
  name[length] = '\0';
  block_used_ += length + 1;
  slots_[index] = Slot{hash, static_cast<uint32_t>(length), name};
  ++count_;
  return name;
}

// Invalidates every pointer handed out; zeroed sizes make the next intern start small again.
void KeyNameCache::clear() {
  slots_.reset();
  mask_ = 0;
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
  count_ = 0;
}

}  // namespace ipdex
