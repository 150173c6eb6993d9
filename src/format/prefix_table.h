// Where the tree walk stands after the first 16 (or 20) bits of an address, for every such
// prefix: one read in place of the dependent node reads at the top of every walk. Trees too
// large for the processor's caches miss on most levels below the table, so theirs is the wider
// one (8 MB), which spares four of those misses.
#pragma once

#include <cstdint>
#include <memory>

namespace ipdex::format {

class OpenDatabase;

struct PrefixEntry {
  uint32_t value;  // the node reached, or the value the walk stopped at
  uint32_t depth;  // bits used: all of the table's, or fewer when the walk stopped early
};

class PrefixTable {
 public:
  static constexpr unsigned kBits = 16;
  static constexpr unsigned kWideBits = 20;

  // Walks the top `bits` (kBits or kWideBits) levels below `start` (which must be a node) once,
  // reading each node once.
  static std::unique_ptr<PrefixTable> build(const OpenDatabase& database, uint32_t start,
                                            unsigned bits);

  // `key` has at least three bytes.
  const PrefixEntry& at(const uint8_t* key) const {
    const uint32_t top = (uint32_t{key[0]} << 16) | (uint32_t{key[1]} << 8) | key[2];
    return entries_[top >> (24 - bits_)];
  }
  unsigned bits() const { return bits_; }

 private:
  explicit PrefixTable(unsigned bits) : bits_(bits), entries_(new PrefixEntry[size_t{1} << bits]) {}
  unsigned bits_;
  std::unique_ptr<PrefixEntry[]> entries_;
};

}  // namespace ipdex::format
