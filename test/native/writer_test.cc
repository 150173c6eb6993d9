/*
 * Builds MMDB files in memory with DatabaseWriter, opens the finished bytes with the format
 * reader, and checks what addresses and network walks answer. Most tests take the same path:
 * encoded record bytes go through insert into a writer, build turns the writer into bytes and an
 * open database, and answer or networks_of reads that back. Records are compared as encoded bytes,
 * so a changed number type or key order fails just as a changed value does. The closing tests need
 * no database: they check network parsing, range splitting and record validation directly.
 */
#include "writer/database_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/network_walk.h"
#include "format/open_database.h"
#include "format/tree_walk.h"
#include "writer/canonical_record.h"
#include "writer/data_encoder.h"
#include "writer/record_bytes.h"

namespace ipdex::writer {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes hold no pointers, so they are already in the form answer() returns, and tests compare
// the two directly without calling canonical().
Bytes string_record(const char* key, const char* value) {
  Bytes out;
  DataEncoder e(out);
  e.map(1);
  e.string(key);
  e.string(value);
  return out;
}

// A map holding every type the data section knows, numbers at the edges of their ranges.
Bytes every_type_record() {
  Bytes out;
  DataEncoder e(out);
  const uint8_t raw[] = {0, 1, 0xFF};
  // The count must equal the number of key and value pairs written below. Adding a pair without
  // raising it leaves bytes after the end of the map, which no longer form a single value.
  e.map(13);
  e.string("utf8");
  e.string("Zürich 東京");
  e.string("double");
  // Negative zero equals zero as a number, so only the byte comparison used by these tests can
  // notice a lost sign bit.
  e.float64(-0.0);
  e.string("bytes");
  e.bytes(raw, sizeof raw);
  e.string("u16");
  e.uint(DataType::kUint16, 65535);
  e.string("u32");
  e.uint(DataType::kUint32, 4294967295u);
  e.string("i32");
  // Written as a subtraction because 2147483648 does not fit in an int, so the smallest int32 has
  // no direct literal.
  e.int32(-2147483647 - 1);
  e.string("i32small");
  e.int32(7);
  e.string("u64");
  e.uint(DataType::kUint64, ~uint64_t{0});
  e.string("u128");
  e.uint(DataType::kUint128, ~uint64_t{0}, 1);
  e.string("bool");
  e.boolean(true);
  e.string("float");
  e.float32(1.5f);
  e.string("array");
  e.array(2);
  e.map(0);
  // Long enough to leave the one-byte size forms of the format: sizes from 285 up are stored as
  // 285 plus a two-byte number, here 285 + 15.
  e.string(std::string(300, 'x'));
  e.string("empty");
  e.array(0);
  return out;
}

// Keeps the file bytes beside the opened database, for tests that search the bytes or compare two
// whole files.
struct Built {
  std::shared_ptr<const format::OpenDatabase> db;
  Bytes bytes;
};

// A record_size of 0 leaves the choice to the writer, while 24, 28 or 32 asks for that size. The
// metadata is fixed, build epoch included, so two builds of equal content can be compared byte for
// byte. Checks here are EXPECT because gtest's ASSERT macros work only in functions returning
// void.
Built build(DatabaseWriter& writer, uint16_t record_size = 0) {
  MetadataOptions metadata;
  metadata.record_size = record_size;
  metadata.database_type = "Test";
  metadata.languages = {"en"};
  metadata.description = {{"en", "test"}};
  metadata.build_epoch = 1234;
  Built built;
  const Status written = writer.write(metadata, built.bytes);
  EXPECT_TRUE(written.ok()) << written.message();
  const format::Status opened = format::OpenDatabase::open_bytes(built.bytes, built.db);
  EXPECT_TRUE(opened.ok()) << opened.message();
  return built;
}

void insert(DatabaseWriter& writer, const char* network, const Bytes& record,
            MergeMode mode = MergeMode::kReplace) {
  format::Network parsed;
  Status status = writer.parse_network(network, parsed);
  ASSERT_TRUE(status.ok()) << network << ": " << status.message();
  status = writer.insert(parsed, record.data(), record.size(), mode);
  ASSERT_TRUE(status.ok()) << network << ": " << status.message();
}

// What the database answers for the address: the record's canonical bytes (empty when none)
// and the prefix length.
std::pair<Bytes, uint32_t> answer(const Built& built, const char* address) {
  format::IpAddress ip;
  EXPECT_TRUE(format::parse_ip_address(address, std::strlen(address), ip)) << address;
  format::LookupOutcome outcome;
  EXPECT_TRUE(format::lookup_address(*built.db, ip, outcome).ok());
  Bytes record;
  // With no data the bytes stay empty. That cannot be confused with a stored value, since even an
  // empty string or map takes one byte.
  if (outcome.has_data) {
    const format::Status status = canonical_value(built.db->data_section(), built.db->data_section_size(),
                                                  outcome.data_offset, record);
    EXPECT_TRUE(status.ok()) << status.message();
  }
  uint32_t prefix = outcome.depth;
  // IPv4 answers in an IPv6 tree are counted from the root, 96 levels above the IPv4 part, so
  // depth 120 is reported as /24. The subtraction is unsigned and needs a depth of at least 96; an
  // IPv4 lookup ending higher up would wrap around.
  if (!ip.is_v6 && built.db->ip_version() == 6) prefix -= 96;
  return {record, prefix};
}

// Treats the record as a data section of its own, with the value at offset 0, so that the expected
// bytes pass through the same conversion as those read in answer().
Bytes canonical(const Bytes& record) {
  Bytes out;
  EXPECT_TRUE(canonical_value(record.data(), record.size(), 0, out).ok());
  return out;
}

TEST(DatabaseWriter, EveryTypeReadsBackInEveryRecordSizeAndIpVersion) {
  const Bytes record = every_type_record();
  for (uint16_t version : {4, 6}) {
    for (uint16_t size : {24, 28, 32}) {
      DatabaseWriter writer(WriterOptions{version, true});
      insert(writer, "10.1.0.0/16", record);
      const Built built = build(writer, size);
      // Shows that the size asked for is the one used, not the smallest that would fit.
      EXPECT_EQ(built.db->record_size(), size);
      EXPECT_EQ(answer(built, "10.1.200.3"), std::make_pair(canonical(record), 16u));
      EXPECT_TRUE(answer(built, "10.2.0.0").first.empty());
      const format::Metadata& m = built.db->metadata();
      EXPECT_EQ(m.binary_format_major_version, 2);
      EXPECT_EQ(m.build_epoch, 1234u);
      EXPECT_EQ(m.ip_version, version);
      EXPECT_EQ(m.database_type, "Test");
    }
  }
}

// Insert order decides the result: a narrow block written after a wide one cuts a hole in it, and
// a wide block written after a narrow one erases it.
TEST(DatabaseWriter, LaterInsertsCoverTheirBlock) {
  DatabaseWriter writer(WriterOptions{6, true});
  insert(writer, "10.0.0.0/8", string_record("a", "wide"));
  insert(writer, "10.1.2.0/24", string_record("a", "narrow"));
  insert(writer, "2001:db8::/32", string_record("a", "v6"));
  insert(writer, "2001:db8::/48", string_record("a", "v6 narrow"));
  insert(writer, "2001:db8::/32", string_record("a", "v6 again"));
  const Built built = build(writer);
  EXPECT_EQ(answer(built, "10.1.2.3"), std::make_pair(string_record("a", "narrow"), 24u));
  EXPECT_EQ(answer(built, "10.1.3.3"), std::make_pair(string_record("a", "wide"), 24u));
  // The second byte of 200 starts with a 1 bit and that of 10.1 with a 0, so the paths part at bit
  // 9 and the rest of the /8 there stays one /9.
  EXPECT_EQ(answer(built, "10.200.0.1"), std::make_pair(string_record("a", "wide"), 9u));
  // The /32 written last replaced what lay under it, the /48 included.
  EXPECT_EQ(answer(built, "2001:db8::1"), std::make_pair(string_record("a", "v6 again"), 32u));
}

TEST(DatabaseWriter, MergesKeepKeyOrderAndTypes) {
  Bytes base;
  {
    DataEncoder e(base);
    e.map(2);
    e.string("name");
    e.string("old");
    e.string("location");
    e.map(2);
    e.string("lat");
    e.float64(1.0);
    e.string("radius");
    // The update stores the same key as a uint32, so the merged record shows whether the type
    // follows the new value or stays with the old one.
    e.uint(DataType::kUint16, 5);
  }
  Bytes update;
  {
    DataEncoder e(update);
    e.map(2);
    e.string("location");
    e.map(1);
    e.string("radius");
    e.uint(DataType::kUint32, 7);
    e.string("extra");
    e.boolean(true);
  }
  // An updated key keeps its old position and a new key goes to the end. The modes differ only
  // inside location: a deep merge keeps lat and replaces radius, giving two entries, while a
  // top-level merge swaps the whole inner map and leaves one.
  auto expected = [](bool deep) {
    Bytes out;
    DataEncoder e(out);
    e.map(3);
    e.string("name");
    e.string("old");
    e.string("location");
    e.map(deep ? 2 : 1);
    if (deep) {
      e.string("lat");
      e.float64(1.0);
    }
    e.string("radius");
    e.uint(DataType::kUint32, 7);
    e.string("extra");
    e.boolean(true);
    return out;
  };
  for (MergeMode mode : {MergeMode::kTopLevel, MergeMode::kDeep}) {
    DatabaseWriter writer(WriterOptions{4, true});
    insert(writer, "1.0.0.0/8", base);
    insert(writer, "1.2.0.0/16", update, mode);
    insert(writer, "9.0.0.0/8", update, mode);
    const Built built = build(writer);
    EXPECT_EQ(answer(built, "1.2.3.4").first, expected(mode == MergeMode::kDeep));
    // Outside the /16 the base record must be unchanged, although both parts came from the same /8
    // insert.
    EXPECT_EQ(answer(built, "1.3.0.0").first, base);
    // Nothing was there: the record as given.
    EXPECT_EQ(answer(built, "9.9.9.9").first, update);
  }
}

// The merge overwrites k in both halves, so two different records become equal and the answer is a
// /24 instead of two /25s. This happens with joining not requested, unlike the equal neighbours of
// the next test, which were inserted separately.
TEST(DatabaseWriter, AMergeThatLeavesABlockUniformMakesItOneNetwork) {
  const Bytes a = string_record("k", "a");
  const Bytes b = string_record("k", "b");
  DatabaseWriter writer(WriterOptions{4, true});
  insert(writer, "1.0.0.0/25", a);
  insert(writer, "1.0.0.128/25", b);
  insert(writer, "1.0.0.0/24", string_record("k", "c"), MergeMode::kTopLevel);
  const Built built = build(writer);
  EXPECT_EQ(answer(built, "1.0.0.200"), std::make_pair(string_record("k", "c"), 24u));
}

TEST(DatabaseWriter, NeighboursStayAsInsertedUnlessAskedToJoin) {
  const Bytes a = string_record("k", "a");
  for (bool join : {false, true}) {
    DatabaseWriter writer(WriterOptions{4, true, join});
    insert(writer, "1.0.0.0/25", a);
    insert(writer, "1.0.0.128/26", a);
    insert(writer, "1.0.0.192/26", a);
    // A different record next door, so joining has to stop at /24.
    insert(writer, "1.0.1.0/24", string_record("k", "b"));
    const Built built = build(writer);
    EXPECT_EQ(answer(built, "1.0.0.200").second, join ? 24u : 26u);
    EXPECT_EQ(answer(built, "1.0.0.1").second, join ? 24u : 25u);
    EXPECT_EQ(answer(built, "1.0.1.1"), std::make_pair(string_record("k", "b"), 24u));
  }
}

TEST(DatabaseWriter, Ipv4AliasesLeadToTheIpv4Networks) {
  const Bytes record = string_record("a", "v4");
  const Bytes own = string_record("a", "6to4");
  for (bool aliases : {true, false}) {
    DatabaseWriter writer(WriterOptions{6, aliases});
    insert(writer, "1.2.3.0/24", record);
    const Built built = build(writer);
    for (const char* alias : {"::ffff:1.2.3.4", "2002:102:304::1"}) {
      EXPECT_EQ(answer(built, alias).first, aliases ? record : Bytes()) << alias;
    }
  }
  // A block written into stays as written.
  DatabaseWriter writer(WriterOptions{6, true});
  insert(writer, "1.2.3.0/24", record);
  insert(writer, "2002:102:300::/40", own);
  const Built built = build(writer);
  EXPECT_EQ(answer(built, "2002:102:304::1").first, own);
  EXPECT_EQ(answer(built, "::ffff:1.2.3.4").first, record);
}

// The networks a default walk of the whole database reports (with the aliases when asked).
std::vector<std::string> networks_of(const Built& built, bool report_aliases = false) {
  std::unique_ptr<format::NetworkWalk> walk;
  format::NetworkWalkOptions options;
  options.report_aliases = report_aliases;
  EXPECT_TRUE(format::NetworkWalk::start(built.db, nullptr, options, walk).ok());
  std::vector<std::string> out;
  // A failed EXPECT does not stop the function, so the loop guards itself: it is skipped when no
  // walk was made, and the cap of 200 networks ends it if done is never set.
  for (bool done = false; walk != nullptr && out.size() < 200;) {
    format::WalkItem item;
    EXPECT_TRUE(walk->next(item, done).ok());
    if (done) break;
    char text[format::kNetworkTextCapacity];
    format::format_network(item.network, text, sizeof(text));
    out.emplace_back(text);
  }
  return out;
}

TEST(DatabaseWriter, AllOfIpv4AsOneNetworkIsStillTheIpv4PartWithItsAliases) {
  const Bytes record = string_record("a", "all");
  const Bytes other = string_record("a", "other");
  for (bool as_range : {false, true}) {
    DatabaseWriter writer(WriterOptions{6, true});
    if (as_range) {
      std::vector<format::Network> blocks;
      // The full range must come back as one block, so both passes of the loop insert the same
      // network and share the expectations below.
      ASSERT_TRUE(writer.range_networks("0.0.0.0", "255.255.255.255", blocks).ok());
      ASSERT_EQ(blocks.size(), 1u);
      ASSERT_TRUE(writer.insert(blocks[0], record.data(), record.size(), MergeMode::kReplace).ok());
    } else {
      insert(writer, "0.0.0.0/0", record);
    }
    // The same record elsewhere is a network of its own, not an alias.
    insert(writer, "2001:db8::/32", record);
    const Built built = build(writer);
    EXPECT_EQ(answer(built, "1.2.3.4"), std::make_pair(record, 0u));
    EXPECT_EQ(answer(built, "::ffff:1.2.3.4"), std::make_pair(record, 96u));
    // The whole IPv4 part is a single record, so the alias ends right at 2002::/16 and the lookup
    // consumes no embedded IPv4 bits. The mapped form likewise stops at 96.
    EXPECT_EQ(answer(built, "2002:102:304::1"), std::make_pair(record, 16u));
    EXPECT_EQ(networks_of(built), (std::vector<std::string>{"0.0.0.0/0", "2001:db8::/32"}));
    EXPECT_EQ(networks_of(built, true),
              (std::vector<std::string>{"0.0.0.0/0", "::ffff:0.0.0.0/96", "2001:db8::/32", "2002::/16"}));
  }
  // Aliases over a wider network: kept, unless a network was inserted inside (or at) the block.
  struct Case {
    // Inserts run in the order listed. A null answer means the address must have no record.
    std::vector<std::pair<const char*, const Bytes*>> inserts;
    const char* mapped;
    const char* six_to_four;
    const Bytes* mapped_answer;
    const Bytes* six_to_four_answer;
  };
  const Case cases[] = {
      {{{"::/0", &other}, {"1.0.0.0/8", &record}}, "::ffff:1.1.1.1", "2002:101:101::", &record, &record},
      {{{"::/0", &other}, {"1.0.0.0/8", &record}, {"::ffff:0:0/96", &other}}, "::ffff:1.1.1.1", "2002:101:101::",
       &other, &record},
      {{{"1.0.0.0/8", &record}, {"::ffff:2.0.0.0/104", &other}}, "::ffff:1.1.1.1", "2002:101:101::", nullptr, &record},
      {{{"1.0.0.0/8", &record}, {"2002:ffff::/32", &other}}, "::ffff:1.1.1.1", "2002:101:101::", &record, nullptr},
  };
  for (const Case& c : cases) {
    DatabaseWriter writer(WriterOptions{6, true});
    for (const auto& [network, bytes] : c.inserts) insert(writer, network, *bytes);
    const Built built = build(writer);
    EXPECT_EQ(answer(built, c.mapped).first, c.mapped_answer == nullptr ? Bytes() : *c.mapped_answer)
        << c.inserts.back().first;
    EXPECT_EQ(answer(built, c.six_to_four).first, c.six_to_four_answer == nullptr ? Bytes() : *c.six_to_four_answer)
        << c.inserts.back().first;
  }
  // ::/0 alone already answers the same everywhere: no alias splits it.
  DatabaseWriter writer(WriterOptions{6, true});
  insert(writer, "::/0", other);
  const Built built = build(writer);
  // A tree node holds two records and a tree has at least one node, so ::/0 is reported as its two
  // halves.
  EXPECT_EQ(networks_of(built), (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_EQ(built.db->node_count(), 1u);
}

TEST(DatabaseWriter, AnEmptyNetworkKeepsItsPrefixLength) {
  const Bytes record = string_record("a", "v");
  DatabaseWriter writer(WriterOptions{4, true});
  insert(writer, "1.0.0.0/8", record);
  format::Network network;
  // The first block lies in unused space, the second inside the /8 that already has a record.
  for (const char* empty : {"224.0.0.0/4", "1.2.0.0/16"}) {
    ASSERT_TRUE(writer.parse_network(empty, network).ok());
    writer.insert_empty(network);
  }
  const Built built = build(writer);
  EXPECT_EQ(answer(built, "224.1.2.3"), std::make_pair(Bytes(), 4u));
  EXPECT_EQ(answer(built, "240.1.2.3"), std::make_pair(Bytes(), 4u));
  EXPECT_EQ(answer(built, "1.2.3.4"), std::make_pair(Bytes(), 16u));
  EXPECT_EQ(answer(built, "1.3.0.1"), std::make_pair(record, 16u));
}

TEST(DatabaseWriter, SharedValuesAreStoredOnce) {
  const std::string city(40, 'c');
  DatabaseWriter writer(WriterOptions{4, true});
  insert(writer, "1.0.0.0/24", string_record("city", city.c_str()));
  insert(writer, "2.0.0.0/24", string_record("city", city.c_str()));
  // Same text under another key: the record as a whole differs, so only sharing of single values
  // can keep the text from being stored twice.
  insert(writer, "3.0.0.0/24", string_record("town", city.c_str()));
  const Built built = build(writer);
  const std::string file(built.bytes.begin(), built.bytes.end());
  // The first and last occurrence coincide when the text appears once. They would also agree if it
  // were absent, which the last check of this test rules out.
  EXPECT_EQ(file.find(city), file.rfind(city));
  format::LookupOutcome first;
  format::LookupOutcome second;
  format::IpAddress ip;
  ASSERT_TRUE(format::parse_ip_address("1.0.0.1", 7, ip));
  ASSERT_TRUE(format::lookup_address(*built.db, ip, first).ok());
  ASSERT_TRUE(format::parse_ip_address("2.0.0.1", 7, ip));
  ASSERT_TRUE(format::lookup_address(*built.db, ip, second).ok());
  // Identical records share one offset, not merely their inner strings.
  EXPECT_EQ(first.data_offset, second.data_offset);
  EXPECT_EQ(answer(built, "3.0.0.1").first, string_record("town", city.c_str()));
}

TEST(DatabaseWriter, SameInsertsGiveTheSameBytesAndAutoTakesTheSmallestRecords) {
  // Each call starts from a fresh writer, so equal bytes cannot come from reused state.
  auto make = [] {
    DatabaseWriter writer(WriterOptions{6, true});
    insert(writer, "1.0.0.0/8", every_type_record());
    insert(writer, "2001:db8::/32", string_record("a", "b"));
    return build(writer).bytes;
  };
  const Bytes bytes = make();
  EXPECT_EQ(bytes, make());
  std::shared_ptr<const format::OpenDatabase> db;
  ASSERT_TRUE(format::OpenDatabase::open_bytes(bytes, db).ok());
  EXPECT_EQ(db->record_size(), 24);
}

TEST(DatabaseWriter, RefusesBadNetworksAndRanges) {
  DatabaseWriter v4(WriterOptions{4, true});
  DatabaseWriter v6(WriterOptions{6, true});
  format::Network network;
  for (const char* text : {"1.2.3.0/33", "1.2.3", "", "::/129", "1.2.3.0/24/1"}) {
    const Status status = v6.parse_network(text, network);
    ASSERT_FALSE(status.ok()) << text;
    // The error must quote the input as given, so that a user can find the offending entry.
    EXPECT_NE(status.message().find(text), std::string::npos);
  }
  EXPECT_FALSE(v4.parse_network("2001:db8::/32", network).ok());
  ASSERT_TRUE(v4.parse_network("1.2.3.4/24", network).ok());
  EXPECT_EQ(network.address.bytes[3], 0) << "bits past the prefix are cleared";
  ASSERT_TRUE(v6.parse_network("1.2.3.0/24", network).ok());
  // An IPv6 writer counts the prefix from the IPv6 root: 96 + 24.
  EXPECT_EQ(network.prefix_length, 120u);
  std::vector<format::Network> blocks;
  // A range must not run backwards, and on the next line its ends must belong to one address
  // family.
  EXPECT_FALSE(v4.range_networks("1.0.0.9", "1.0.0.1", blocks).ok());
  EXPECT_FALSE(v4.range_networks("1.0.0.1", "::1", blocks).ok());
}

TEST(DatabaseWriter, RangesSplitIntoTheFewestBlocks) {
  DatabaseWriter v4(WriterOptions{4, true});
  std::vector<format::Network> blocks;
  // Captures blocks by reference, so each call describes the range split most recently.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const format::Network& n : blocks) {
      char text[format::kNetworkTextCapacity];
      format::format_network(n, text, sizeof text);
      out.emplace_back(text);
    }
    return out;
  };
  ASSERT_TRUE(v4.range_networks("1.0.0.3", "1.0.0.16", blocks).ok());
  // Each block is the largest that starts at the current address and stays inside the range: 3 is
  // odd and stands alone, 4 to 7 and 8 to 15 are aligned, and the inclusive end 16 is left by
  // itself.
  EXPECT_EQ(texts(), (std::vector<std::string>{"1.0.0.3/32", "1.0.0.4/30", "1.0.0.8/29", "1.0.0.16/32"}));
  ASSERT_TRUE(v4.range_networks("0.0.0.0", "255.255.255.255", blocks).ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"0.0.0.0/0"}));
  DatabaseWriter v6(WriterOptions{6, true});
  ASSERT_TRUE(v6.range_networks("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", blocks).ok());
  // The vector still held the IPv4 block from the call before, so a size of 1 also shows that
  // results replace the old contents.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].prefix_length, 0u);
}

