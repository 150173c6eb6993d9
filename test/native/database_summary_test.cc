#include "format/database_summary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "format/open_database.h"
#include "test_database.h"

namespace ipdex::format {
namespace {

using testing_db::assemble;
using testing_db::Records;

// Two nodes of an IPv4 tree: 0.0.0.0/2 and 64.0.0.0/2 share the record at `first`,
// 128.0.0.0/1 has the one at `second`.
std::shared_ptr<const OpenDatabase> open_tree(const std::vector<uint8_t>& data, uint32_t first,
                                              uint32_t second) {
  const uint32_t nodes = 2;
  // A record below the node count names a node; a larger one is the node count plus 16 plus a data
  // offset. With second = 11, the right side of node 0 holds 2 + 16 + 11 = 29. Both sides of node
  // 1 hold the same value, which gives two networks sharing one record.
  const Records records = {{1, nodes + 16 + second}, {nodes + 16 + first, nodes + 16 + first}};
  std::shared_ptr<const OpenDatabase> db;
  const Status opened = OpenDatabase::open_bytes(assemble(24, 4, records, data), db);
  // This check doesn't end the test, so callers test the returned pointer before using it.
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.message());
  return db;
}

// Bit n stands for type number n, so names come out in type order: utf8_string (2) before uint16
// (5).
std::vector<std::string> type_names(uint32_t types) {
  std::vector<std::string> names;
  for (uint32_t type = 0; type < 32; ++type) {
    if ((types & (uint32_t{1} << type)) != 0) names.emplace_back(data_type_name(type));
  }
  return names;
}

TEST(DatabaseSummary, CountsNetworksRecordsPathsAndAddresses) {
  const std::vector<uint8_t> data = {
      // offset 0: {"a": uint16 7, "l": ["x"]}
      0xE2, 0x41, 'a', 0xA1, 0x07, 0x41, 'l', 0x01, 0x04, 0x41, 'x',
      // offset 11: {"a": "s", "l": []} through a pointer to the key "l" at offset 5
      0xE2, 0x41, 'a', 0x41, 's', 0x20, 0x05, 0x00, 0x04};
  const auto db = open_tree(data, 0, 11);
  ASSERT_NE(db, nullptr);
  DatabaseSummary summary;
  const Status status = summarize_database(db, summary);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(summary.networks, 3u);
  EXPECT_EQ(summary.records, 2u);
  EXPECT_EQ(summary.ipv4_prefix_lengths[1], 1u);
  EXPECT_EQ(summary.ipv4_prefix_lengths[2], 2u);
  EXPECT_EQ(summary.ipv4_addresses.low, uint64_t{1} << 32);
  EXPECT_EQ(summary.ipv4_addresses.high, 0u);
  EXPECT_EQ(summary.ipv6_addresses.low, 0u);
  EXPECT_EQ(summary.search_tree_bytes, 12u);
  EXPECT_EQ(summary.data_section_bytes, data.size());
  EXPECT_TRUE(summary.schema_complete);

  std::vector<std::string> paths;
  for (const auto& [path, entry] : summary.schema) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "l", "l[]"}));
  EXPECT_EQ(type_names(summary.schema[1].second.types),
            (std::vector<std::string>{"utf8_string", "uint16"}));
  EXPECT_EQ(summary.schema[0].second.records, 2u);
  EXPECT_EQ(summary.schema[1].second.records, 2u);
  EXPECT_EQ(summary.schema[2].second.records, 2u);
  EXPECT_EQ(summary.schema[3].second.records, 1u);
  EXPECT_TRUE(summary.model.empty());
}

// What the value tree holds: per place the values, records and maps, the maps of the parent
// that hold a key (a key twice in one map counts once), the distinct strings up to the limit,
// keys past the named ones together, and what lies below a path too long for the schema.
TEST(DatabaseSummary, CollectsTheValueTreeOnRequest) {
  std::vector<uint8_t> data = {
      // offset 0: {"a": "s", "a": "t", "l": [{"x": 1}, {}]}
      0xE3, 0x41, 'a', 0x41, 's', 0x41, 'a', 0x41, 't', 0x41, 'l', 0x02, 0x04,
      0xE1, 0x41, 'x', 0xA1, 0x01, 0xE0,
      // offset 19: {"a": "u", "b": 2, "c": 3, "kkk...k" (1,100 bytes): {"x": 1}}
      0xE4, 0x41, 'a', 0x41, 'u', 0x41, 'b', 0xA1, 0x02, 0x41, 'c', 0xA1, 0x03, 0x5E, 0x03, 0x2F};
  data.insert(data.end(), 1100, 'k');
  const std::vector<uint8_t> rest = {0xE1, 0x41, 'x', 0xA1, 0x01};
  data.insert(data.end(), rest.begin(), rest.end());
  const auto db = open_tree(data, 0, 19);
  ASSERT_NE(db, nullptr);
  SummaryOptions options;
  options.model = true;
  options.string_values = 2;
  options.map_keys = 3;
  DatabaseSummary summary;
  const Status status = summarize_database(db, summary, options);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(summary.schema_complete);
  const std::vector<ModelNode>& model = summary.model;
  ASSERT_FALSE(model.empty());
  const ModelNode& root = model[0];
  EXPECT_EQ(root.maps, 2u);
  ASSERT_EQ(root.keys.size(), 3u);
  const ModelNode& a = model[root.keys[0]];
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(a.values, 3u);
  EXPECT_EQ(a.holders, 2u);
  // Three distinct strings against a limit of two: none kept.
  EXPECT_FALSE(a.strings_kept);
  EXPECT_TRUE(a.strings.empty());
  const ModelNode& l = model[root.keys[1]];
  EXPECT_EQ(l.key, "l");
  ASSERT_NE(l.element, kNoNode);
  const ModelNode& element = model[l.element];
  EXPECT_EQ(element.maps, 2u);
  ASSERT_EQ(element.keys.size(), 1u);
  EXPECT_EQ(model[element.keys[0]].holders, 1u);
  EXPECT_EQ(model[root.keys[2]].key, "b");
  // "c" and the long key are past the three named keys; the long key's map is there below.
  ASSERT_NE(root.other, kNoNode);
  const ModelNode& other = model[root.other];
  EXPECT_EQ(other.values, 2u);
  EXPECT_EQ(other.holders, 1u);
  EXPECT_EQ(type_names(other.types), (std::vector<std::string>{"uint16", "map"}));
  ASSERT_EQ(other.keys.size(), 1u);
  EXPECT_EQ(model[other.keys[0]].key, "x");
  EXPECT_FALSE(root.incomplete);
}

