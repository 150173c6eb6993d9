// Builds a database in memory: records and the networks that hold them go in, the bytes of a
// complete file come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/ip_address.h"
#include "format/status.h"
#include "writer/network_trie.h"
#include "writer/record_merge.h"
#include "writer/record_store.h"

namespace ipdex::writer {

using format::Status;

struct WriterOptions {
  uint16_t ip_version = 6;
  // In IPv6 databases, make ::ffff:0:0/96 and 2002::/16 lead to the IPv4 subtree (::/96),
  // each unless a network was inserted inside it.
  bool ipv4_aliases = true;
  // Join neighbouring networks that hold the same record into wider ones when writing: a smaller
  // tree, but fewer networks than were inserted.
  bool join_networks = false;
  // With ipv4_aliases, which of the two blocks lead there: ::ffff:0:0/96 (mapped) and 2002::/16
  // (6to4), both by default.
  bool mapped_alias = true;
  bool six_to_four_alias = true;
};

struct MetadataOptions {
  uint16_t record_size = 0;  // 24, 28 or 32; 0 picks the smallest that fits
  std::string database_type;
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, std::string>> description;
  uint64_t build_epoch = 0;
  uint16_t binary_format_minor_version = 0;
};

class DatabaseWriter {
 public:
  explicit DatabaseWriter(const WriterOptions& options);

  // Network text as readers accept it ("1.2.3.0/24", "2001:db8::/32", a single address), with
  // the prefix length in plain digits (no sign, no leading zero); an IPv4 network in an IPv6
  // database is the block under ::/96. Bits past the prefix are cleared.
  Status parse_network(std::string_view text, format::Network& out) const;
  // The CIDR blocks that cover exactly the addresses from `first` to `last`, in order.
  Status range_networks(std::string_view first, std::string_view last,
                        std::vector<format::Network>& out) const;

  // Makes the block hold `record` (pointer-free encoded bytes, checked here); with a merge mode
  // the record is merged into each record already in the block. On failure nothing changes.
  Status insert(const format::Network& network, const uint8_t* record, size_t size, MergeMode mode);
  // Makes the block hold no record, whatever the merge mode: an empty network that keeps its
  // prefix length (the tree is split down to it), as the database it was exported from had it.
  void insert_empty(const format::Network& network);

  // The complete database.
  Status write(const MetadataOptions& metadata, std::vector<uint8_t>& out) const;

  uint16_t ip_version() const { return options_.ip_version; }
  size_t record_count() const { return records_.count(); }
  size_t node_count() const { return trie_.node_count(); }
  size_t held_bytes() const { return records_.held_bytes() + trie_.node_count() * 8; }

 private:
  WriterOptions options_;
  RecordStore records_;
  NetworkTrie trie_;
  std::vector<uint32_t> covered_;
  std::vector<std::pair<uint32_t, uint32_t>> mapping_;
  std::vector<uint8_t> merged_;
  // The blocks an IPv6 database makes aliases of its IPv4 part: ::ffff:0:0/96 and 2002::/16.
  static constexpr uint8_t kMappedBlock[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint32_t kMappedPrefix = 96;
  static constexpr uint8_t kSixToFourBlock[16] = {0x20, 0x02};
  static constexpr uint32_t kSixToFourPrefix = 16;
  // Whether a network was inserted inside (or at) either block: such a block is not made an
  // alias of the IPv4 part.
  bool mapped_taken_ = false;
  bool six_to_four_taken_ = false;

  void note_inserted(const format::Network& network);
};

}  // namespace ipdex::writer
