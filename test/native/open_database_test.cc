/*
 * Encodes databases byte by byte, opens them from memory and from real files, and checks the
 * metadata, layout, record values, errors and release of resources. Meta holds the metadata map as
 * an editable list, standard_meta() fills in a valid one, and database() joins tree, separator,
 * data, marker and metadata in file order, so a test can spoil one part of an otherwise valid
 * file. The OpenFile tests write such bytes to a temporary directory and compare open descriptors
 * and mappings around each open.
 */
#include "format/open_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "format/metadata.h"

namespace ipdex::format {
namespace {

// A few lines of encoder for the metadata values these tests need.
struct Enc {
  // The encoded bytes so far. The methods append here and return *this, so a chain of calls reads
  // in the order of the bytes.
  std::vector<uint8_t> b;

  // Writes the control byte: type in the top three bits, size in the low five. Types above 7 leave
  // the type bits zero and put type - 7 in a second byte, so an array (11) of 3 is 03 04.
  Enc& ctrl(uint32_t type, uint32_t size) {
    const uint8_t low = static_cast<uint8_t>(size < 29 ? size : size < 285 ? 29 : 30);
    if (type <= 7) {
      b.push_back(static_cast<uint8_t>(type << 5 | low));
    } else {
      b.push_back(low);
      b.push_back(static_cast<uint8_t>(type - 7));
    }
    // Sizes up to 28 fit in the control byte, 29 to 284 take one more byte and larger ones two,
    // after any type byte. An array of 65536 becomes 1E 04 FE E3, as 65536 - 285 is 0xFEE3. The
    // two-byte form ends at 65820.
    if (low == 29) b.push_back(static_cast<uint8_t>(size - 29));
    if (low == 30) {
      b.push_back(static_cast<uint8_t>((size - 285) >> 8));
      b.push_back(static_cast<uint8_t>(size - 285));
    }
    return *this;
  }
  // Writes the value big-endian in exactly width bytes and keeps leading zeros, so u16(3) is A2 00
  // 03.
  Enc& uint(uint32_t type, uint64_t v, uint32_t width) {
    ctrl(type, width);
    for (uint32_t i = width; i > 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
    return *this;
  }
  // The size counts bytes, and the content is not checked, which lets a test store text that is
  // not UTF-8.
  Enc& str(const std::string& s) {
    ctrl(2, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // For bytes the other methods do not produce, such as pointers; nothing is checked.
  Enc& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Enc& append(const Enc& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
};

// The type number is fixed per helper, so a test can store a fitting value under the wrong type,
// as with a node count written as u16.
Enc u16(uint16_t v) { return Enc().uint(5, v, 2); }
Enc u32(uint32_t v) { return Enc().uint(6, v, 4); }
Enc u64(uint64_t v) { return Enc().uint(9, v, 8); }
Enc str(const std::string& s) { return Enc().str(s); }

// The metadata map as an ordered list of entries, so that tests can drop, repeat or change them.
struct Meta {
  // The order here is the order in the file, and a key may occur more than once.
  std::vector<std::pair<std::string, Enc>> fields;

  // Replaces the first entry with this key in place, so the order and the number of entries stay
  // as they were; an absent key is appended.
  Meta& set(const std::string& key, Enc value) {
    for (auto& field : fields) {
      if (field.first == key) {
        field.second = std::move(value);
        return *this;
      }
    }
    return add(key, std::move(value));
  }
  // Does not look for an existing entry, which is how a test makes a duplicate key.
  Meta& add(const std::string& key, Enc value) {
    fields.emplace_back(key, std::move(value));
    return *this;
  }
  Meta& drop(const std::string& key) {
    std::erase_if(fields, [&](const auto& f) { return f.first == key; });
    return *this;
  }
  // The map's size is taken from the list at this point, so it stays right after add() and drop().
  Enc encode() const {
    Enc e;
    e.ctrl(7, static_cast<uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) e.str(key).append(value);
    return e;
  }
};

// node_count and record_size have to describe the tree given to database(). Nothing here compares
// them, and some cases make them differ on purpose.
Meta standard_meta(uint32_t node_count, uint16_t record_size = 24, uint16_t ip_version = 4) {
  Meta m;
  m.set("binary_format_major_version", u16(2));
  m.set("binary_format_minor_version", u16(0));
  m.set("build_epoch", u64(1700000000));
  m.set("database_type", str("Test-DB"));
  m.set("description", Enc().ctrl(7, 1).str("en").str("A test"));
  m.set("ip_version", u16(ip_version));
  m.set("languages", Enc().ctrl(11, 1).str("en"));
  m.set("node_count", u32(node_count));
  m.set("record_size", u16(record_size));
  return m;
}

// These 14 bytes stand directly before the metadata; the offsets expected below count them.
const std::vector<uint8_t> kMarker = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                      'i',  'n',  'd',  '.', 'c', 'o', 'm'};

// Packs each pair as left and right record, big-endian, in 6, 7 or 8 bytes. A size other than 24
// or 28 is written as 32 bits, so a metadata-only size such as 30 needs a tree built with another
// size.
std::vector<uint8_t> tree(uint16_t record_size,
                          const std::vector<std::pair<uint32_t, uint32_t>>& nodes) {
  std::vector<uint8_t> out;
  for (auto [l, r] : nodes) {
    auto put = [&](uint32_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    if (record_size == 24) {
      put(l, 3);
      put(r, 3);
    } else if (record_size == 28) {
      put(l & 0xFFFFFF, 3);
      // The middle byte carries the top four bits of both records, left one first: 0x0ABCDEF1 and
      // 0x0FEDCBA9 become BC DE F1 AF ED CB A9.
      out.push_back(static_cast<uint8_t>(((l >> 24) & 0xF) << 4 | ((r >> 24) & 0xF)));
      put(r & 0xFFFFFF, 3);
    } else {
      put(l, 4);
      put(r, 4);
    }
  }
  return out;
}

// Nodes whose records all mean "no data".
std::vector<uint8_t> empty_tree(uint32_t nodes, uint16_t record_size = 24) {
  // A record equal to the node count stands for no data, so with 3 nodes each record is 3.
  return tree(record_size, std::vector<std::pair<uint32_t, uint32_t>>(nodes, {nodes, nodes}));
}

std::vector<uint8_t> database(const std::vector<uint8_t>& tree_bytes, const Meta& meta,
                              const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> out = tree_bytes;
  // The 16 zero bytes separate the tree from the data section. Tree bytes beyond what the metadata
  // claims are not an error here; they simply fall behind the tree's stated end.
  out.insert(out.end(), 16, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  const Enc m = meta.encode();
  out.insert(out.end(), m.b.begin(), m.b.end());
  return out;
}

// Takes 18 bytes of tree, 16 of separator and 14 of marker, so the metadata starts at offset 48.
// Tests that patch single bytes rely on this layout.
std::vector<uint8_t> valid_database() { return database(empty_tree(3), standard_meta(3)); }

// Takes the bytes by value because open_bytes() consumes them; a caller can pass a named vector
// and still use it afterwards.
Status open(std::vector<uint8_t> bytes, std::shared_ptr<const OpenDatabase>& db) {
  return OpenDatabase::open_bytes(std::move(bytes), db);
}

std::string message_of(const Status& status) { return status.ok() ? "ok" : status.message(); }

const char kGzipText[] =
    "Looks like you are passing in a file in gzip format, please use mmdb database instead.";

// --- Opening from bytes ---------------------------------------------------------------------

TEST(OpenBytes, ReadsMetadataAndLayout) {
  Meta meta = standard_meta(3, 28, 6);
  // Stored out of order and with a repeated key; held ordered by key bytes, the later value kept.
  meta.set("description", Enc()
                              .ctrl(7, 4)
                              .str("zh-CN")
                              .str("Chinese")
                              .str("en")
                              .str("earlier")
                              .str("de")
                              .str("German")
                              .str("en")
                              .str("English"));
  meta.set("languages", Enc().ctrl(11, 3).str("zh-CN").str("en").str("de"));
  // Unknown keys are skipped, whatever their shape, and may come before known ones.
  meta.fields.insert(
      meta.fields.begin(),
      std::make_pair(std::string("extra"),
                     Enc().ctrl(7, 1).str("nested").ctrl(11, 2).append(u16(1)).append(u64(5))));
  meta.add("another", Enc().raw({0x20, 0x00}));  // a pointer, never followed when skipped
  const std::vector<uint8_t> data = {0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> bytes = database(empty_tree(3, 28), meta, data);

  std::shared_ptr<const OpenDatabase> db;
  ASSERT_TRUE(open(bytes, db).ok());
  const Metadata& m = db->metadata();
  EXPECT_EQ(m.binary_format_major_version, 2);
  EXPECT_EQ(m.binary_format_minor_version, 0);
  EXPECT_EQ(m.build_epoch, 1700000000u);
  EXPECT_EQ(m.database_type, "Test-DB");
  const std::vector<std::pair<std::string, std::string>> description = {
      {"de", "German"}, {"en", "English"}, {"zh-CN", "Chinese"}};
  EXPECT_EQ(m.description, description);
  // Languages are a list, so unlike the description they keep their stored order.
  EXPECT_EQ(m.languages, (std::vector<std::string>{"zh-CN", "en", "de"}));
  EXPECT_EQ(m.ip_version, 6);
  EXPECT_EQ(m.node_count, 3u);
  EXPECT_EQ(m.record_size, 28);

  // Two 28-bit records take 7 bytes, three nodes 21, and the separator moves the data to 37. Three
  // data bytes and the 14-byte marker then put the metadata at 54.
  EXPECT_EQ(db->node_byte_size(), 7u);
  EXPECT_EQ(db->search_tree_size(), 21u);
  EXPECT_EQ(db->data_section_start(), 37u);
  EXPECT_EQ(db->data_section_size(), 3u);
  EXPECT_EQ(db->metadata_start(), 37u + 3 + 14);
  EXPECT_EQ(db->data_section()[0], 0xAA);
  EXPECT_EQ(db->size(), bytes.size());
}

TEST(OpenBytes, MetadataReachedThroughPointers) {
  // Two values are 2-byte pointers to data placed after the map; offsets are relative to the
  // metadata section. The map's length does not depend on the targets, so measure it first.
  auto pointer = [](uint32_t target) { return Enc().raw({0x20, static_cast<uint8_t>(target)}); };
  Meta meta = standard_meta(3).set("database_type", pointer(0)).set("languages", pointer(0));
  const uint32_t after = static_cast<uint32_t>(meta.encode().b.size());
  // The string "Typed" takes one control byte and five letters, so the array behind it starts 6
  // bytes later. Both pointers keep their length of two bytes, so the measured position still
  // holds.
  meta.set("database_type", pointer(after)).set("languages", pointer(after + 6));
  std::vector<uint8_t> bytes = database(empty_tree(3), meta);
  const Enc tail = Enc().str("Typed").ctrl(11, 2).str("xx").str("yy");
  bytes.insert(bytes.end(), tail.b.begin(), tail.b.end());

  std::shared_ptr<const OpenDatabase> db;
  Status status = open(bytes, db);
  ASSERT_TRUE(status.ok()) << message_of(status);
  EXPECT_EQ(db->metadata().database_type, "Typed");
  EXPECT_EQ(db->metadata().languages, (std::vector<std::string>{"xx", "yy"}));
  EXPECT_EQ(db->metadata().record_size, 24);  // fields after the pointers still read in place
}

TEST(OpenBytes, Failures) {
  std::vector<uint8_t> gzip_prefixed = valid_database();
  // Everything after these two bytes is still a valid database, so this case shows that the gzip
  // signature is tested before anything else can succeed.
  gzip_prefixed[0] = 0x1F;
  gzip_prefixed[1] = 0x8B;
  std::vector<uint8_t> no_marker = valid_database();
  no_marker[3 * 6 + 16 + 13] = 'n';  // "MaxMind.con"
  // Tree, separator and marker with no metadata behind them; not_a_map extends it with a string
  // where the map should be.
  std::vector<uint8_t> marker_only = empty_tree(3);
  marker_only.insert(marker_only.end(), 16, 0);
  marker_only.insert(marker_only.end(), kMarker.begin(), kMarker.end());
  std::vector<uint8_t> short_marker(kMarker.begin(), kMarker.end() - 1);
  std::vector<uint8_t> not_a_map = marker_only;
  not_a_map.insert(not_a_map.end(), {0x41, 'x'});

  // For the tree bounds: three nodes put the marker at 18 + 16 = 34, while four would need 24 + 16
  // = 40. The largest node count guards the arithmetic, since 0xFFFFFFFF * 8 + 16 would wrap to 8
  // in 32 bits and seem to fit. The array of 65536 has no elements behind its header, so the limit
  // must be hit before the end of the buffer is noticed.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    std::string message;  // empty: any text of the kind
  } cases[] = {
      {"empty", {}, ErrorKind::kInvalidDatabase, ""},
      {"one byte", {0x1F}, ErrorKind::kInvalidDatabase, ""},
      {"gzip", {0x1F, 0x8B, 0x08, 0x00}, ErrorKind::kIo, kGzipText},
      {"gzip signature on a database", gzip_prefixed, ErrorKind::kIo, kGzipText},
      {"no marker", no_marker, ErrorKind::kInvalidDatabase, ""},
      {"marker cut short", short_marker, ErrorKind::kInvalidDatabase, ""},
      {"nothing after the marker", marker_only, ErrorKind::kInvalidDatabase,
       "unexpected end of buffer"},
      {"metadata not a map", not_a_map, ErrorKind::kDecoding, "expected map, got type 2"},
      {"major version 3",
       database(empty_tree(3), standard_meta(3).set("binary_format_major_version", u16(3))),
       ErrorKind::kInvalidDatabase, ""},
      {"ip version 5", database(empty_tree(3), standard_meta(3).set("ip_version", u16(5))),
       ErrorKind::kInvalidDatabase, ""},
      {"node count 0", database(empty_tree(3), standard_meta(0)), ErrorKind::kInvalidDatabase, ""},
      {"build epoch 2^63",
       database(empty_tree(3), standard_meta(3).set("build_epoch", u64(uint64_t{1} << 63))),
       ErrorKind::kInvalidDatabase, ""},
      {"record size 30", database(empty_tree(3), standard_meta(3, 30)), ErrorKind::kInvalidDatabase,
       ""},
      {"tree one node past the marker", database(empty_tree(3), standard_meta(4)),
       ErrorKind::kInvalidDatabase, ""},
      {"tree far past the marker", database(empty_tree(3), standard_meta(0xFFFFFFFF, 32)),
       ErrorKind::kInvalidDatabase, ""},
      {"duplicate key", database(empty_tree(3), standard_meta(3).add("ip_version", u16(4))),
       ErrorKind::kDecoding, "duplicate field `ip_version`"},
      {"missing key", database(empty_tree(3), standard_meta(3).drop("languages")),
       ErrorKind::kDecoding, "missing field `languages`"},
      {"node count as u16", database(empty_tree(3), standard_meta(3).set("node_count", u16(3))),
       ErrorKind::kDecoding, "expected u32, got type 5"},
      {"language not a string",
       database(empty_tree(3), standard_meta(3).set("languages", Enc().ctrl(11, 1).append(u16(1)))),
       ErrorKind::kDecoding, "expected string, got type 5"},
      {"description value not UTF-8",
       database(empty_tree(3),
                standard_meta(3).set("description", Enc().ctrl(7, 1).str("en").str("\xFF"))),
       ErrorKind::kInvalidDatabase, "invalid UTF-8 in string"},
      {"limits apply to skipped keys",
       database(empty_tree(3), standard_meta(3).add("huge", Enc().ctrl(11, 65536))),
       ErrorKind::kLimitExceeded, "exceeded maximum number of data structure values"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const OpenDatabase> db;
    Status status = open(c.bytes, db);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), c.kind) << status.message();
    if (!c.message.empty()) {
      EXPECT_EQ(status.message(), c.message);
    }
    // A failed open must leave the caller's pointer null.
    EXPECT_EQ(db, nullptr);
  }
}

TEST(OpenBytes, AcceptedBoundaries) {
  // The near side of the limits in Failures. With three nodes and no data the separator ends
  // exactly at the marker, offset 34. With a node count of 1 the tree ends at 6, and the bytes
  // from 22 to 34 count as data.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"build epoch 2^63 - 1",
       database(empty_tree(3), standard_meta(3).set("build_epoch", u64(INT64_MAX)))},
      {"data section of zero bytes", database(empty_tree(3), standard_meta(3))},
      {"tree smaller than the bytes before the marker", database(empty_tree(3), standard_meta(1))},
      {"record size 32, IPv6", database(empty_tree(3, 32), standard_meta(3, 32, 6))},
      {"empty description and languages",
       database(empty_tree(3), standard_meta(3)
                                   .set("description", Enc().ctrl(7, 0))
                                   .set("languages", Enc().ctrl(11, 0)))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const OpenDatabase> db;
    Status status = open(c.bytes, db);
    EXPECT_TRUE(status.ok()) << message_of(status);
  }
}

TEST(OpenBytes, LastMarkerWins) {
  // An earlier marker with good metadata, buried in what becomes the data section.
  std::vector<uint8_t> first = database(empty_tree(3), standard_meta(3));
  const Enc bad = standard_meta(3, 30).encode();
  std::vector<uint8_t> bad_last = first;
  bad_last.insert(bad_last.end(), kMarker.begin(), kMarker.end());
  bad_last.insert(bad_last.end(), bad.b.begin(), bad.b.end());
  std::shared_ptr<const OpenDatabase> db;
  // A bad last metadata section makes the open fail; there is no falling back to the earlier
  // marker, whose metadata is good.
  EXPECT_EQ(open(bad_last, db).kind(), ErrorKind::kInvalidDatabase);

  // And the other way round: the last one is good and its values are the ones kept.
  std::vector<uint8_t> good_last = database(empty_tree(3), standard_meta(3, 30));
  // The whole first database, with its own marker and metadata, turns into tree and data of the
  // second one.
  const size_t earlier_end = good_last.size();
  // Its metadata holds stray marker bytes (AB CD EF, then no text): the search must pass them.
  const Enc good = standard_meta(2)
                       .set("database_type", str("Last"))
                       .set("build_epoch", u64(0x00ABCDEFABCDEFAB))
                       .encode();
  good_last.insert(good_last.end(), kMarker.begin(), kMarker.end());
  good_last.insert(good_last.end(), good.b.begin(), good.b.end());
  ASSERT_TRUE(open(good_last, db).ok());
  EXPECT_EQ(db->metadata().database_type, "Last");
  EXPECT_EQ(db->metadata().build_epoch, 0x00ABCDEFABCDEFABu);
  EXPECT_EQ(db->node_count(), 2u);
  EXPECT_EQ(db->metadata_start(), earlier_end + kMarker.size());
  // The new metadata claims two nodes of 6 bytes, so the data section starts at 28 and reaches up
  // to the last marker.
  EXPECT_EQ(db->data_section_size(), earlier_end - (2 * 6 + 16));
}

TEST(OpenBytes, RecordLayoutPerRecordSize) {
  // The bytes within a record differ, so swapped bytes or swapped sides would show. Many values
  // lie far past the two nodes, and opening has to accept them.
  const std::vector<std::pair<uint32_t, uint32_t>> nodes = {{0x00ABCDEF, 0x00123456},
                                                            {0x00000001, 0x00FFFFFF}};
  // The top four bits are set here so that the shared middle byte is tested for both sides.
  const std::vector<std::pair<uint32_t, uint32_t>> nodes28 = {{0x0ABCDEF1, 0x0FEDCBA9},
                                                              {0x00000001, 0x0F000000}};
  const std::vector<std::pair<uint32_t, uint32_t>> nodes32 = {{0xDEADBEEF, 0x01234567},
                                                              {0x80000000, 0xFFFFFFFF}};
  for (uint16_t size : {24, 28, 32}) {
    SCOPED_TRACE(size);
    const auto& expect = size == 24 ? nodes : size == 28 ? nodes28 : nodes32;
    std::shared_ptr<const OpenDatabase> db;
    ASSERT_TRUE(open(database(tree(size, expect), standard_meta(2, size)), db).ok());
    // Two records of size bits make size * 2 / 8 bytes, that is 6, 7 or 8.
    EXPECT_EQ(db->node_byte_size(), size / 4u);
    for (uint32_t n = 0; n < 2; ++n) {
      EXPECT_EQ(db->read_record(n, 0), expect[n].first);
      EXPECT_EQ(db->read_record(n, 1), expect[n].second);
    }
  }
}

TEST(OpenBytes, Ipv4StartNode) {
  std::vector<std::pair<uint32_t, uint32_t>> chain100;
  // Node i leads left to i + 1, and 100 equals the node count, so the left path is longer than the
  // 96 steps that reach the IPv4 part.
  for (uint32_t i = 0; i < 100; ++i) chain100.emplace_back(i + 1, 100);
  // The start is found by following left records from node 0 until a value is no node or 96 steps
  // are done. In the second case the path is 0, 1, 2, 3, where 3 is the node count, so it stops at
  // depth 3. An IPv4 database gives 0 and 0 whatever its left path holds.
  struct Case {
    const char* name;
    uint16_t ip_version;
    uint16_t record_size;
    std::vector<std::pair<uint32_t, uint32_t>> nodes;
    uint32_t start;
    uint32_t depth;
  } cases[] = {
      {"IPv4 database", 4, 24, {{1, 2}, {2, 2}}, 0, 0},
      {"chain ending in no data", 6, 24, {{1, 3}, {2, 3}, {3, 3}}, 3, 3},
      {"data record on the first step", 6, 28, {{1 + 16, 1}}, 17, 1},
      {"self loop stops after 96 steps", 6, 32, {{0, 1}}, 0, 96},
      {"longer chain stops at node 96", 6, 24, chain100, 96, 96},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t count = static_cast<uint32_t>(c.nodes.size());
    std::shared_ptr<const OpenDatabase> db;
    Status status = open(
        database(tree(c.record_size, c.nodes), standard_meta(count, c.record_size, c.ip_version)),
        db);
    ASSERT_TRUE(status.ok()) << message_of(status);
    EXPECT_EQ(db->ipv4_start_node(), c.start);
    EXPECT_EQ(db->ipv4_start_depth(), c.depth);
  }
}

TEST(OpenBytes, ReadMetadataStandsAlone) {
  std::vector<uint8_t> bytes = valid_database();
  Metadata m;
  size_t start = 0;
  ASSERT_TRUE(read_metadata(bytes.data(), bytes.size(), m, start).ok());
  // The start returned is the first byte after the marker: 18 + 16 + 14 = 48.
  EXPECT_EQ(start, 3u * 6 + 16 + 14);
  EXPECT_EQ(m.node_count, 3u);
  // No value checks here: those belong to opening.
  std::vector<uint8_t> odd = database(empty_tree(3), standard_meta(3, 30));
  EXPECT_TRUE(read_metadata(odd.data(), odd.size(), m, start).ok());
  EXPECT_FALSE(check_metadata(m).ok());
}

// --- Opening files ------------------------------------------------------------------------------

class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ipdex_open_XXXXXX";
    // mkdtemp() replaces the X characters in the string itself, so the name is copied to dir_ only
    // after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir() removes only an empty directory, so each file a test makes has to be listed in
    // created_.
    for (const auto& path : created_) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before the path is returned and no descriptor of it is left to disturb the
    // counts.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    created_.push_back(path);
    return path;
  }

  // Counts the entries of /proc/self/fd except "." and "..". The descriptor used for the listing
  // is included each time, so only comparing two counts makes sense.
  static size_t open_descriptors() {
    size_t count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(d)) count += entry->d_name[0] != '.';
    ::closedir(d);
    return count;
  }

