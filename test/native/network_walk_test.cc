#include "format/network_walk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "test_database.h"

namespace ipdex::format {
namespace {

// ---- A tiny database writer: a trie of networks, serialised with the metadata map. ----

struct Rec {
  // A default record is empty, so both halves of a new node start out unassigned. The kinds stay
  // symbolic until records() runs, because the final numbers depend on the node count.
  enum Kind : uint8_t { kEmpty, kNode, kData, kBeyondNodes } kind = kEmpty;
  // Node index, data offset, or (kBeyondNodes) the amount added to the node count.
  uint32_t value = 0;
};

// The offset counts from the start of the data section; records() adds the node count and the
// separator.
Rec data(uint32_t offset) { return {Rec::kData, offset}; }

// Nodes are only ever appended and refer to each other by index, so an index stays valid while the
// vector grows. Node 0 is the root.
class TreeBuilder {
 public:
  // One node is created at once because set() and node_of() both begin at node 0 without checking
  // that it exists.
  explicit TreeBuilder(bool ipv6) : ipv6_(ipv6), nodes_(1) {}

  // Sets the record of a network given as text; IPv4 networks of an IPv6 tree go under ::/96.
  void set(const char* text, Rec rec) {
    Network network;
    // A failed ASSERT_ returns from this function only: the test is marked as failed but goes on
    // with the tree unchanged.
    ASSERT_TRUE(parse_network(text, std::strlen(text), network)) << text;
    uint8_t bits[16] = {};
    unsigned prefix = network.prefix_length;
    if (network.address.is_v6) {
      std::memcpy(bits, network.address.bytes, 16);
    } else if (ipv6_) {
      std::memcpy(bits + 12, network.address.bytes, 4);
      prefix += 96;
    } else {
      std::memcpy(bits, network.address.bytes, 4);
    }
    // A prefix of 0 would name the root, which is a node and has no record to set; prefix - 1
    // below would also wrap around.
    ASSERT_GT(prefix, 0u);
    uint32_t node = 0;
    // Stops one bit early: for a /8 the loop descends through bits 0 to 6, and the record chosen
    // by bit 7 is the one replaced at the end.
    for (unsigned d = 0; d + 1 < prefix; ++d) {
      const unsigned bit = bit_of(bits, d);
      if (nodes_[node][bit].kind != Rec::kNode) {
        // Splitting a larger network: both halves keep its record.
        const Rec old = nodes_[node][bit];
        // The old record was copied first because push_back may reallocate nodes_; for the same
        // reason the slot is addressed again by index afterwards.
        nodes_.push_back({old, old});
        nodes_[node][bit] = Rec{Rec::kNode, static_cast<uint32_t>(nodes_.size() - 1)};
      }
      node = nodes_[node][bit].value;
    }
    // This replaces whatever was there, so a larger network has to be set before the smaller ones
    // inside it; the other way round, their subtree is cut off.
    nodes_[node][bit_of(bits, prefix - 1)] = rec;
  }

  // The node a network leads to (which must be an internal node).
  Rec node_of(const char* text) {
    // The bits are used as parsed, without the shift under ::/96 that set() applies, so the IPv4
    // part of an IPv6 tree has to be named in IPv6 form.
    Network network;
    EXPECT_TRUE(parse_network(text, std::strlen(text), network)) << text;
    uint32_t node = 0;
    for (unsigned d = 0; d < network.prefix_length; ++d) {
      const Rec r = nodes_[node][bit_of(network.address.bytes, d)];
      EXPECT_EQ(r.kind, Rec::kNode) << text;
      node = r.value;
    }
    return Rec{Rec::kNode, node};
  }

