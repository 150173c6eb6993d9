// An open-addressing table from byte spans to 32-bit values. The spans are not copied: they must
// stay where they are for the table's life (record bytes live in a never-moving arena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ipdex::writer {

uint64_t hash_bytes(const uint8_t* data, size_t size);

class SpanTable {
 public:
  // The value kept for the span, or null.
  const uint32_t* find(const uint8_t* data, uint32_t size) const {
    if (slots_.empty()) return nullptr;
    const uint64_t hash = hash_bytes(data, size);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return nullptr;
      if (slot.hash == hash && slot.size == size &&
          std::memcmp(slot.data, data, size) == 0) {
        return &slot.value;
      }
    }
  }

  // Adds the span (known to be absent) with its value.
  void add(const uint8_t* data, uint32_t size, uint32_t value) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(Slot{data, hash_bytes(data, size), size, value});
    ++count_;
  }

  size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    count_ = 0;
    mask_ = 0;
  }

 private:
  struct Slot {
    const uint8_t* data;
    uint64_t hash;
    uint32_t size;
    uint32_t value;
  };

  void place(const Slot& slot) {
    for (size_t i = slot.hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].data == nullptr) {
        slots_[i] = slot;
        return;
      }
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t capacity = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(capacity, Slot{nullptr, 0, 0, 0});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.data != nullptr) place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

}  // namespace ipdex::writer