  // A mapping outlives the descriptor it was made from, so counting descriptors does not reveal
  // it; the kernel's list of mappings names the file.
  static bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(path) != std::string::npos;
  }

  std::string dir_;
  std::vector<std::string> created_;
};

TEST_F(OpenFile, BothModesOpenAndReleaseTheFile) {
  const std::string path = write("good.mmdb", valid_database());
  for (OpenMode mode : {OpenMode::kMapped, OpenMode::kMemory}) {
    SCOPED_TRACE(mode == OpenMode::kMapped ? "mapped" : "memory");
    const size_t fds = open_descriptors();
    std::shared_ptr<const OpenDatabase> db;
    Status status = OpenDatabase::open_file(path, mode, db);
    ASSERT_TRUE(status.ok()) << message_of(status);
    EXPECT_EQ(db->metadata().database_type, "Test-DB");
    EXPECT_EQ(db->size(), valid_database().size());
    // The descriptor must be closed by the time the open returns, in mapped mode too, as a mapping
    // does not need it.
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(mapped(path), mode == OpenMode::kMapped);
    // This is the only reference, so the reset destroys the database and must remove the mapping.
    db.reset();
    EXPECT_FALSE(mapped(path));
  }
}

TEST_F(OpenFile, FailuresLeaveNothingOpenOrMapped) {
  const std::string missing = dir_ + "/missing.mmdb";
  const std::string gzip = write("gz.mmdb", {0x1F, 0x8B, 0x08, 0x00, 0x00});
  const std::string empty = write("empty.mmdb", {});
  const std::string one = write("one.mmdb", {0x1F});
  const std::string bad = write("bad.mmdb", database(empty_tree(3), standard_meta(3, 30)));
  // The expected text is built from strerror(), so it follows the wording of the C library.
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";

  // The length of 8 keeps the part behind the NUL byte, which a plain C string would lose. An
  // empty file has to give the same kind of error in both modes, although mmap() itself refuses a
  // length of 0. A single 0x1F is too short for the gzip signature and counts as an invalid
  // database.
  struct Case {
    std::string path;
    OpenMode mode;
    ErrorKind kind;
    std::string message;  // empty: any text of the kind
  } cases[] = {
      {missing, OpenMode::kMapped, ErrorKind::kIo, enoent},
      {missing, OpenMode::kMemory, ErrorKind::kIo, enoent},
      {std::string("bad\0name", 8), OpenMode::kMapped, ErrorKind::kIo,
       "file name contained an unexpected NUL byte"},
      {std::string("bad\0name", 8), OpenMode::kMemory, ErrorKind::kIo,
       "file name contained an unexpected NUL byte"},
      {gzip, OpenMode::kMapped, ErrorKind::kIo, kGzipText},
      {gzip, OpenMode::kMemory, ErrorKind::kIo, kGzipText},
      {empty, OpenMode::kMapped, ErrorKind::kInvalidDatabase, ""},
      {empty, OpenMode::kMemory, ErrorKind::kInvalidDatabase, ""},
      {one, OpenMode::kMapped, ErrorKind::kInvalidDatabase, ""},
      {one, OpenMode::kMemory, ErrorKind::kInvalidDatabase, ""},
      {bad, OpenMode::kMapped, ErrorKind::kInvalidDatabase, ""},
      {bad, OpenMode::kMemory, ErrorKind::kInvalidDatabase, ""},
      // A directory opens read-only but cannot be mapped, nor read.
      {dir_, OpenMode::kMapped, ErrorKind::kMemoryMap,
       std::string(std::strerror(ENODEV)) + " (os error " + std::to_string(ENODEV) + ")"},
      {dir_, OpenMode::kMemory, ErrorKind::kIo,
       std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + (c.mode == OpenMode::kMapped ? " mapped" : " memory"));
    // Counted anew for each case, so a descriptor leaked by one failure is reported under that
    // case's trace.
    const size_t fds = open_descriptors();
    std::shared_ptr<const OpenDatabase> db;
    Status status = OpenDatabase::open_file(c.path, c.mode, db);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), c.kind) << status.message();
    if (!c.message.empty()) {
      EXPECT_EQ(status.message(), c.message);
    }
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_FALSE(mapped(c.path));
  }
}

