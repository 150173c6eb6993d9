// The search-tree walk of one address down to its record, and the prefix length it reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/status.h"

namespace ipdex::format {

struct LookupOutcome {
  bool has_data = false;
  // Offset of the record within the data section; meaningful only when has_data.
  uint64_t data_offset = 0;
  // Tree levels from the root to where the walk ended, the IPv4 start depth included.
  uint32_t depth = 0;
};

// Kept out of line: only corrupt databases get here, and building the message allocates.
Status invalid_data_pointer();

// Turns a record value above the node count into its data-section offset, refusing values that
// point into the 16-byte separator or past the end of the data section.
inline Status data_pointer_offset(const OpenDatabase& database, uint32_t value, uint64_t& offset) {
  const uint64_t beyond = uint64_t{value} - database.node_count();
  if (beyond < 16 || beyond - 16 >= database.data_section_size()) return invalid_data_pointer();
  offset = beyond - 16;
  return Status::Ok();
}

// Where a walk ended: the value reached and the tree levels used, the IPv4 start depth included.
struct WalkEnd {
  uint32_t value = 0;
  uint32_t depth = 0;
};

// Walks the tree for each of `count` addresses, several in step so that their node reads are
// in flight together instead of one after another. Same rules as lookup_address.
void walk_addresses(const OpenDatabase& database, const IpAddress* addresses, size_t count,
                    WalkEnd* out);

// The outcome of a walk that ended at `end`, with the data-pointer check of lookup_address.
inline Status lookup_outcome(const OpenDatabase& database, const WalkEnd& end,
                             LookupOutcome& out) {
  LookupOutcome outcome;
  outcome.depth = end.depth;
  if (end.value > database.node_count()) {
    IPDEX_TRY(data_pointer_offset(database, end.value, outcome.data_offset));
    outcome.has_data = true;
  }
  out = outcome;
  return Status::Ok();
}

// Asks for the first bytes of the record a walk ended at, ahead of its decoding.
inline void prefetch_record(const OpenDatabase& database, const WalkEnd& end) {
  const uint64_t beyond = uint64_t{end.value} - database.node_count();
  if (end.value <= database.node_count() || beyond < 16 ||
      beyond - 16 >= database.data_section_size()) {
    return;
  }
  __builtin_prefetch(database.data_section() + (beyond - 16));
}

// Walks the tree for `address`. IPv4 addresses in an IPv6 database start at the IPv4 start node.
// The caller makes sure no IPv6 address is looked up in an IPv4 database.
Status lookup_address(const OpenDatabase& database, const IpAddress& address, LookupOutcome& out);

// The prefix length as callers see it: within the IPv4 space for IPv4 addresses in an IPv6
// database (0 when the walk ended above depth 96), the depth otherwise.
uint32_t reported_prefix_length(const OpenDatabase& database, const IpAddress& address,
                                const LookupOutcome& outcome);

}  // namespace ipdex::format
