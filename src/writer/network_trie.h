// The binary trie of a database being written. An entry (a child slot, or a whole block) is
// empty, a record id, or a node. An insert makes its block one leaf, whatever lay under it; a
// merge that leaves all of a subtree inside its block with the same record makes that subtree
// one leaf. Blocks never join their neighbours, even with the same record: every network
// inserted stays a network of the tree, so a database rebuilt from an export has the networks
// the export listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ipdex::writer {

class NetworkTrie {
 public:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kRecordBit = 0x80000000u;
  static constexpr uint32_t kMaxRecordId = kRecordBit - 1;

  static constexpr bool is_leaf(uint32_t entry) { return entry == kEmpty || (entry & kRecordBit) != 0; }
  static constexpr uint32_t record_entry(uint32_t id) { return id | kRecordBit; }
  static constexpr uint32_t record_id(uint32_t entry) { return entry & ~kRecordBit; }

  // `depth` is the number of address bits: 32 or 128.
  explicit NetworkTrie(uint32_t depth);

  uint32_t depth() const { return depth_; }

  // Makes the block of the first `prefix` bits of `bits` (big-endian) hold `entry`, which may
  // also be a node of this trie (an alias: the trie becomes a graph).
  void assign(const uint8_t* bits, uint32_t prefix, uint32_t entry);
  // The block's entry: the leaf it lies in, or the node at its top. `prefix` is at least 1.
  uint32_t entry_at(const uint8_t* bits, uint32_t prefix) const;
  // The distinct leaf entries (empty included) the block covers, in ascending order.
  void covered(const uint8_t* bits, uint32_t prefix, std::vector<uint32_t>& out) const;
  // Replaces each leaf entry of the block by its image in `mapping` (sorted by first; every leaf
  // of the block has one).
  void remap(const uint8_t* bits, uint32_t prefix,
             const std::vector<std::pair<uint32_t, uint32_t>>& mapping);

  // Joins every pair of sibling leaves holding the same entry, all the way up: the smallest
  // tree that answers the same. Call before any alias is made.
  void join_equal_siblings();

  uint32_t root() const { return 0; }
  uint32_t child(uint32_t node, unsigned bit) const { return nodes_[node].child[bit]; }
  // Nodes in use.
  size_t node_count() const { return nodes_.size() - free_.size(); }

 private:
  struct Node {
    uint32_t child[2];
  };
  struct Step {
    uint32_t node;
    unsigned bit;
  };

  static unsigned bit_at(const uint8_t* bits, uint32_t index) {
    return (bits[index >> 3] >> (7 - (index & 7))) & 1u;
  }
  uint32_t new_node(uint32_t left, uint32_t right);
  void release(uint32_t entry);
  // Walks down to the block's slot, splitting leaves on the way; `path` ends with the slot.
  void descend(const uint8_t* bits, uint32_t prefix, std::vector<Step>& path);
  uint32_t remap_entry(uint32_t entry, const std::vector<std::pair<uint32_t, uint32_t>>& mapping);

  uint32_t depth_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  std::vector<Step> path_;
};

}  // namespace ipdex::writer
