/*
 * Keeps the address tree in one vector of nodes that refer to each other by index, with freed
 * indexes used again. Changes to a block go through descend(), which splits leaves until the block
 * has a slot of its own; assign() then overwrites the slot, and remap() rewrites the leaves under
 * it. entry_at() and covered() only read. The root is node 0, the same number as an empty entry,
 * so no slot can lead to it and it is never freed.
 */
#include "writer/network_trie.h"

#include <algorithm>

namespace ipdex::writer {

NetworkTrie::NetworkTrie(uint32_t depth) : depth_(depth) { nodes_.push_back(Node{{kEmpty, kEmpty}}); }

uint32_t NetworkTrie::new_node(uint32_t left, uint32_t right) {
  if (!free_.empty()) {
    const uint32_t index = free_.back();
    free_.pop_back();
    nodes_[index] = Node{{left, right}};
    return index;
  }
  // Growing can move all nodes, so callers keep indexes, not references, across this call.
  nodes_.push_back(Node{{left, right}});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Frees every node under `entry`, which must have no other slot leading into it.
void NetworkTrie::release(uint32_t entry) {
  if (is_leaf(entry)) return;
  std::vector<uint32_t> pending{entry};
  while (!pending.empty()) {
    const uint32_t node = pending.back();
    pending.pop_back();
    for (uint32_t next : nodes_[node].child) {
      if (!is_leaf(next)) pending.push_back(next);
    }
    free_.push_back(node);
  }
}

void NetworkTrie::descend(const uint8_t* bits, uint32_t prefix, std::vector<Step>& path) {
  path.clear();
  uint32_t node = root();
  // The whole address space is the root's two halves.
  const uint32_t last = prefix == 0 ? 0 : prefix - 1;
  for (uint32_t depth = 0; depth < last; ++depth) {
    const unsigned bit = bit_at(bits, depth);
    path.push_back(Step{node, bit});
    uint32_t next = nodes_[node].child[bit];
    if (is_leaf(next)) {
      // Both halves inherit the leaf, so addresses outside the block keep their record: setting
      // one /9 in a /8 leaf leaves the other /9 as it was.
      next = new_node(next, next);
      nodes_[node].child[bit] = next;
    }
    node = next;
  }
  path.push_back(Step{node, prefix == 0 ? 0u : bit_at(bits, last)});
}

void NetworkTrie::assign(const uint8_t* bits, uint32_t prefix, uint32_t entry) {
  descend(bits, prefix, path_);
  const Step slot = path_.back();
  if (prefix == 0) {
    for (uint32_t& half : nodes_[slot.node].child) {
      release(half);
      half = entry;
    }
    return;
  }
  // The old subtree is freed before the slot is set, so `entry` must not be a node inside it.
  release(nodes_[slot.node].child[slot.bit]);
  nodes_[slot.node].child[slot.bit] = entry;
}

uint32_t NetworkTrie::entry_at(const uint8_t* bits, uint32_t prefix) const {
  // The root's index reads as kEmpty, so the walk starts at its children.
  uint32_t entry = nodes_[root()].child[bit_at(bits, 0)];
  // A leaf met early answers for the block: a /24 inside a /16 leaf gets that leaf's entry.
  for (uint32_t depth = 1; depth < prefix && !is_leaf(entry); ++depth) {
    entry = nodes_[entry].child[bit_at(bits, depth)];
  }
  return entry;
}

void NetworkTrie::covered(const uint8_t* bits, uint32_t prefix, std::vector<uint32_t>& out) const {
  out.clear();
  std::vector<uint32_t> pending;
  if (prefix == 0) {
    pending = {nodes_[root()].child[0], nodes_[root()].child[1]};
  } else {
    pending = {entry_at(bits, prefix)};
  }
  while (!pending.empty()) {
    const uint32_t entry = pending.back();
    pending.pop_back();
    if (is_leaf(entry)) {
      out.push_back(entry);
    } else {
      pending.push_back(nodes_[entry].child[1]);
      pending.push_back(nodes_[entry].child[0]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

uint32_t NetworkTrie::remap_entry(uint32_t entry,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& mapping) {
  if (is_leaf(entry)) {
    // Zero is the lowest second value, so the search lands on the pair for `entry` if there is
    // one. An entry without a pair stays as it is, which join_equal_siblings() relies on.
    auto found = std::lower_bound(mapping.begin(), mapping.end(), std::make_pair(entry, uint32_t{0}));
    return found != mapping.end() && found->first == entry ? found->second : entry;
  }
  // The reference survives the recursion because remapping frees indexes but never adds a node.
  Node& node = nodes_[entry];
  const uint32_t left = remap_entry(node.child[0], mapping);
  const uint32_t right = remap_entry(node.child[1], mapping);
  node = Node{{left, right}};
  // Equal leaves replace their parent, which can make the parent's own sibling pair equal one
  // level up. The caller must store the returned entry, as this index is now free.
  if (is_leaf(left) && left == right) {
    free_.push_back(entry);
    return left;
  }
  return entry;
}

void NetworkTrie::join_equal_siblings() {
  // Remapping joins equal leaves on its way back up; with no mapping that is all it does. The
  // root stays a node: a tree has at least one.
  const std::vector<std::pair<uint32_t, uint32_t>> none;
  for (uint32_t& half : nodes_[root()].child) half = remap_entry(half, none);
}

void NetworkTrie::remap(const uint8_t* bits, uint32_t prefix,
                        const std::vector<std::pair<uint32_t, uint32_t>>& mapping) {
  descend(bits, prefix, path_);
  const Step slot = path_.back();
  if (prefix == 0) {
    for (uint32_t& half : nodes_[slot.node].child) half = remap_entry(half, mapping);
    return;
  }
  uint32_t& target = nodes_[slot.node].child[slot.bit];
  target = remap_entry(target, mapping);
}

}  // namespace ipdex::writer
