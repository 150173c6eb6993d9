/*
 * Checks how an IPv4 search tree is painted onto a square pixel grid along a Hilbert curve. Trees
 * are written by hand as pairs of node records, open turns them into an in-memory database, and
 * walk maps one address block to a PixelGrid whose per-pixel arrays and per-class totals are
 * compared with worked-out values. Classes come from the data offset when no classifier is passed,
 * else from a RecordClassifier. Input that must fail goes to walk_pixels directly, because walk
 * expects success.
 */
#include "format/pixel_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/path.h"
#include "test_database.h"
#include "text/value_classes.h"

namespace ipdex::format {
namespace {

// Data section: 0 {"a": 1}, 5 {"a": 2}, 10 {"a": 3}, 15 {"a": 1} again, 20 {"b": 1}.
const std::vector<uint8_t> kData = {0xE1, 0x41, 'a', 0xA1, 0x01, 0xE1, 0x41, 'a', 0xA1, 0x02,
                                    0xE1, 0x41, 'a', 0xA1, 0x03, 0xE1, 0x41, 'a', 0xA1, 0x01,
                                    0xE1, 0x41, 'b', 0xA1, 0x01};
// kA1 and kA1Again hold equal records at different offsets, which tells classes keyed by offset
// from classes keyed by content.
constexpr uint32_t kA1 = 0, kA2 = 5, kA3 = 10, kA1Again = 15, kB1 = 20;

// Node records: a node index below the node count, else one of these.
constexpr uint32_t kEmpty = 0xFFFFFFF0u;
// Marks an offset by setting the upper 16 bits; open resolves it once the node count is known.
// Offsets must stay below 0xFFF0, where the mark would equal kEmpty.
uint32_t data(uint32_t offset) { return 0xFFFF0000u | offset; }

// Rewrites the marks into the file's numbering: with n nodes, the value n means no data and n + 16
// + offset points into the data section behind the 16-byte separator. For the three nodes of
// small_tree, data(kA2) becomes 3 + 16 + 5 = 24.
std::shared_ptr<const OpenDatabase> open(std::vector<std::array<uint32_t, 2>> nodes,
                                         uint16_t record_size = 28) {
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  for (auto& node : nodes) {
    for (uint32_t& r : node) {
      // kEmpty has the same upper bits as a data mark, so it must be tested first; otherwise it
      // would become data offset 0xFFF0.
      if (r == kEmpty) r = n;
      else if ((r & 0xFFFF0000u) == 0xFFFF0000u) r = n + 16 + (r & 0xFFFFu);
    }
  }
  std::shared_ptr<const OpenDatabase> db;
  const Status status =
      OpenDatabase::open_bytes(testing_db::assemble(record_size, 4, nodes, kData), db);
  EXPECT_TRUE(status.ok()) << status.message();
  return db;
}

Network block(const char* text) {
  Network network;
  EXPECT_TRUE(parse_network(text, std::strlen(text), network)) << text;
  return network;
}

PixelGrid walk(const std::shared_ptr<const OpenDatabase>& db, const char* cidr, uint32_t side,
               RecordClassifier* classifier = nullptr) {
  PixelGrid grid;
  const Status status = walk_pixels(*db, block(cidr), side, classifier, grid);
  EXPECT_TRUE(status.ok()) << status.message();
  return grid;
}

// 0/2 {"a":1}; 64/3 {"a":2} beside an empty 96/3; 128/1 {"a":3}.
std::vector<std::array<uint32_t, 2>> small_tree() {
  return {{1, data(kA3)}, {data(kA1), 2}, {data(kA2), kEmpty}};
}

TEST(PixelWalk, TheCurveVisitsEveryPixelOnceStepByStepAndFillsAlignedRunsAsSquares) {
  for (const uint32_t side : {1u, 2u, 8u, 64u}) {
    std::set<std::pair<uint32_t, uint32_t>> seen;
    uint32_t px = 0, py = 0;
    for (uint64_t d = 0; d < uint64_t{side} * side; ++d) {
      uint32_t x = 0, y = 0;
      hilbert_point(side, d, x, y);
      ASSERT_LT(x, side);
      ASSERT_LT(y, side);
      EXPECT_TRUE(seen.emplace(x, y).second) << side << " " << d;
      if (d > 0) {
        // Exactly one coordinate changes by one between neighbours. The values are unsigned, so
        // the smaller is subtracted from the larger to avoid wrapping.
        EXPECT_EQ((x > px ? x - px : px - x) + (y > py ? y - py : py - y), 1u) << side << " " << d;
      }
      // Sides 1 and 2 have fewer than 16 pixels, so they hold no such run.
      if (d % 16 == 0 && side >= 4) {
        // A run of 16 starting at a multiple of 16 is one 4 x 4 square.
        uint32_t lx = x, ly = y;
        for (uint64_t e = d; e < d + 16; ++e) {
          uint32_t ex = 0, ey = 0;
          hilbert_point(side, e, ex, ey);
          EXPECT_EQ(ex / 4, lx / 4);
          EXPECT_EQ(ey / 4, ly / 4);
        }
      }
      px = x;
      py = y;
    }
    // Distinct points that all lie inside the square, side * side of them, leave no pixel
    // unvisited.
    EXPECT_EQ(seen.size(), size_t{side} * side);
  }
}

TEST(PixelWalk, FillsPixelsFromNetworksAboveAndBelowThePixelDepth) {
  for (const uint16_t record_size : {24, 28, 32}) {
    const auto db = open(small_tree(), record_size);
    const PixelGrid grid = walk(db, "0.0.0.0/0", 2);
    ASSERT_EQ(grid.classes.size(), 4u);
    // 2^32 addresses over 4 pixels leave 2^30 for each.
    EXPECT_EQ(grid.pixel_bits, 30u);
    // The curve on 2 x 2 runs (0,0) (0,1) (1,1) (1,0); rows hold (0,y) (1,y).
    EXPECT_EQ(grid.classes, (std::vector<uint32_t>{0, 2, 1, 2})) << record_size;
    EXPECT_EQ(grid.coverage, (std::vector<uint8_t>{255, 255, 128, 255}));
    EXPECT_EQ(grid.prefix, (std::vector<uint8_t>{2, 1, 3, 1}));
    EXPECT_EQ(grid.class_offsets, (std::vector<uint64_t>{kA1, kA2, kA3}));
    EXPECT_EQ(grid.class_addresses, (std::vector<double>{1u << 30, 1u << 29, 2147483648.0}));
  }
}

TEST(PixelWalk, ABlockInsideOneNetworkAndASubBlockOfTheTree) {
  const auto db = open(small_tree());
  const PixelGrid inside = walk(db, "200.0.0.0/8", 4);
  // Class numbers start afresh in each walk: {"a": 3} is class 0 here but class 2 in the walk of
  // the whole space. The prefix is that of the network holding the block, while the address total
  // counts only the 2^24 addresses inside the block.
  EXPECT_EQ(inside.classes, std::vector<uint32_t>(16, 0));
  EXPECT_EQ(inside.prefix, std::vector<uint8_t>(16, 1));
  EXPECT_EQ(inside.class_addresses, (std::vector<double>{1u << 24}));

  const PixelGrid empty = walk(db, "96.0.0.0/4", 2);
  EXPECT_EQ(empty.classes, std::vector<uint32_t>(4, kNoClass));
  EXPECT_EQ(empty.coverage, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(empty.prefix, std::vector<uint8_t>(4, kNoPrefix));
  EXPECT_TRUE(empty.class_addresses.empty());
}

// A class defined by the test: offsets to fixed classes.
class FixedClasses : public RecordClassifier {
 public:
  explicit FixedClasses(std::map<uint64_t, uint32_t> classes) : classes_(std::move(classes)) {}
  // Counts the call before the lookup. An offset outside the map makes at() throw, so a record the
  // test did not plan for fails it.
  Status classify(uint64_t offset, uint32_t& class_id) override {
    ++asked[offset];
    class_id = classes_.at(offset);
    return Status::Ok();
  }
  std::map<uint64_t, uint32_t> asked;

 private:
  std::map<uint64_t, uint32_t> classes_;
};

TEST(PixelWalk, APixelTakesTheClassWithMostAddressesAndTheFirstOnATie) {
  // 0/2 {"a":1}, 64/2 {"a":2}, 128/2 {"a":3}, 192/2 empty: one pixel of the whole space.
  const auto db = open({{1, 2}, {data(kA1), data(kA2)}, {data(kA3), kEmpty}});
  const PixelGrid tie = walk(db, "0.0.0.0/0", 1);
  // Three classes hold 2^30 addresses each, and the first one met wins. Coverage counts all of
  // them, not just the winner: 3/4 of 255 is 191.25, stored as 191.
  EXPECT_EQ(tie.classes, std::vector<uint32_t>{0});
  EXPECT_EQ(tie.coverage, std::vector<uint8_t>{191});
  EXPECT_EQ(tie.prefix, std::vector<uint8_t>{2});

  FixedClasses classes({{kA1, 0}, {kA2, 1}, {kA3, 1}});
  const PixelGrid grouped = walk(db, "0.0.0.0/0", 1, &classes);
  // With kA2 and kA3 merged, class 1 has 2^31 addresses against 2^30, so totals must be summed per
  // class and not per network.
  EXPECT_EQ(grouped.classes, std::vector<uint32_t>{1});
  EXPECT_EQ(grouped.class_addresses, (std::vector<double>{1u << 30, 2147483648.0}));
  for (const auto& [offset, times] : classes.asked) EXPECT_EQ(times, 1) << offset;
}

TEST(PixelWalk, ClassesByTheValueAtAPathAskOncePerRecordAndShareEqualTexts) {
  // 0/2 {"a":1}, 64/2 {"a":1} stored again, 128/2 {"b":1}, 192/2 {"a":2}.
  const auto db = open({{1, 2}, {data(kA1), data(kA1Again)}, {data(kB1), data(kA2)}});
  ValidatedPath path;
  path.add_key(reinterpret_cast<const uint8_t*>("a"), 1);
  ValueClasses values(*db, &path);
  const PixelGrid grid = walk(db, "0.0.0.0/0", 2, &values);
  // A class id is an index into texts. The two copies of {"a":1} share class 0, giving 2^31
  // addresses, and {"b":1} has nothing at the path, which reads as "null".
  EXPECT_EQ(values.texts(), (std::vector<std::string>{"1", "null", "2"}));
  EXPECT_EQ(grid.class_addresses, (std::vector<double>{2147483648.0, 1u << 30, 1u << 30}));

  // Without a path the whole record is the value, so {"b":1} now shows its own text.
  ValueClasses records(*db, nullptr);
  walk(db, "0.0.0.0/0", 2, &records);
  EXPECT_EQ(records.texts(), (std::vector<std::string>{"{\"a\":1}", "{\"b\":1}", "{\"a\":2}"}));
}

// The side must be a nonzero power of two within an upper limit: 3 fails the first rule and 8192
// the second. The block also needs at least one address per pixel and must be IPv4.
TEST(PixelWalk, RefusesWhatCannotBeMapped) {
  const auto db = open(small_tree());
  const struct {
    const char* block;
    uint32_t side;
    ErrorKind kind;
  } cases[] = {
      {"0.0.0.0/0", 0, ErrorKind::kInvalidInput},
      {"0.0.0.0/0", 3, ErrorKind::kInvalidInput},
      {"0.0.0.0/0", 8192, ErrorKind::kInvalidInput},
      {"10.0.0.0/30", 4, ErrorKind::kInvalidInput},  // 4 addresses, 16 pixels
      {"::/0", 2, ErrorKind::kInvalidInput},
  };
  for (const auto& c : cases) {
    PixelGrid grid;
    const Status status = walk_pixels(*db, block(c.block), c.side, nullptr, grid);
    EXPECT_FALSE(status.ok()) << c.block << " " << c.side;
    EXPECT_EQ(status.kind(), c.kind) << c.block << " " << c.side;
  }
  // One address a pixel is the finest map.
  EXPECT_EQ(walk(db, "10.0.0.0/28", 4).pixel_bits, 0u);
}

TEST(PixelWalk, FailsOnTreesThatAreNoTreesAndOnBadPointers) {
  PixelGrid grid;
  // A node that leads back to itself, above and below the pixel depth.
  const auto cycle = open({{0, data(kA1)}});
  // Zero bits lead from node 0 back to node 0, so after all 32 bits the walk is still at a node
  // and not at a record. Side 1 has its pixel depth at 0 and side 1024 at 20, so the loop is met
  // on both sides of that depth.
  for (const uint32_t side : {1u, 1024u}) {
    const Status status = walk_pixels(*cycle, block("0.0.0.0/0"), side, nullptr, grid);
    EXPECT_EQ(status.kind(), ErrorKind::kInvalidDatabase) << side;
  }
  // Two records of every node lead to the same next node: 2^32 paths through 32 nodes.
  std::vector<std::array<uint32_t, 2>> shared;
  // Node i - 1 points twice to node i, and only node 31 holds data. No path is longer than 32
  // bits, so a depth check alone would not stop this walk.
  for (uint32_t i = 1; i < 32; ++i) shared.push_back({i, i});
  shared.push_back({data(kA1), data(kA2)});
  const auto wide = open(shared);
  EXPECT_EQ(walk_pixels(*wide, block("0.0.0.0/0"), 16, nullptr, grid).kind(),
            ErrorKind::kInvalidDatabase);
  // A record pointing past the data section.
  const auto beyond = open({{data(kA1), data(200)}});
  // The data section has 25 bytes, so offset 200 lies outside it.
  EXPECT_EQ(walk_pixels(*beyond, block("0.0.0.0/0"), 2, nullptr, grid).kind(),
            ErrorKind::kInvalidDatabase);
}

}  // namespace
}  // namespace ipdex::format
