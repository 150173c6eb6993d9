// NUL-terminated copies of short map keys, handed to the host as property names so that a key
// repeated across records needs no host string of its own. Bounded: keys of at most 64 bytes,
// at most 4096 entries, never evicted until cleared. The table and the blocks of names start
// small and grow with the entries, so an owner that decoded a few records holds little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace ipdex {

class KeyNameCache {
 public:
  static constexpr size_t kMaxKeyLength = 64;
  static constexpr size_t kMaxEntries = 4096;

  KeyNameCache() = default;
  KeyNameCache(const KeyNameCache&) = delete;
  KeyNameCache& operator=(const KeyNameCache&) = delete;

  // The stored copy for `key`, entering it when the rules allow; null when it cannot be cached
  // (too long, holds a NUL byte, or the cache is full).
  const char* intern(const uint8_t* key, size_t length);
  const char* find(const uint8_t* key, size_t length) const;

  size_t size() const { return count_; }
  void clear();

 private:
  // Open addressing over a power-of-two table kept at most half full, so probes stay short:
  // it starts at kFirstSlots and doubles up to twice the entry limit.
  static constexpr size_t kFirstSlots = 32;
  static constexpr size_t kMaxSlots = kMaxEntries * 2;

  struct Slot {
    uint32_t hash = 0;
    uint32_t length = 0;
    char* name = nullptr;
  };

  static uint32_t hash_bytes(const uint8_t* key, size_t length);
  size_t probe(const uint8_t* key, size_t length, uint32_t hash) const;
  void grow();

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;  // slots - 1 once the table exists
  // Names live in fixed blocks that never move, so a handed-out pointer stays valid until clear().
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  size_t count_ = 0;
};

}  // namespace ipdex
