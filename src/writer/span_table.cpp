#include "writer/span_table.h"

namespace ipdex::writer {

// A multiply-mix over 8-byte words: cheap for the short spans records are made of, and mixed
// enough that low bits index the table and high bits tell spans apart.
uint64_t hash_bytes(const uint8_t* data, size_t size) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  uint64_t hash = size * kMultiplier;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  uint64_t tail = 0;
  for (size_t shift = 0; i < size; ++i, shift += 8) tail |= uint64_t{data[i]} << shift;
  hash = (hash ^ tail) * kMultiplier;
  hash ^= hash >> 32;
  hash *= 0xBF58476D1CE4E5B9ULL;
  return hash ^ (hash >> 31);
}

}  // namespace ipdex::writer
