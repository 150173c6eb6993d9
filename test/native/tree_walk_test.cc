#include "format/tree_walk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "test_database.h"

namespace ipdex::format {
namespace {

// ---- Tiny databases assembled by hand (test_database.h). ----

using testing_db::assemble;
using testing_db::Records;

std::shared_ptr<const OpenDatabase> open(uint16_t record_size, uint16_t ip_version,
                                         const Records& records, const std::vector<uint8_t>& data) {
  std::shared_ptr<const OpenDatabase> db;
  const Status status =
      OpenDatabase::open_bytes(assemble(record_size, ip_version, records, data), db);
  EXPECT_TRUE(status.ok()) << status.message();
  return db;
}

IpAddress ip(const char* text) {
  IpAddress address;
  EXPECT_TRUE(parse_ip_address(text, std::strlen(text), address)) << text;
  return address;
}

// Four one-byte records (uint16 values 1..4) at data offsets 0, 3, 6, 9.
const std::vector<uint8_t> kData = {0xA1, 0x01, 0x00, 0xA1, 0x02, 0x00,
                                    0xA1, 0x03, 0x00, 0xA1, 0x04, 0x00};

// Record values of a database of `n` nodes.
uint32_t data_at(uint32_t n, uint32_t offset) { return n + 16 + offset; }

struct Expect {
  const char* address;
  bool has_data;
  uint64_t offset;
  uint32_t depth;
  uint32_t prefix;
};

void expect_lookups(const OpenDatabase& db, std::initializer_list<Expect> cases) {
  for (const Expect& e : cases) {
    const IpAddress address = ip(e.address);
    LookupOutcome outcome;
    const Status status = lookup_address(db, address, outcome);
    ASSERT_TRUE(status.ok()) << e.address << ": " << status.message();
    EXPECT_EQ(outcome.has_data, e.has_data) << e.address;
    if (e.has_data) {
      EXPECT_EQ(outcome.data_offset, e.offset) << e.address;
    }
    EXPECT_EQ(outcome.depth, e.depth) << e.address;
    EXPECT_EQ(reported_prefix_length(db, address, outcome), e.prefix) << e.address;
  }
}

// IPv4 tree of 3 nodes: 0.0.0.0/1 -> node 1, 128.0.0.0/1 -> record 3;
// node 1: 0.0.0.0/2 -> node 2, 64.0.0.0/2 -> no data; node 2: /3 records 1 and 2.
Records small_ipv4_tree() {
  const uint32_t n = 3;
  return {{1, data_at(n, 6)}, {2, n}, {data_at(n, 0), data_at(n, 3)}};
}

class EveryRecordSize : public testing::TestWithParam<uint16_t> {};

TEST_P(EveryRecordSize, WalksToTheRecordOfEachNetwork) {
  const auto db = open(GetParam(), 4, small_ipv4_tree(), kData);
  ASSERT_TRUE(db);
  expect_lookups(*db, {{"1.2.3.4", true, 0, 3, 3},
                       {"32.0.0.1", true, 3, 3, 3},
                       {"64.0.0.0", false, 0, 2, 2},
                       {"127.255.255.255", false, 0, 2, 2},
                       {"128.0.0.0", true, 6, 1, 1},
                       {"255.255.255.255", true, 6, 1, 1}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, EveryRecordSize, testing::Values(24, 28, 32));

class WideRecords : public testing::TestWithParam<uint16_t> {};

// The record bits above the lowest 24 are read for the correct side: a stray high bit turns a
// valid pointer into one far past the data section.
TEST_P(WideRecords, ReadsTheHighBitsOfEachRecordSeparately) {
  const uint16_t size = GetParam();
  const uint32_t n = 1;
  const uint32_t high = uint32_t{1} << 24;
  for (const bool high_on_left : {true, false}) {
    const uint32_t left = data_at(n, 0) | (high_on_left ? high : 0);
    const uint32_t right = data_at(n, 3) | (high_on_left ? 0 : high);
    const auto db = open(size, 4, {{left, right}}, kData);
    ASSERT_TRUE(db);
    const char* bad = high_on_left ? "1.0.0.0" : "200.0.0.0";
    const char* good = high_on_left ? "200.0.0.0" : "1.0.0.0";
    LookupOutcome outcome;
    EXPECT_FALSE(lookup_address(*db, ip(bad), outcome).ok()) << bad;
    ASSERT_TRUE(lookup_address(*db, ip(good), outcome).ok()) << good;
    EXPECT_EQ(outcome.data_offset, high_on_left ? 3u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WideRecords, testing::Values(28, 32));

TEST(TreeWalk, RefusesDataPointersOutsideTheDataSection) {
  const uint32_t n = 1;
  const uint32_t size = static_cast<uint32_t>(kData.size());
  const struct {
    uint32_t value;
    bool valid;
  } cases[] = {
      {n + 1, false},         {n + 15, false},  // still inside the separator
      {n + 16, true},         {n + 16 + size - 1, true},
      {n + 16 + size, false},  // the first byte of the metadata marker
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    const auto db = open(32, 4, {{c.value, n}}, kData);
    ASSERT_TRUE(db);
    LookupOutcome outcome;
    const Status status = lookup_address(*db, ip("1.1.1.1"), outcome);
    EXPECT_EQ(status.ok(), c.valid) << c.value;
    if (status.ok()) {
      EXPECT_TRUE(outcome.has_data);
      EXPECT_EQ(outcome.data_offset, c.value - n - 16);
    } else {
      EXPECT_EQ(status.kind(), ErrorKind::kInvalidDatabase);
      EXPECT_EQ(status.message(),
                "the MaxMind DB file's data pointer resolves to an invalid location");
    }
  }
}

TEST(TreeWalk, StopsWhenTheAddressBitsRunOut) {
  // A node that leads to itself on the left: the walk ends after 32 bits, still in the tree.
  const uint32_t n = 1;
  const auto db = open(24, 4, {{0, data_at(n, 0)}}, kData);
  ASSERT_TRUE(db);
  expect_lookups(
      *db,
      {{"0.0.0.0", false, 0, 32, 32}, {"0.0.0.1", true, 0, 32, 32}, {"0.1.0.0", true, 0, 16, 16}});
}

// An IPv6 tree whose left-most 96 levels lead to the IPv4 subtree (node 96), with
// ::ffff:0:0/96 pointing at the same subtree and c000::/2 holding a record of its own.
Records ipv6_tree_with_ipv4_subtree(uint32_t& ipv4_node) {
  // Nodes 0..95 form the ::/96 chain; node 96 is the IPv4 root; 97..99 lie below it; the
  // ::ffff:0:0/96 path uses nodes 100.. for bits 80..95.
  const uint32_t n = 100 + 16;
  Records r(n, {n, n});
  for (uint32_t i = 0; i < 96; ++i) r[i][0] = i + 1;
  ipv4_node = 96;
  r[0][1] = 101;  // 1xxx...
  r[101] = {n, data_at(n, 9)};
  // IPv4 subtree: 0.0.0.0/1 -> 97; 97: 0.0.0.0/2 -> 98; 98: /3 data 0, /3 no data;
  // 97: 64.0.0.0/2 -> record 1; 128.0.0.0/1 -> 99; 99: 128.0.0.0/2 -> data 2.
  r[96] = {97, 99};
  r[97] = {98, data_at(n, 3)};
  r[98] = {data_at(n, 0), n};
  r[99] = {data_at(n, 6), n};
  // ::ffff:0:0/96 = 80 zero bits, then 16 one bits: leave the chain at node 80.
  r[80][1] = 100;
  r[100] = {n, 102};
  for (uint32_t i = 102; i < 116; ++i) r[i] = {n, i + 1};
  r[115] = {n, 96};
  return r;
}

TEST(TreeWalk, StartsIpv4LookupsAtTheIpv4StartNode) {
  uint32_t ipv4_node = 0;
  const auto db = open(28, 6, ipv6_tree_with_ipv4_subtree(ipv4_node), kData);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ipv4_start_node(), ipv4_node);
  ASSERT_EQ(db->ipv4_start_depth(), 96u);
  expect_lookups(*db, {
                          {"1.2.3.4", true, 0, 99, 3},
                          {"32.0.0.0", false, 0, 99, 3},
                          {"64.1.1.1", true, 3, 98, 2},
                          {"128.0.0.1", true, 6, 98, 2},
                          {"192.0.0.1", false, 0, 98, 2},
                          // IPv6 forms walk from the root, the mapped one through the alias.
                          {"::1.2.3.4", true, 0, 99, 99},
                          {"::ffff:1.2.3.4", true, 0, 99, 99},
                          {"::ffff:0:102:304", false, 0, 65, 65},
                          {"c000::1", true, 9, 2, 2},
                          {"8000::", false, 0, 2, 2},
                          {"1::", false, 0, 16, 16},
                      });
}

TEST(TreeWalk, CoversAllOfIpv4WhenTheLeftPathEndsEarly) {
  // The left-most path ends in a record at depth 40: every IPv4 address has it, prefix 0.
  const uint32_t n = 40;
  Records r(n, {n, n});
  for (uint32_t i = 0; i + 1 < n; ++i) r[i][0] = i + 1;
  r[n - 1][0] = data_at(n, 3);
  const auto db = open(24, 6, r, kData);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->ipv4_start_depth(), 40u);
  expect_lookups(*db, {{"1.2.3.4", true, 3, 40, 0},
                       {"255.255.255.255", true, 3, 40, 0},
                       {"::", true, 3, 40, 40},
                       {"0:0:8000::", false, 0, 33, 33}});
}

TEST(TreeWalk, ReportsNoDataWhenTheIpv4StartIsEmpty) {
  const uint32_t n = 2;
  const auto db = open(32, 6, {{1, data_at(n, 0)}, {n, n}}, kData);
  ASSERT_TRUE(db);
  expect_lookups(*db, {{"9.9.9.9", false, 0, 2, 0}, {"8000::", true, 0, 1, 1}});
}

// A random tree of more than 2^16 nodes, with records and gaps at every depth; in an IPv6
// database the left-most 96 levels lead to a random IPv4 subtree.
Records random_tree(uint16_t ip_version, uint32_t n, std::mt19937& rng) {
  Records r(n, {n, n});
  std::deque<std::pair<uint32_t, unsigned>> open;  // node, depth
  uint32_t next = 1;
  if (ip_version == 6) {
    for (uint32_t i = 0; i < 96; ++i) r[i][0] = i + 1;
    next = 97;
    for (uint32_t i = 0; i < 96; ++i) open.emplace_back(i, i);
    open.emplace_back(96, 96);
  } else {
    open.emplace_back(0, 0);
  }
  std::uniform_int_distribution<int> choice(0, 99);
  while (!open.empty()) {
    const auto [node, depth] = open.front();
    open.pop_front();
    for (unsigned side = 0; side < 2; ++side) {
      if (ip_version == 6 && node < 96 && side == 0) continue;  // the chain
      const int c = choice(rng);
      if (c < 85 && next < n) {
        r[node][side] = next;
        open.emplace_back(next++, depth + 1);
      } else if (c < 95) {
        r[node][side] = data_at(n, 3 * static_cast<uint32_t>(c % 4));
      }
    }
  }
  return r;
}

// The walk without any shortcut, one node read a level.
LookupOutcome reference_lookup(const OpenDatabase& db, const IpAddress& address) {
  const bool ipv4_in_ipv6 = !address.is_v6 && db.ip_version() == 6;
  uint32_t node = address.is_v6 ? 0 : db.ipv4_start_node();
  const unsigned bits = address.is_v6 ? 128 : 32;
  unsigned k = 0;
  while (k < bits && node < db.node_count()) {
    node = db.read_record(node, (address.bytes[k >> 3] >> (7 - (k & 7))) & 1u);
    ++k;
  }
  LookupOutcome out;
  out.depth = (ipv4_in_ipv6 ? db.ipv4_start_depth() : 0) + k;
  out.has_data = node > db.node_count();
  if (out.has_data) out.data_offset = node - db.node_count() - 16;
  return out;
}

void expect_same(const LookupOutcome& got, const LookupOutcome& want, int i) {
  ASSERT_EQ(got.has_data, want.has_data) << i;
  ASSERT_EQ(got.data_offset, want.data_offset) << i;
  ASSERT_EQ(got.depth, want.depth) << i;
}

// Busy lookups of a large tree start from a table of 16-bit (20-bit for a larger one)
// prefixes, and batches walk several
// addresses in step; the outcomes must stay exactly those of the plain walk, before the table
// exists and after.
TEST(TreeWalk, PrefixTableAndBatchWalksGiveTheOutcomesOfThePlainWalk) {
  struct Case {
    uint16_t ip_version;
    uint16_t record_size;
    uint32_t nodes;
  };
  std::vector<Case> cases;
  for (const uint16_t ip_version : {4, 6}) {
    for (const uint16_t record_size : {24, 28, 32})
      cases.push_back({ip_version, record_size, 70000});
    // Large enough for the wide table.
    cases.push_back({ip_version, 28, 1100000});
  }
  for (const auto [ip_version, record_size, nodes] : cases) {
    {
      std::mt19937 rng(ip_version * 100 + record_size + nodes);
      const auto db = open(record_size, ip_version, random_tree(ip_version, nodes, rng), kData);
      ASSERT_TRUE(db);
      std::uniform_int_distribution<uint32_t> byte(0, 255);
      std::vector<IpAddress> batch;
      for (int i = 0; i < 12000; ++i) {
        IpAddress address;
        address.is_v6 = ip_version == 6 && (i & 1);
        for (unsigned b = 0; b < (address.is_v6 ? 16u : 4u); ++b) {
          address.bytes[b] = static_cast<uint8_t>(byte(rng));
        }
        // Mostly addresses whose walks go deep: zero the third byte of some.
        if (i % 3 == 0) address.bytes[2] = 0;
        LookupOutcome got;
        ASSERT_TRUE(lookup_address(*db, address, got).ok());
        expect_same(got, reference_lookup(*db, address), i);
        batch.push_back(address);
      }
      // Batches shorter than a group, of exactly one, of a group and a part, and all of them.
      for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, batch.size()}) {
        std::vector<WalkEnd> ends(length);
        walk_addresses(*db, batch.data(), length, ends.data());
        for (size_t i = 0; i < length; ++i) {
          LookupOutcome got;
          ASSERT_TRUE(lookup_outcome(*db, ends[i], got).ok());
          expect_same(got, reference_lookup(*db, batch[i]), static_cast<int>(i));
        }
      }
      const unsigned bits = nodes >= OpenDatabase::kWidePrefixTableMinNodes ? PrefixTable::kWideBits
                                                                            : PrefixTable::kBits;
      ASSERT_NE(db->prefix_table(true), nullptr) << ip_version << "/" << record_size;
      EXPECT_EQ(db->prefix_table(true)->bits(), bits);
      EXPECT_TRUE(db->prefix_table(true)->packed());
      // Both entry layouts hold the same entries.
      const auto packed = PrefixTable::build(*db, db->ipv4_start_node(), bits, true);
      const auto wide = PrefixTable::build(*db, db->ipv4_start_node(), bits, false);
      ASSERT_FALSE(wide->packed());
      for (uint32_t prefix = 0; prefix < (1u << bits); ++prefix) {
        const uint32_t top = prefix << (24 - bits);
        const uint8_t key[3] = {static_cast<uint8_t>(top >> 16), static_cast<uint8_t>(top >> 8),
                                static_cast<uint8_t>(top)};
        ASSERT_EQ(packed->at(key).value, wide->at(key).value) << prefix;
        ASSERT_EQ(packed->at(key).depth, wide->at(key).depth) << prefix;
      }
      if (ip_version == 6) {
        ASSERT_NE(db->prefix_table(false), nullptr) << record_size;
        EXPECT_EQ(db->prefix_table(false)->bits(), PrefixTable::kBits);
      }
    }
  }
}

}  // namespace
}  // namespace ipdex::format