  // Gives the numbers as the file stores them: below the node count a node index, equal to it no
  // data, and from node count + 16 on a data offset.
  std::vector<std::array<uint32_t, 2>> records() const {
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    std::vector<std::array<uint32_t, 2>> out;
    for (const auto& node : nodes_) {
      std::array<uint32_t, 2> values{};
      for (int side = 0; side < 2; ++side) {
        const Rec& r = node[side];
        // With 10 nodes, an empty record becomes 10, node 4 stays 4, data offset 5 becomes 31, and
        // kBeyondNodes with 5 becomes 15, which lies inside the 16-byte separator.
        values[side] = r.kind == Rec::kEmpty  ? n
                       : r.kind == Rec::kNode ? r.value
                       : r.kind == Rec::kData ? n + 16 + r.value
                                              : n + r.value;
      }
      out.push_back(values);
    }
    return out;
  }

  bool ipv6() const { return ipv6_; }

 private:
  // Bit 0 is the highest bit of the first byte, in network order: d = 9 reads byte 1 shifted right
  // by 6.
  static unsigned bit_of(const uint8_t* bits, unsigned d) {
    return (bits[d / 8] >> (7 - d % 8)) & 1;
  }

  bool ipv6_;
  // Index 0 of a node is the record for a 0 bit, index 1 the one for a 1 bit.
  std::vector<std::array<Rec, 2>> nodes_;
};

// Returns null after recording a failure when the bytes do not open. The IP version written to the
// metadata follows the tree, so the two cannot disagree.
std::shared_ptr<const OpenDatabase> open(const TreeBuilder& tree, const std::vector<uint8_t>& data,
                                         uint16_t record_size = 28) {
  std::vector<uint8_t> out =
      testing_db::assemble(record_size, tree.ipv6() ? 6 : 4, tree.records(), data);
  std::shared_ptr<const OpenDatabase> db;
  const Status status = OpenDatabase::open_bytes(std::move(out), db);
  EXPECT_TRUE(status.ok()) << status.message();
  return db;
}

// Data section: 0 {"a": 1}, 5 {"a": 2}, 10 {}, 11 [], 13 a pointer to offset 10, 15 {"a": 3},
// and as the last byte 20 the control byte of an extended type whose type byte is missing.
const std::vector<uint8_t> kData = {0xE1, 0x41, 'a',  0xA1, 0x01, 0xE1, 0x41,
                                    'a',  0xA1, 0x02, 0xE0, 0x00, 0x04, 0x20,
                                    0x0A, 0xE1, 0x41, 'a',  0xA1, 0x03, 0x00};
// These must match the byte positions in kData. kTruncated has to stay the last byte, since a byte
// added behind it would be taken for the missing type byte.
constexpr uint32_t kA1 = 0, kA2 = 5, kEmptyMap = 10, kEmptyArray = 11, kPointerToEmpty = 13,
                   kA3 = 15, kTruncated = 20;

// A null block walks the whole database. The pointer is taken by value and moved on, so a caller
// that moves its own in keeps no reference.
std::unique_ptr<NetworkWalk> start(std::shared_ptr<const OpenDatabase> db, const char* block,
                                   NetworkWalkOptions options = {}) {
  // The walk outlives this local, so NetworkWalk::start may use the address only during the call.
  Network network;
  if (block != nullptr) {
    EXPECT_TRUE(parse_network(block, std::strlen(block), network)) << block;
  }
  std::unique_ptr<NetworkWalk> walk;
  const Status status =
      NetworkWalk::start(std::move(db), block != nullptr ? &network : nullptr, options, walk);
  EXPECT_TRUE(status.ok()) << status.message();
  return walk;
}

// Runs a walk to its end: "net @offset" for records, "net -" for unassigned networks, and the
// message of each failure, after which the walk goes on.
std::vector<std::string> collect(NetworkWalk& walk) {
  std::vector<std::string> out;
  // The cap turns a walk that never reports done into a test failure instead of a hang; failed
  // steps count towards it too.
  for (int guard = 0; guard < 10000; ++guard) {
    WalkItem item;
    bool done = false;
    const Status status = walk.next(item, done);
    if (!status.ok()) {
      out.push_back("error: " + status.message());
      continue;
    }
    if (done) {
      EXPECT_TRUE(walk.empty());
      return out;
    }
    char text[kNetworkTextCapacity];
    EXPECT_GT(format_network(item.network, text, sizeof(text)), 0u);
    out.push_back(std::string(text) +
                  (item.has_record ? " @" + std::to_string(item.data_offset) : " -"));
  }
  ADD_FAILURE() << "walk did not end";
  return out;
}

using Lines = std::vector<std::string>;

TreeBuilder ipv4_tree() {
  TreeBuilder t(false);
  t.set("1.0.0.0/24", data(kA1));
  t.set("1.0.1.0/24", data(kA1));
  t.set("2.0.0.0/8", data(kA2));
  t.set("200.0.0.0/5", data(kA3));
  return t;
}

TEST(NetworkWalk, ListsTheNetworksOfAnIpv4DatabaseInOrder) {
  // Record size changes only how nodes are packed, so each size must give the same list.
  for (const uint16_t record_size : {24, 28, 32}) {
    const auto db = open(ipv4_tree(), kData, record_size);
    ASSERT_TRUE(db);
    auto walk = start(db, nullptr);
    ASSERT_TRUE(walk);
    EXPECT_EQ(collect(*walk),
              (Lines{"1.0.0.0/24 @0", "1.0.1.0/24 @0", "2.0.0.0/8 @5", "200.0.0.0/5 @15"}))
        << record_size;
  }
}

TEST(NetworkWalk, ReportsUnassignedGapsInAddressOrder) {
  const auto db = open(ipv4_tree(), kData);
  ASSERT_TRUE(db);
  NetworkWalkOptions options;
  options.report_unassigned = true;
  auto walk = start(db, "0.0.0.0/6", options);
  ASSERT_TRUE(walk);
  EXPECT_EQ(
      collect(*walk),
      (Lines{"0.0.0.0/8 -",   "1.0.0.0/24 @0", "1.0.1.0/24 @0", "1.0.2.0/23 -",  "1.0.4.0/22 -",
             "1.0.8.0/21 -",  "1.0.16.0/20 -", "1.0.32.0/19 -", "1.0.64.0/18 -", "1.0.128.0/17 -",
             "1.1.0.0/16 -",  "1.2.0.0/15 -",  "1.4.0.0/14 -",  "1.8.0.0/13 -",  "1.16.0.0/12 -",
             "1.32.0.0/11 -", "1.64.0.0/10 -", "1.128.0.0/9 -", "2.0.0.0/8 @5",  "3.0.0.0/8 -"}));
}

TEST(NetworkWalk, MasksTheBlockAndReportsTheNetworkThatHoldsIt) {
  const auto db = open(ipv4_tree(), kData);
  ASSERT_TRUE(db);
  const struct {
    const char* block;
    bool unassigned;
    Lines lines;
  } cases[] = {
      {"1.0.0.77/32", false, {"1.0.0.0/24 @0"}},
      {"2.3.4.5/16", false, {"2.0.0.0/8 @5"}},
      {"1.2.3.4/7", false, {"1.0.0.0/24 @0", "1.0.1.0/24 @0"}},
      {"203.1.2.3/30", false, {"200.0.0.0/5 @15"}},
      {"10.1.2.3/8", true, {"8.0.0.0/5 -"}},
      {"100.0.0.0/6", false, {}},
  };
  for (const auto& c : cases) {
    NetworkWalkOptions options;
    options.report_unassigned = c.unassigned;
    auto walk = start(db, c.block, options);
    ASSERT_TRUE(walk);
    EXPECT_EQ(collect(*walk), c.lines) << c.block;
  }
}

TEST(NetworkWalk, RefusesAnIpv6BlockOnAnIpv4Database) {
  const auto db = open(ipv4_tree(), kData);
  ASSERT_TRUE(db);
  for (const char* block : {"::/0", "::1.0.0.0/104", "::ffff:1.0.0.0/120"}) {
    Network network;
    ASSERT_TRUE(parse_network(block, std::strlen(block), network));
    // Called directly because the start() helper expects success. Even blocks that embed IPv4
    // addresses are refused, and the walk pointer must stay null.
    std::unique_ptr<NetworkWalk> walk;
    const Status status = NetworkWalk::start(db, &network, {}, walk);
    ASSERT_FALSE(status.ok()) << block;
    EXPECT_EQ(status.kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(status.message(), "cannot iterate IPv6 network in IPv4-only database");
    EXPECT_FALSE(walk);
  }
}

// An IPv6 database with IPv4 networks under ::/96, an alias ::ffff:0:0/96 of that subtree, and
// two IPv6 networks.
TreeBuilder ipv6_tree() {
  TreeBuilder t(true);
  t.set("1.0.0.0/24", data(kA1));
  t.set("128.0.0.0/1", data(kA2));
  t.set("2001:db8::/32", data(kA3));
  t.set("ffff::/16", data(kA2));
  // This has to come after the IPv4 networks, which make ::/96 an internal node. The alias then
  // holds the same node index, so two paths lead into one subtree.
  t.set("::ffff:0:0/96", t.node_of("::/96"));
  return t;
}

TEST(NetworkWalk, ShowsTheIpv4PartFirstAndHidesItsAliases) {
  const auto db = open(ipv6_tree(), kData);
  ASSERT_TRUE(db);
  // Start node 0 would mean that the IPv4 part is the root itself, leaving no separate subtree for
  // an alias to share.
  ASSERT_NE(db->ipv4_start_node(), 0u);
  auto walk = start(db, nullptr);
  ASSERT_TRUE(walk);
  EXPECT_EQ(collect(*walk),
            (Lines{"1.0.0.0/24 @0", "128.0.0.0/1 @5", "2001:db8::/32 @15", "ffff::/16 @5"}));

  NetworkWalkOptions aliases;
  aliases.report_aliases = true;
  walk = start(db, nullptr, aliases);
  ASSERT_TRUE(walk);
  // Aliased networks keep their IPv6 form, with prefixes 96 + 24 = 120 and 96 + 1 = 97, and take
  // their place in address order after the IPv4 part.
  EXPECT_EQ(collect(*walk), (Lines{"1.0.0.0/24 @0", "128.0.0.0/1 @5", "::ffff:1.0.0.0/120 @0",
                                   "::ffff:128.0.0.0/97 @5", "2001:db8::/32 @15", "ffff::/16 @5"}));
}

TEST(NetworkWalk, WalksBlocksOfAnIpv6Database) {
  const auto db = open(ipv6_tree(), kData);
  ASSERT_TRUE(db);
  NetworkWalkOptions aliases;
  aliases.report_aliases = true;
  const struct {
    const char* block;
    NetworkWalkOptions options;
    Lines lines;
  } cases[] = {
      {"::ffff:0:0/96", {}, {}},
      {"::ffff:0:0/96", aliases, {"::ffff:1.0.0.0/120 @0", "::ffff:128.0.0.0/97 @5"}},
      // IPv4 blocks walk the IPv4 subtree in IPv4 terms.
      {"0.0.0.0/0", {}, {"1.0.0.0/24 @0", "128.0.0.0/1 @5"}},
      {"1.0.0.0/16", {}, {"1.0.0.0/24 @0"}},
      {"200.1.2.3/32", {}, {"128.0.0.0/1 @5"}},
      // An IPv6 block inside ::/96 is shown in IPv4 form below the IPv4 depth.
      {"::/96", {}, {"1.0.0.0/24 @0", "128.0.0.0/1 @5"}},
      {"::/64", {}, {"1.0.0.0/24 @0", "128.0.0.0/1 @5"}},
      {"2001:db8:1:2::/64", {}, {"2001:db8::/32 @15"}},
      {"8000::/1", {}, {"ffff::/16 @5"}},
  };
  for (const auto& c : cases) {
    auto walk = start(db, c.block, c.options);
    ASSERT_TRUE(walk);
    EXPECT_EQ(collect(*walk), c.lines) << c.block << (c.options.report_aliases ? " aliases" : "");
  }
}

TEST(NetworkWalk, UsesOneIpv6EntryWhenTheIpv4PartIsNotASubtree) {
  // The left-most path ends at depth 40 in a record: IPv4 blocks see that one network.
  TreeBuilder t(true);
  t.set("::/40", data(kA1));
  t.set("2001:db8::/32", data(kA2));
  const auto db = open(t, kData);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ipv4_start_depth(), 40u);
  // The record ends at depth 40, above the 96 bits that lead to IPv4 addresses, so no IPv4 form
  // exists and each block reports ::/40.
  for (const char* block : {"0.0.0.0/0", "10.0.0.0/8", "1.2.3.4/32"}) {
    auto walk = start(db, block);
    ASSERT_TRUE(walk);
    EXPECT_EQ(collect(*walk), (Lines{"::/40 @0"})) << block;
  }
  auto walk = start(db, nullptr);
  ASSERT_TRUE(walk);
  EXPECT_EQ(collect(*walk), (Lines{"::/40 @0", "2001:db8::/32 @5"}));
}

TEST(NetworkWalk, KeepsNetworksSharingTheRecordOfASingleRecordIpv4Part) {
  // The IPv4 part is one record, not a subtree: a network elsewhere with the same record is
  // no alias of it and must not be dropped.
  TreeBuilder t(true);
  t.set("::/40", data(kA1));
  // Both records hold the same number, so an alias check that only compared record values with the
  // IPv4 start would drop this network.
  t.set("2001:db8::/32", data(kA1));
  const auto db = open(t, kData);
  ASSERT_TRUE(db);
  auto walk = start(db, nullptr);
  ASSERT_TRUE(walk);
  EXPECT_EQ(collect(*walk), (Lines{"::/40 @0", "2001:db8::/32 @0"}));
}

TEST(NetworkWalk, ReportsAnAliasBlockOfAOneRecordIpv4PartWhenTheBlockAskedForLiesInsideIt) {
  // All of IPv4 as one record at ::/96, with both alias blocks holding it. A walk of (or
  // around) an alias block leaves it out; a walk of a block inside one reports the alias
  // network, as a lookup there answers with it (and as a walk inside a subtree alias does).
  TreeBuilder t(true);
  t.set("::/96", data(kA1));
  t.set("::ffff:0:0/96", data(kA1));
  t.set("2002::/16", data(kA1));
  t.set("2001:db8::/32", data(kA2));
  const auto db = open(t, kData);
  ASSERT_TRUE(db);
  const struct {
    const char* block;
    Lines lines;
  } cases[] = {
      {"::ffff:0:0/96", {}},
      {"::ffff:0:0/95", {}},
      {"2002::/16", {}},
      {"2002::/15", {}},
      {"::ffff:1.2.3.0/120", {"::ffff:0.0.0.0/96 @0"}},
      {"::ffff:1.2.3.4/128", {"::ffff:0.0.0.0/96 @0"}},
      {"2002:102:300::/40", {"2002::/16 @0"}},
      {"1.2.3.0/24", {"0.0.0.0/0 @0"}},
      {"::/97", {"0.0.0.0/0 @0"}},
      {"2001:db8:1::/48", {"2001:db8::/32 @5"}},
  };
  for (const auto& c : cases) {
    auto walk = start(db, c.block);
    ASSERT_TRUE(walk);
    EXPECT_EQ(collect(*walk), c.lines) << c.block;
  }
}

TEST(NetworkWalk, SkipsEmptyRecordsByTheirHeader) {
  TreeBuilder t(false);
  t.set("1.0.0.0/8", data(kEmptyMap));
  t.set("2.0.0.0/8", data(kEmptyArray));
  t.set("3.0.0.0/8", data(kPointerToEmpty));
  t.set("4.0.0.0/8", data(kA2));
  t.set("5.0.0.0/8", data(kTruncated));
  t.set("6.0.0.0/8", data(kA3));
  const auto db = open(t, kData);
  ASSERT_TRUE(db);

  auto walk = start(db, nullptr);
  ASSERT_TRUE(walk);
  // Without the option the records are not decoded, so even the truncated one is listed by its
  // offset.
  EXPECT_EQ(collect(*walk), (Lines{"1.0.0.0/8 @10", "2.0.0.0/8 @11", "3.0.0.0/8 @13",
                                   "4.0.0.0/8 @5", "5.0.0.0/8 @20", "6.0.0.0/8 @15"}));

  NetworkWalkOptions skip;
  skip.skip_empty_records = true;
  walk = start(db, nullptr, skip);
  ASSERT_TRUE(walk);
  EXPECT_EQ(collect(*walk),
            (Lines{"4.0.0.0/8 @5", "error: unexpected end of buffer", "6.0.0.0/8 @15"}));
}

TEST(NetworkWalk, FailsOnBadValuesAndGoesOnAfterwards) {
  TreeBuilder t(false);
  t.set("1.0.0.0/8", {Rec::kBeyondNodes, 5});  // into the separator
  t.set("2.0.0.0/8", data(kA1));
  t.set("3.0.0.0/8", data(static_cast<uint32_t>(kData.size())));  // past the data section
  t.set("4.0.0.0/8", data(kA2));
  // A loop: 5.0.0.0/8 leads back to its own node, so the walk runs out of address bits.
  t.set("5.0.0.0/9", data(kA3));
  t.set("5.128.0.0/9", t.node_of("5.0.0.0/8"));
  const auto db = open(t, kData);
  ASSERT_TRUE(db);
  auto walk = start(db, nullptr);
  ASSERT_TRUE(walk);
  const std::string bad_pointer =
      "error: the MaxMind DB file's data pointer resolves to an invalid location";
  const std::string cycle =
      "error: search tree appears to have a cycle or invalid structure (traversal exceeded the "
      "address bit length)";
  Lines expected{bad_pointer, "2.0.0.0/8 @0", bad_pointer, "4.0.0.0/8 @5"};
  // 5.0.0.0/9, then each level of the loop repeats it one bit further down until bit 32.
  for (unsigned depth = 9; depth <= 32; ++depth) {
    uint32_t address = 5u << 24;
    for (unsigned d = 8; d + 1 < depth; ++d) address |= 1u << (31 - d);
    IpAddress ip;
    for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    char text[kNetworkTextCapacity];
    format_network(Network{ip, depth}, text, sizeof(text));
    expected.push_back(std::string(text) + " @15");
  }
  expected.push_back(cycle);
  EXPECT_EQ(collect(*walk), expected);

  // Blocks that lead straight to a bad value must fail on the first next(). The last one follows
  // the loop with 1 bits and still stands on a node after all 32.
  for (const char* block : {"1.0.0.0/8", "3.0.0.0/8", "5.255.255.255/32"}) {
    auto fresh = start(db, block);
    ASSERT_TRUE(fresh);
    WalkItem item;
    bool done = true;
    const Status status = fresh->next(item, done);
    ASSERT_FALSE(status.ok()) << block;
    EXPECT_EQ(status.kind(), ErrorKind::kInvalidDatabase) << block;
  }
}

TEST(NetworkWalk, KeepsItsDatabaseAlive) {
  auto db = open(ipv4_tree(), kData);
  ASSERT_TRUE(db);
  std::weak_ptr<const OpenDatabase> weak = db;
  // The move leaves the walk as the only owner, so the weak pointer shows whether it keeps the
  // database alive and lets it go when destroyed.
  auto walk = start(std::move(db), "2.0.0.0/7");
  ASSERT_TRUE(walk);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(collect(*walk), (Lines{"2.0.0.0/8 @5"}));
  walk.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ipdex::format
