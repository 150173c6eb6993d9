// The lazy, resumable walk over the networks of a database that lie under one block, in ascending
// address order. It produces networks and data offsets only; decoding records is the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/status.h"

namespace ipdex::format {

struct NetworkWalkOptions {
  // Also report the subtrees that point back at the IPv4 start node (such as ::ffff:0:0/96).
  bool report_aliases = false;
  // Also report networks without a record.
  bool report_unassigned = false;
  // Leave out networks whose record is a map or array of 0 entries.
  bool skip_empty_records = false;
};

// One reported network, in the form it is shown in (IPv4 for the IPv4 part of an IPv6 database).
struct WalkItem {
  Network network;
  bool has_record = false;
  // Offset of the record within the data section; meaningful only when has_record.
  uint64_t data_offset = 0;
};

// The failure of a walk of a tree that cannot be one (a cycle, or nodes reached more than once).
// Kept out of line: only corrupt databases get here, and building the message allocates.
[[gnu::cold]] Status invalid_structure();

class NetworkWalk {
 public:
  NetworkWalk(const NetworkWalk&) = delete;
  NetworkWalk& operator=(const NetworkWalk&) = delete;

  // Positions a walk at `block` (all of the database when null). An IPv6 block on an IPv4
  // database fails with kInvalidInput; a prefix longer than the block's family fails with
  // kInvalidNetwork.
  static Status start(std::shared_ptr<const OpenDatabase> database, const Network* block,
                      const NetworkWalkOptions& options, std::unique_ptr<NetworkWalk>& out);

  // Produces the next network into `out`, or sets `done` when none is left. After a failure the
  // walk goes on past the entry that failed.
  Status next(WalkItem& out, bool& done);

  bool empty() const { return stack_.empty(); }
  const OpenDatabase& database() const { return *database_; }

 private:
  struct Entry {
    // The address bits fixed so far, right-aligned in 32 (IPv4) or 128 bits; zero beyond depth.
    uint64_t high;
    uint64_t low;
    uint32_t value;
    uint32_t depth;
    bool is_v6;
  };

  NetworkWalk(std::shared_ptr<const OpenDatabase> database, const NetworkWalkOptions& options);
  // Counts a leaf passed over without being reported; false once a tree could not have that
  // many (see drops_left_).
  bool drop();
  void fill_item(const Entry& entry, bool has_record, uint64_t data_offset, WalkItem& out) const;

  std::shared_ptr<const OpenDatabase> database_;
  NetworkWalkOptions options_;
  uint32_t node_count_;
  uint32_t ipv4_start_node_;
  uint32_t ipv4_start_depth_;
  bool ipv4_part_usable_;
  // The IPv4 part of an IPv6 database is one record, at exactly ::/96 (0.0.0.0/0 was written).
  bool ipv4_one_record_;
  // The block asked for lies inside one leaf of the tree (the descent ended above its prefix):
  // the walk is that one network, reported even where it is an alias block, as a lookup there
  // answers with it.
  bool block_inside_leaf_ = false;
  std::vector<Entry> stack_;
  // Leaves a walk may pass over without reporting them. Nodes can be shared, so a hostile file
  // can make the paths through its tree exponentially many; where none of them is reported a
  // page would never end. A tree has at most two leaves per node, each reached once (and once
  // more for each alias of the IPv4 subtree that is walked), so past this bound the structure
  // is invalid.
  uint64_t drops_left_ = 0;
};

}  // namespace ipdex::format
