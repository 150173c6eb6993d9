// Where the tree walk stands after the first 16 (or 20) bits of an address, for every such
// prefix: one read in place of the dependent node reads at the top of every walk. Large trees
// outgrow the processor's caches and miss on most levels below the table, so the IPv4 walks of
// a tree of a million nodes or more start from a 20-bit table (4 MB), which spares four of those
// misses. Entries take 4 bytes where every value the tree can hold fits in 27 bits (the bits used
// in the other 5), else 8.
#pragma once

#include <cstdint>
#include <memory>

namespace ipdex::format {

class OpenDatabase;

struct PrefixEntry {
  uint32_t value;  // the node reached, or the value the walk stopped at
  uint32_t depth;  // bits used: all of the table's, or fewer when the walk stopped early
};

// Gives back entries allocated with the alignment it holds.
struct AlignedFree {
  size_t alignment = alignof(uint32_t);
  void operator()(uint32_t* entries) const;
};

class PrefixTable {
 public:
  static constexpr unsigned kBits = 16;
  static constexpr unsigned kWideBits = 20;
  static constexpr unsigned kPackedValueBits = 27;

  // Walks the top `bits` (kBits or kWideBits) levels below `start` (which must be a node) once,
  // reading each node once. `packed`: every value of the tree is below 2^27.
  static std::unique_ptr<PrefixTable> build(const OpenDatabase& database, uint32_t start,
                                            unsigned bits, bool packed);

  // `key` has at least three bytes.
  PrefixEntry at(const uint8_t* key) const {
    const uint32_t top = (uint32_t{key[0]} << 16) | (uint32_t{key[1]} << 8) | key[2];
    const uint32_t index = top >> (24 - bits_);
    if (packed_ != nullptr) {
      const uint32_t entry = packed_[index];
      return PrefixEntry{entry & kValueMask, entry >> kPackedValueBits};
    }
    return entries_[index];
  }
  unsigned bits() const { return bits_; }
  bool packed() const { return packed_ != nullptr; }

 private:
  static constexpr uint32_t kValueMask = (1u << kPackedValueBits) - 1;

  PrefixTable(unsigned bits, bool packed);
  void set(uint32_t index, uint32_t value, uint32_t depth) {
    if (packed_ != nullptr) {
      packed_[index] = value | (depth << kPackedValueBits);
    } else {
      entries_[index] = PrefixEntry{value, depth};
    }
  }

  unsigned bits_;
  std::unique_ptr<uint32_t[], AlignedFree> packed_;
  std::unique_ptr<PrefixEntry[]> entries_;
};

}  // namespace ipdex::format
