// The tables of the decode caches, which start small and grow with use. SlotIndex: the
// open-addressing tables, slots holding indexes into the owner's own
// vector of entries (each of which keeps its hash), -1 for a free slot. A table starts small and
// doubles when an entry would make it more than half full, up to its last size, so that an
// owner (a reader, a cursor) that met a few records holds a few hundred bytes, not the tens of
// KB of a full table; lookups probe the same way at every size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipdex {

class SlotIndex {
 public:
  static constexpr size_t kFirstSlots = 32;

  explicit SlotIndex(size_t max_slots) : max_slots_(max_slots) {}

  // The index of the entry of `hash` for which `is_entry(index)` holds, or -1.
  template <class IsEntry>
  int32_t find(uint64_t hash, IsEntry&& is_entry) const {
    if (slots_.empty()) return -1;
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const int32_t index = slots_[slot];
      if (index < 0 || is_entry(index)) return index;
    }
  }

  // Enters entry `count` (not in the table), of `hash`, after the `count` before it: the
  // table is made, or grown and the earlier entries placed again by `hash_of(index)`, when the
  // new one would make it more than half full.
  template <class HashOf>
  void insert(size_t count, uint64_t hash, HashOf&& hash_of) {
    if (slots_.empty() || ((count + 1) * 2 > slots_.size() && slots_.size() < max_slots_)) {
      const size_t size = slots_.empty() ? (kFirstSlots < max_slots_ ? kFirstSlots : max_slots_)
                                         : slots_.size() * 2;
      slots_.assign(size, -1);
      mask_ = size - 1;
      for (size_t index = 0; index < count; ++index) place(hash_of(index), index);
    }
    place(hash, count);
  }

  // Frees the table.
  void release() {
    std::vector<int32_t>().swap(slots_);
    mask_ = 0;
  }

 private:
  void place(uint64_t hash, size_t index) {
    size_t slot = hash & mask_;
    while (slots_[slot] >= 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<int32_t>(index);
  }

  std::vector<int32_t> slots_;
  size_t mask_ = 0;
  size_t max_slots_;
};

// The slot of `key` in a table of one slot per key (a newer entry takes the slot of an older
// one), `shift` being 64 less log2 of its size: the top bits of the key's hash.
inline size_t top_bits_slot(uint64_t key, unsigned shift) {
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift);
}

// Makes such a table of `first` slots, or doubles it, moving the entries for which
// `kept(slot)` holds by `key_of(slot)`: the entries of one slot go to two slots of their own in
// a table twice the size, so growing never makes two collide.
template <class Slot, class Kept, class KeyOf>
void double_top_bits_table(std::vector<Slot>& slots, unsigned& shift, size_t first, Kept&& kept,
                           KeyOf&& key_of) {
  std::vector<Slot> old;
  old.swap(slots);
  const size_t size = old.empty() ? first : old.size() * 2;
  slots.resize(size);
  shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
  for (const Slot& slot : old) {
    if (kept(slot)) slots[top_bits_slot(key_of(slot), shift)] = slot;
  }
}

// The slot for `key` in such a table: the table is made (of `first` slots) and doubled, up to
// `last` slots, while another key's entry (one for which `kept(slot)` holds) sits in it, so a
// table that grows keeps every entry that one of `last` slots would.
template <class Slot, class Kept, class KeyOf>
Slot& claim_top_bits_slot(std::vector<Slot>& slots, unsigned& shift, size_t first, size_t last,
                          uint64_t key, Kept&& kept, KeyOf&& key_of) {
  if (slots.empty()) double_top_bits_table(slots, shift, first, kept, key_of);
  while (slots.size() < last) {
    const Slot& taken = slots[top_bits_slot(key, shift)];
    if (!kept(taken) || key_of(taken) == key) break;
    double_top_bits_table(slots, shift, first, kept, key_of);
  }
  return slots[top_bits_slot(key, shift)];
}

}  // namespace ipdex