TEST(DatabaseSummary, FailsOnHostileRecordsWithTheDecodersErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ErrorKind kind;
  };
  const Case cases[] = {
      // A pointer to itself is followed until the depth limit.
      {"pointer loop", {0x20, 0x00}, ErrorKind::kInvalidDatabase},
      // A map that declares far more entries than the value limit allows.
      {"huge map", {0xFF, 0xFF, 0xFF, 0xFF}, ErrorKind::kLimitExceeded},
      // A string running past the end of the data section.
      {"string past the end", {0xE1, 0x41, 'a', 0x5C, 'x'}, ErrorKind::kInvalidDatabase},
  };
  for (const Case& c : cases) {
    const auto db = open_tree(c.data, 0, 0);
    ASSERT_NE(db, nullptr) << c.name;
    for (const bool model : {false, true}) {
      SummaryOptions options;
      options.model = model;
      DatabaseSummary summary;
      const Status status = summarize_database(db, summary, options);
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.kind(), c.kind) << c.name << ": " << status.message();
    }
  }
}

TEST(DatabaseSummary, LeavesOutPathsTooLongAndWhatLiesBelowThem) {
  // {"kkk...k" (1,100 bytes): {"x": 1}, "a": 2}
  std::vector<uint8_t> data = {0xE2, 0x5E, 0x03, 0x2F};
  // The header's size bytes 0x03 0x2F give 285 + 815 = 1100, so exactly this many key bytes must
  // follow.
  data.insert(data.end(), 1100, 'k');
  const std::vector<uint8_t> rest = {0xE1, 0x41, 'x', 0xA1, 0x01, 0x41, 'a', 0xA1, 0x02};
  data.insert(data.end(), rest.begin(), rest.end());
  const auto db = open_tree(data, 0, 0);
  ASSERT_NE(db, nullptr);
  DatabaseSummary summary;
  const Status status = summarize_database(db, summary);
  ASSERT_TRUE(status.ok()) << status.message();
  // An overlong path is not an error: the call succeeds and only this flag tells that the schema
  // has gaps. "a" comes after the long key, so finding it shows that the walk went on.
  EXPECT_FALSE(summary.schema_complete);
  ASSERT_EQ(summary.schema.size(), 2u);
  EXPECT_EQ(summary.schema[0].first, "");
  EXPECT_EQ(summary.schema[1].first, "a");
}

TEST(DatabaseSummary, RefusesATreeWhoseNodesAreReachedMoreThanOnce) {
  // Both records of every node lead to the next one: 2^31 paths through 31 nodes.
  const std::vector<uint8_t> data = {0xE0};
  // 31 levels still fit in a 32-bit address, so depth alone would not rule this tree out.
  const uint32_t nodes = 31;
  Records records;
  for (uint32_t i = 0; i + 1 < nodes; ++i) records.push_back({i + 1, i + 1});
  records.push_back({nodes + 16, nodes + 16});
  std::shared_ptr<const OpenDatabase> db;
  ASSERT_TRUE(OpenDatabase::open_bytes(assemble(24, 4, records, data), db).ok());
  DatabaseSummary summary;
  const Status status = summarize_database(db, summary);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.kind(), ErrorKind::kInvalidDatabase);
  // Other faults share this error kind, so the text is checked as well.
  EXPECT_NE(status.message().find("invalid structure"), std::string::npos) << status.message();
}

TEST(DatabaseSummary, CountsAddressesPastSixtyFourBits) {
  Count128 count;
  count.add_power_of_two(63);
  count.add_power_of_two(63);
  // 2^63 + 2^63 = 2^64 carries into the high half and leaves the low half zero.
  EXPECT_EQ(count.high, 1u);
  EXPECT_EQ(count.low, 0u);
  count.add_power_of_two(127);
  count.add_power_of_two(0);
  // 2^127 is bit 63 of the high half, added to the 1 carried there earlier.
  EXPECT_EQ(count.high, (uint64_t{1} << 63) + 1);
  EXPECT_EQ(count.low, 1u);
}

}  // namespace
}  // namespace ipdex::format