TEST(RecordBytes, RefusesWhatReadersWouldNot) {
  // The first byte of a value holds the type in its top three bits and the size in the low five;
  // type 0 means that the next byte plus 7 is the type, so 0x05 gives 12.
  const std::vector<Bytes> bad = {
      {},                           // nothing
      {0x20, 0x00},                 // a pointer
      {0x41},                       // a string cut short
      {0xE1, 0x42, 'a', 'b'},       // a map without its value
      {0xE1, 0xA1, 0x01, 0x40},     // a map key that is no string
      {0x00, 0x05},                 // type 12
      {0xA3, 1, 2, 3},              // a uint16 of three bytes
      {0x08, 0x08, 0, 0, 0, 0, 0, 0, 0, 0},  // a float of eight bytes
      {0x40, 0x40},                 // two values
  };
  for (const Bytes& record : bad) {
    EXPECT_FALSE(check_record(record.data(), record.size()).ok()) << record.size();
  }
  // Two separate temporaries supply the pointer and the size. That works because the function
  // returns the same bytes on each call and both temporaries live until the statement ends.
  EXPECT_TRUE(check_record(every_type_record().data(), every_type_record().size()).ok());
  Bytes deep;
  // Each encoder appends one array header to the same buffer, nesting one level deeper than
  // allowed.
  for (uint32_t i = 0; i < kMaxRecordDepth + 1; ++i) DataEncoder(deep).array(1);
  // An empty string fills the innermost array, so the value is complete and its depth is the only
  // ground for refusal.
  deep.push_back(0x40);
  EXPECT_FALSE(check_record(deep.data(), deep.size()).ok());
}

}  // namespace
}  // namespace ipdex::writer
