/*
 * Descends the binary search tree one address bit at a time until the bits run out or the value
 * reached is no longer below the node count. The entry points choose a record size once, so the
 * layout is fixed at compile time inside the loops. Single and batched walks both begin from the
 * same start computation, which may jump ahead through a prefix table, and both end in a value
 * plus a depth. That value is then checked and turned into a data offset by the header's inline
 * helpers.
 */
#include "format/tree_walk.h"

#include <cstddef>

namespace ipdex::format {
namespace {

inline uint32_t be24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

template <unsigned kRecordSize>
inline uint32_t record(const uint8_t* tree, uint32_t node, unsigned bit) {
  if constexpr (kRecordSize == 24) {
    return be24(tree + static_cast<size_t>(node) * 6 + bit * 3);
  } else if constexpr (kRecordSize == 28) {
    // With p[3] = 0xAB, the left record gets 0x0A as its top byte and the right one 0x0B, each
    // above three whole bytes.
    const uint8_t* p = tree + static_cast<size_t>(node) * 7;
    // The middle byte holds the high nibble of both records.
    return bit == 0 ? (uint32_t{static_cast<uint8_t>(p[3] & 0xF0)} << 20) | be24(p)
                    : (uint32_t{static_cast<uint8_t>(p[3] & 0x0F)} << 24) | be24(p + 4);
  } else {
    const uint8_t* p = tree + static_cast<size_t>(node) * 8 + bit * 4;
    return (uint32_t{p[0]} << 24) | be24(p + 1);
  }
}

// Returns the value where the walk stopped; `steps` is the number of key bits used, counting
// the `k` already used to reach `node`.
template <unsigned kRecordSize>
uint32_t walk(const uint8_t* tree, uint32_t node_count, uint32_t node, const uint8_t* key,
              unsigned k, unsigned bit_count, unsigned& steps) {
  // Both tests come before the first read: a start taken from the prefix table may already be a
  // final value, and using it as a node index would read outside the tree.
  while (k < bit_count && node < node_count) {
    // Key bits are taken from the highest down: for k = 10 this is key[1] shifted right by 5.
    const unsigned bit = (key[k >> 3] >> (7 - (k & 7))) & 1u;
    node = record<kRecordSize>(tree, node, bit);
    ++k;
  }
  steps = k;
  return node;
}


// Where the walk of `address` starts: the node, and the bits already used to reach it.
struct WalkStart {
  uint32_t node;
  unsigned used;
  unsigned bit_count;
  // Kept apart from `used`, which indexes the address's own bits and so must not include these
  // levels.
  uint32_t base_depth;  // the IPv4 start depth for IPv4 addresses in an IPv6 database
};

inline WalkStart walk_start(const OpenDatabase& database, const IpAddress& address) {
  const bool ipv4_in_ipv6 = !address.is_v6 && database.ip_version() == 6;
  WalkStart start{address.is_v6 ? 0 : database.ipv4_start_node(), 0, address.is_v6 ? 128u : 32u,
                  ipv4_in_ipv6 ? database.ipv4_start_depth() : 0};
  if (const PrefixTable* table = database.prefix_table(!address.is_v6)) {
    // The entry replaces the start node, and its depth counts from that node, so base_depth stays
    // as it was.
    const PrefixEntry entry = table->at(address.bytes);
    start.node = entry.value;
    start.used = entry.depth;
  }
  return start;
}

template <unsigned kRecordSize>
WalkEnd walk_one(const OpenDatabase& database, const IpAddress& address) {
  const WalkStart start = walk_start(database, address);
  unsigned steps = 0;
  const uint32_t value = walk<kRecordSize>(database.bytes(), database.node_count(), start.node,
                                           address.bytes, start.used, start.bit_count, steps);
  return WalkEnd{value, start.base_depth + steps};
}

// Sizes the per-walk arrays and must not exceed the number of bits in the `active` mask.
constexpr size_t kGroup = 8;

// Up to kGroup walks advanced one level each per round: the reads of one round do not depend on
// each other, so the processor has them all in flight at once.
template <unsigned kRecordSize>
void walk_group(const OpenDatabase& database, const IpAddress* addresses, size_t count,
                WalkEnd* out) {
  const uint8_t* tree = database.bytes();
  const uint32_t node_count = database.node_count();
  uint32_t node[kGroup];
  unsigned k[kGroup];
  unsigned bits[kGroup];
  uint32_t base[kGroup];
  unsigned active = 0;
  for (size_t i = 0; i < count; ++i) {
    const WalkStart start = walk_start(database, addresses[i]);
    node[i] = start.node;
    k[i] = start.used;
    bits[i] = start.bit_count;
    base[i] = start.base_depth;
    // A walk the table has already finished never becomes active; its value and depth go straight
    // to the output.
    if (k[i] < bits[i] && node[i] < node_count) active |= 1u << i;
  }
  while (active != 0) {
    for (size_t i = 0; i < count; ++i) {
      if ((active & (1u << i)) == 0) continue;
      const uint8_t* key = addresses[i].bytes;
      const unsigned bit = (key[k[i] >> 3] >> (7 - (k[i] & 7))) & 1u;
      node[i] = record<kRecordSize>(tree, node[i], bit);
      ++k[i];
      // Clearing the bit freezes node[i] and k[i], which are the walk's result, while longer walks
      // go on.
      if (k[i] >= bits[i] || node[i] >= node_count) active &= ~(1u << i);
    }
  }
  for (size_t i = 0; i < count; ++i) out[i] = WalkEnd{node[i], base[i] + k[i]};
}

template <unsigned kRecordSize>
void walk_all(const OpenDatabase& database, const IpAddress* addresses, size_t count,
              WalkEnd* out) {
  for (size_t i = 0; i < count; i += kGroup) {
    // Twenty addresses go as groups of 8, 8 and 4.
    const size_t n = count - i < kGroup ? count - i : kGroup;
    walk_group<kRecordSize>(database, addresses + i, n, out + i);
  }
}

}  // namespace

Status invalid_data_pointer() {
  return Status(ErrorKind::kInvalidDatabase,
                "the MaxMind DB file's data pointer resolves to an invalid location");
}

void walk_addresses(const OpenDatabase& database, const IpAddress* addresses, size_t count,
                    WalkEnd* out) {
  switch (database.record_size()) {
    case 24:
      return walk_all<24>(database, addresses, count, out);
    case 28:
      return walk_all<28>(database, addresses, count, out);
    default:
      return walk_all<32>(database, addresses, count, out);
  }
}

// `out` is written only on success; a walk ending exactly at the node count succeeds without data.
Status lookup_address(const OpenDatabase& database, const IpAddress& address, LookupOutcome& out) {
  WalkEnd end;
  switch (database.record_size()) {
    case 24:
      end = walk_one<24>(database, address);
      break;
    case 28:
      end = walk_one<28>(database, address);
      break;
    default:
      end = walk_one<32>(database, address);
      break;
  }
  return lookup_outcome(database, end, out);
}

uint32_t reported_prefix_length(const OpenDatabase& database, const IpAddress& address,
                                const LookupOutcome& outcome) {
  if (!address.is_v6 && database.ip_version() == 6) {
    // Depth 120 is reported as 24; without the test, a depth below 96 would wrap around in
    // unsigned arithmetic.
    return outcome.depth >= 96 ? outcome.depth - 96 : 0;
  }
  return outcome.depth;
}

}  // namespace ipdex::format