TEST_F(OpenFile, LargeSparseFile) {
  // A 60 MB data section left as a hole: the marker search must not read through it.
  const std::string path = dir_ + "/large.mmdb";
  // Listed before the file exists, so that TearDown() removes it even when an assertion below ends
  // the test early.
  created_.push_back(path);
  const std::vector<uint8_t> head = [] {
    std::vector<uint8_t> t = empty_tree(1);
    t.insert(t.end(), 16, 0);
    return t;
  }();
  // The shift gives 60 * 1048576 = 62914560 bytes.
  const size_t hole = 60u << 20;
  std::vector<uint8_t> tail = kMarker;
  const Enc meta = standard_meta(1).encode();
  tail.insert(tail.end(), meta.b.begin(), meta.b.end());
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Writing past the end leaves the gap unallocated; it reads as zeros and no page of it is
    // touched. That is what lets the residency check below tell whether opening read through it.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }

  std::shared_ptr<const OpenDatabase> db;
  ASSERT_TRUE(OpenDatabase::open_file(path, OpenMode::kMapped, db).ok());
  // The data section runs from the end of the separator to the marker, which is exactly the hole.
  EXPECT_EQ(db->data_section_size(), hole);

  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up, because mincore() fills one byte for each page, a partly used last one included.
  const size_t pages = (db->size() + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  // mincore() needs an address on a page boundary, so this relies on bytes() being the start of
  // the mapping. The cast only satisfies its signature; the database is not written to.
  ASSERT_EQ(::mincore(const_cast<uint8_t*>(db->bytes()), db->size(), resident.data()), 0);
  size_t middle = 0;
  // Bit 0 tells whether a page is in memory. The first and last pages are left out because the
  // tree and the metadata were written there.
  for (size_t i = 1; i + 1 < pages; ++i) middle += resident[i] & 1;
  EXPECT_LE(middle, 1u);                 // at most the page that holds the marker's start
  EXPECT_TRUE(resident[pages - 1] & 1);  // the probe can see a touched page

  // Read into memory, the same file gives the same layout.
  std::shared_ptr<const OpenDatabase> copy;
  ASSERT_TRUE(OpenDatabase::open_file(path, OpenMode::kMemory, copy).ok());
  EXPECT_EQ(copy->size(), db->size());
  EXPECT_EQ(copy->metadata_start(), db->metadata_start());
}

}  // namespace
}  // namespace ipdex::format
