// Merging a record into one it covers, on their encoded bytes, so every value keeps the exact
// type it was written with.
#pragma once

#include <cstdint>
#include <vector>

namespace ipdex::writer {

enum class MergeMode : uint8_t { kReplace = 0, kTopLevel = 1, kDeep = 2 };

// Appends to `out` the result of merging `incoming` into `existing` (both checked records).
// When both are maps, the keys of `existing` keep their order with the values `incoming` gives
// them, and keys new to it follow in their own order; kDeep merges values that are maps on both
// sides the same way. Anything else (kReplace, a side that is not a map) gives `incoming`.
void merge_records(const uint8_t* existing, const uint8_t* incoming, MergeMode mode,
                   std::vector<uint8_t>& out);

}  // namespace ipdex::writer
