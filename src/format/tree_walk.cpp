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
  while (k < bit_count && node < node_count) {
    const unsigned bit = (key[k >> 3] >> (7 - (k & 7))) & 1u;
    node = record<kRecordSize>(tree, node, bit);
    ++k;
  }
  steps = k;
  return node;
}

}  // namespace

Status invalid_data_pointer() {
  return Status(ErrorKind::kInvalidDatabase,
                "the MaxMind DB file's data pointer resolves to an invalid location");
}

Status lookup_address(const OpenDatabase& database, const IpAddress& address, LookupOutcome& out) {
  const bool ipv4_in_ipv6 = !address.is_v6 && database.ip_version() == 6;
  uint32_t start = address.is_v6 ? 0 : database.ipv4_start_node();
  const uint32_t start_depth = ipv4_in_ipv6 ? database.ipv4_start_depth() : 0;
  const unsigned bit_count = address.is_v6 ? 128 : 32;
  const uint32_t node_count = database.node_count();
  const uint8_t* tree = database.bytes();

  unsigned used = 0;
  if (const PrefixTable* table = database.prefix_table(!address.is_v6)) {
    const PrefixEntry& entry = table->at(address.bytes);
    start = entry.value;
    used = entry.depth;
  }

  unsigned steps = 0;
  uint32_t value;
  switch (database.record_size()) {
    case 24:
      value = walk<24>(tree, node_count, start, address.bytes, used, bit_count, steps);
      break;
    case 28:
      value = walk<28>(tree, node_count, start, address.bytes, used, bit_count, steps);
      break;
    default:
      value = walk<32>(tree, node_count, start, address.bytes, used, bit_count, steps);
      break;
  }

  LookupOutcome outcome;
  outcome.depth = start_depth + steps;
  if (value > node_count) {
    IPDEX_TRY(data_pointer_offset(database, value, outcome.data_offset));
    outcome.has_data = true;
  }
  out = outcome;
  return Status::Ok();
}

uint32_t reported_prefix_length(const OpenDatabase& database, const IpAddress& address,
                                const LookupOutcome& outcome) {
  if (!address.is_v6 && database.ip_version() == 6) {
    return outcome.depth >= 96 ? outcome.depth - 96 : 0;
  }
  return outcome.depth;
}

}  // namespace ipdex::format
