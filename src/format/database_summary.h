// A summary of a whole database from one walk of its networks (aliases left out): counts per
// prefix length, the distinct records the tree reaches, every key path of those records with
// its value types, the section sizes and the addresses covered; on request, the records' value
// tree (the model `ipdex types` writes declarations from).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/open_database.h"
#include "format/status.h"

namespace ipdex::format {

// An unsigned 128-bit count as two words, for the addresses of IPv6 networks.
struct Count128 {
  uint64_t high = 0;
  uint64_t low = 0;

  void add_power_of_two(uint32_t exponent) {
    if (exponent >= 64) {
      high += uint64_t{1} << (exponent - 64);
      return;
    }
    const uint64_t before = low;
    low += uint64_t{1} << exponent;
    if (low < before) ++high;
  }
};

struct KeyPathSummary {
  // The data types met at the path: bit n set for type number n (DataType).
  uint32_t types = 0;
  // Distinct records holding the path.
  uint64_t records = 0;

  bool operator==(const KeyPathSummary&) const = default;
};

// Paths past this many, or longer than this, are not kept (records made of keys that never
// repeat would grow the schema with the file, and long keys nested deep would make every value
// cost its whole path); `schema_complete` tells. What lies below a path too long is skipped.
inline constexpr size_t kMaxSchemaPaths = 65536;
inline constexpr size_t kMaxPathBytes = 1024;

// What the walk also collects when a model is asked for.
struct SummaryOptions {
  bool model = false;
  // Distinct string values kept per node; one more and the node keeps none.
  uint32_t string_values = 64;
  // Distinct keys a map node names; keys past them are counted together under `other`.
  uint32_t map_keys = 64;
};

inline constexpr uint32_t kNoNode = UINT32_MAX;
// Bounds of the model, whatever the file holds: nodes, and the bytes of the keys and string
// values it keeps. Past them a node is marked `incomplete` (keys left out) or keeps no strings.
inline constexpr size_t kMaxModelNodes = 65536;
inline constexpr size_t kMaxModelBytes = size_t{16} << 20;
// A string longer than this is never kept as a value: the node then keeps none.
inline constexpr size_t kMaxKeptStringBytes = 256;

// One place of the value tree: the record itself, the value under a key of a map node, the
// elements of an array node, or the values under a wide map's keys past its named ones. Counts
// are over the distinct records, each decoded once.
struct ModelNode {
  // The data types met here: bit n set for type number n (DataType).
  uint32_t types = 0;
  uint64_t values = 0;
  // Distinct records holding a value here.
  uint64_t records = 0;
  // Map values met here.
  uint64_t maps = 0;
  // Maps of the parent node holding this key (each map once, a key repeated in one map too).
  uint64_t holders = 0;
  // The key under its parent; empty for the record, elements and `other`.
  std::string key;
  // Named children (map keys), in the order first met.
  std::vector<uint32_t> keys;
  uint32_t element = kNoNode;
  uint32_t other = kNoNode;
  // Keys met here that no node holds (the node budget or the byte budget ran out).
  bool incomplete = false;
  // Distinct string values met here, in the order first met; `strings_kept` false when there
  // were more than the limit, one was too long or the byte budget ran out.
  bool strings_kept = true;
  std::vector<std::string> strings;
};

struct DatabaseSummary {
  uint64_t networks = 0;
  uint64_t records = 0;
  // Networks per prefix length as the walk reports them: IPv4 networks (the IPv4 part of an
  // IPv6 database, by its IPv4 length) and IPv6 networks apart.
  uint64_t ipv4_prefix_lengths[33] = {};
  uint64_t ipv6_prefix_lengths[129] = {};
  // Key paths ("city.names.en", "subdivisions[].iso_code"; the record itself is ""), sorted.
  std::vector<std::pair<std::string, KeyPathSummary>> schema;
  bool schema_complete = true;
  uint64_t search_tree_bytes = 0;
  uint64_t data_section_bytes = 0;
  uint64_t metadata_bytes = 0;
  // Addresses of the networks with a record, IPv4 (the IPv4 part of an IPv6 tree) and IPv6.
  Count128 ipv4_addresses;
  Count128 ipv6_addresses;
  // With SummaryOptions::model, the value tree: nodes[0] is the record (no nodes when the
  // database has no record).
  std::vector<ModelNode> model;
};

// Walks the whole database and decodes each distinct record once, under the decoder's limits;
// fails with the first error of the walk or of a record.
Status summarize_database(const std::shared_ptr<const OpenDatabase>& database,
                          DatabaseSummary& out, const SummaryOptions& options = {});

// The data type's name ("utf8_string", "map", ...), or null for a number without one.
const char* data_type_name(uint32_t type);

}  // namespace ipdex::format
