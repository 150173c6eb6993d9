// Where the tree walk stands after the first 16 bits of an address, for every 16-bit prefix:
// one read in place of the sixteen dependent node reads at the top of every walk.
#pragma once

#include <cstdint>
#include <memory>

namespace ipdex::format {

class OpenDatabase;

struct PrefixEntry {
  uint32_t value;  // the node reached, or the value the walk stopped at
  uint32_t depth;  // bits used: 16, or fewer when the walk stopped early
};

class PrefixTable {
 public:
  static constexpr unsigned kBits = 16;

  // Walks the top 16 levels below `start` (which must be a node) once, reading each node once.
  static std::unique_ptr<PrefixTable> build(const OpenDatabase& database, uint32_t start);

  const PrefixEntry& at(const uint8_t* key) const {
    return entries_[(unsigned{key[0]} << 8) | key[1]];
  }

 private:
  PrefixTable() = default;
  PrefixEntry entries_[1u << kBits];
};

}  // namespace ipdex::format
