// Record offset -> host value, for the entries of one page, so that networks sharing a record on
// a page share one object. Host values are only valid for the call that made them, so every page
// starts empty; the slots are kept between pages so a walk allocates only while pages grow.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipdex {

class PageShareTable {
 public:
  // Forgets every entry in O(1): a slot is live only when it carries the current generation.
  void begin_page() {
    if (++generation_ == 0) {
      // After 2^32 pages stale stamps could look live again; wipe them once.
      for (Slot& slot : slots_) slot.generation = 0;
      generation_ = 1;
    }
    used_ = 0;
  }

  napi_value find(uint64_t offset) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(offset) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.generation != generation_) return nullptr;
      if (slot.offset == offset) return slot.value;
    }
  }

  // Frees the slots, for a cursor that is done.
  void release() {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
  }

  // The offset must not be present (callers insert after a failed find).
  void insert(uint64_t offset, napi_value value) {
    // Kept at most half full, so probes stay short and find always meets a free slot.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(offset, value);
    ++used_;
  }

 private:
  struct Slot {
    uint64_t offset = 0;
    napi_value value = nullptr;
    uint32_t generation = 0;
  };

  static size_t hash(uint64_t offset) {
    return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> 32);
  }

  void place(uint64_t offset, napi_value value) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(offset) & mask;
    while (slots_[i].generation == generation_) i = (i + 1) & mask;
    slots_[i] = Slot{offset, value, generation_};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.generation == generation_) place(slot.offset, slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint32_t generation_ = 1;
};

}  // namespace ipdex
