/*
 * Maps the part of a search tree under one network block onto a square grid, where each pixel
 * stands for an equal run of addresses along a Hilbert curve. The entry point checks the request,
 * follows the block's prefix down the tree and passes what it reaches to a walker. The walker
 * fills arrays of class, coverage and prefix length in curve order, using an explicit stack and a
 * cache from record offsets to classes, and adds up addresses per class as it goes. A last pass
 * moves the finished arrays from curve order into rows.
 */
#include "format/pixel_walk.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "format/network_walk.h"
#include "format/tree_walk.h"

namespace ipdex::format {
namespace {

// Depth 0 is the highest bit of the first byte; depth 10 is bit 5 of bytes[1], since 10 / 8 = 1
// and 7 - 10 % 8 = 5.
inline bool bit_at(const IpAddress& address, unsigned depth) {
  return ((address.bytes[depth / 8] >> (7 - depth % 8)) & 1u) != 0;
}

// Record offsets to their classes: open addressing over a power-of-two table, grown at half load.
class OffsetClasses {
 public:
  struct Slot {
    uint64_t offset;
    uint32_t class_id;
  };

  // The slot count must stay a power of two, because find() uses size - 1 as a mask.
  OffsetClasses() : slots_(1024, Slot{kEmpty, 0}) {}

  // The slot of `offset`: its class when `found`, else where to put it.
  Slot* find(uint64_t offset, bool& found) {
    size_t mask = slots_.size() - 1;
    // The shift drops the lowest bits of the product, which depend only on the lowest bits of the
    // offset and would spread poorly.
    size_t i = static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    // Ends even for an absent offset: the table is kept at most half full, so probing reaches an
    // empty slot.
    while (true) {
      Slot& slot = slots_[i];
      if (slot.offset == offset) {
        found = true;
        return &slot;
      }
      if (slot.offset == kEmpty) {
        found = false;
        return &slot;
      }
      i = (i + 1) & mask;
    }
  }

  // `slot` must come from find() for the same offset with no put() in between. Growing moves the
  // entries, so the pointer must not be used afterwards.
  void put(Slot* slot, uint64_t offset, uint32_t class_id) {
    slot->offset = offset;
    slot->class_id = class_id;
    // With 1024 slots the 513th entry triggers growth (1026 > 1024). Rehashing writes slots
    // directly, so it leaves used_ unchanged.
    if (++used_ * 2 > slots_.size()) grow();
  }


 private:
  // Marks a free slot, so this value cannot itself serve as an offset.
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
    // After the swap slots_ is the larger, empty table, so find() below probes with the new mask.
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.offset == kEmpty) continue;
      bool found = false;
      *find(slot.offset, found) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A record still to be handled. A value below the node count is a node, one equal to it means no
// data, and one above it points to data.
struct Entry {
  uint32_t value;
  uint32_t depth;
  // The address bits from the block's prefix down to min(depth, pixel depth): the curve position.
  uint64_t position;
  // Whether every address bit above depth is 0 (how the IPv4 part of an IPv6 tree is reached).
  bool zero;
};

class PixelWalker {
 public:
  PixelWalker(const OpenDatabase& database, RecordClassifier* classifier, PixelGrid& grid,
              unsigned bit_length, unsigned pixel_depth, bool v6_walk)
      : db_(database),
        classifier_(classifier),
        grid_(grid),
        bit_length_(bit_length),
        pixel_depth_(pixel_depth),
        node_count_(database.node_count()),
        skip_aliases_(v6_walk && database.ip_version() == 6 && database.ipv4_start_node() != 0 &&
                      database.ipv4_start_node() < database.node_count()),
        ipv4_start_node_(database.ipv4_start_node()),
        ipv4_start_depth_(database.ipv4_start_depth()) {
    const uint64_t pixels = uint64_t{grid.side} * grid.side;
    // In a tree every node under the block is visited once and every position above the pixel
    // depth at most once; past that the nodes are shared and the walk would not end in time.
    visits_left_ = 2 * (uint64_t{node_count_} + 2 * pixels) + 1024;
    // Handling a node pops one entry and pushes two, so a stack grows by about one entry per
    // level.
    stack_.reserve(260);
    inner_.reserve(260);
  }

  // `top` must be a node at the block's prefix with position 0. The arrays need one element per
  // pixel, already filled with the no-data values, because empty ranges are not written here.
  Status run(const Entry& top, std::vector<uint32_t>& classes, std::vector<uint8_t>& coverage,
             std::vector<uint8_t>& prefix) {
    classes_ = &classes;
    coverage_ = &coverage;
    prefix_ = &prefix;
    stack_.push_back(top);
    while (!stack_.empty()) {
      const Entry entry = stack_.back();
      stack_.pop_back();
      IPDEX_TRY(visit());
      if (is_alias(entry)) continue;
      if (entry.value < node_count_) {
        // A node at the pixel depth still has several leaves below it, so they are blended into
        // one pixel. A leaf at this depth takes the path below with a count of 1.
        if (entry.depth == pixel_depth_) {
          IPDEX_TRY(fill_pixel(entry));
          continue;
        }
        // The 0 child is pushed last and so popped first, which visits leaves in ascending address
        // order.
        stack_.push_back(child(entry, 1));
        stack_.push_back(child(entry, 0));
        continue;
      }
      if (entry.value == node_count_) continue;
      uint32_t class_id = 0;
      IPDEX_TRY(class_of(entry.value, class_id));
      // A leaf above the pixel depth covers a run of pixels. With pixel depth 16, a leaf at depth
      // 13 and position 5 has below = 3 and fills the 8 pixels from 40 to 47.
      const unsigned below = pixel_depth_ - entry.depth;
      const uint64_t first = entry.position << below;
      const uint64_t count = uint64_t{1} << below;
      std::fill_n(classes.begin() + first, count, class_id);
      std::fill_n(coverage.begin() + first, count, uint8_t{255});
      std::fill_n(prefix.begin() + first, count, static_cast<uint8_t>(entry.depth));
      add_addresses(class_id, entry.depth);
    }
    return Status::Ok();
  }

  // One leaf above or at the block's prefix holds the whole block.
  Status fill_all(uint32_t value, uint32_t depth, unsigned block_prefix,
                  std::vector<uint32_t>& classes, std::vector<uint8_t>& coverage,
                  std::vector<uint8_t>& prefix) {
    if (value <= node_count_) return Status::Ok();
    uint32_t class_id = 0;
    IPDEX_TRY(class_of(value, class_id));
    std::fill(classes.begin(), classes.end(), class_id);
    std::fill(coverage.begin(), coverage.end(), uint8_t{255});
    std::fill(prefix.begin(), prefix.end(), static_cast<uint8_t>(depth));
    // Counts the block's addresses, not the leaf's: a /16 block inside a /8 leaf adds 65536 for
    // IPv4, while its pixels record prefix 8.
    add_addresses(class_id, block_prefix);
    return Status::Ok();
  }

 private:
  Status visit() {
    if (visits_left_ == 0) return invalid_structure();
    --visits_left_;
    return Status::Ok();
  }

  // Other branches of an IPv6 tree may lead to the IPv4 subtree as well. Only the all-zero path at
  // the start depth is kept, so IPv4 data is not counted again under its aliases.
  bool is_alias(const Entry& entry) const {
    return skip_aliases_ && entry.value == ipv4_start_node_ &&
           !(entry.zero && entry.depth == ipv4_start_depth_);
  }

  Entry child(const Entry& entry, unsigned bit) const {
    Entry out;
    out.value = db_.read_record(entry.value, bit);
    out.depth = entry.depth + 1;
    // Below the pixel depth the position stays fixed, so it keeps naming the pixel.
    out.position = entry.depth < pixel_depth_ ? (entry.position << 1) | bit : entry.position;
    out.zero = entry.zero && bit == 0;
    return out;
  }

  // Uses doubles because an IPv6 count can reach 2^128. An IPv4 leaf at depth 24 adds 256. The
  // class must have come from class_of(), which sizes the array.
  void add_addresses(uint32_t class_id, uint32_t depth) {
    grid_.class_addresses[class_id] += std::ldexp(1.0, static_cast<int>(bit_length_ - depth));
  }

  // Caches by data offset, so the classifier is asked once for each distinct record however many
  // leaves share it.
  Status class_of(uint32_t value, uint32_t& class_id) {
    uint64_t offset = 0;
    IPDEX_TRY(data_pointer_offset(db_, value, offset));
    bool found = false;
    OffsetClasses::Slot* slot = offsets_.find(offset, found);
    if (found) {
      class_id = slot->class_id;
      return Status::Ok();
    }
    if (classifier_ != nullptr) {
      IPDEX_TRY(classifier_->classify(offset, class_id));
    } else {
      // Without a classifier each distinct offset becomes its own class, numbered from 0 in the
      // order met.
      class_id = static_cast<uint32_t>(grid_.class_offsets.size());
    }
    // kNoClass marks pixels without data, so it cannot also be a class number.
    if (class_id == kNoClass) return Status(ErrorKind::kInvalidInput, "too many map classes");
    // The three arrays grow together because later code indexes them by class without a check. A
    // class already present keeps its earlier offset.
    if (class_id >= grid_.class_offsets.size()) {
      grid_.class_offsets.resize(size_t{class_id} + 1, offset);
      grid_.class_addresses.resize(size_t{class_id} + 1, 0.0);
      pixel_share_.resize(size_t{class_id} + 1, 0.0);
    }
    offsets_.put(slot, offset, class_id);
    return Status::Ok();
  }

  // A pixel whose addresses lie under one node: the weight of each class among its leaves.
  Status fill_pixel(const Entry& top) {
    inner_.clear();
    inner_.push_back(top);
    touched_.clear();
    double assigned = 0;
    uint32_t shortest = kNoPrefix;
    while (!inner_.empty()) {
      const Entry entry = inner_.back();
      inner_.pop_back();
      // run() has already charged the top entry to the visit budget.
      if (entry.depth != top.depth) IPDEX_TRY(visit());
      if (is_alias(entry)) continue;
      if (entry.value < node_count_) {
        // A node at this depth would need more bits than an address has.
        if (entry.depth >= bit_length_) return invalid_structure();
        inner_.push_back(child(entry, 1));
        inner_.push_back(child(entry, 0));
        continue;
      }
      if (entry.value == node_count_) continue;
      uint32_t class_id = 0;
      IPDEX_TRY(class_of(entry.value, class_id));
      // In units of the pixel's own addresses, so that deep leaves of IPv6 stay representable.
      const double weight = std::ldexp(1.0, -static_cast<int>(entry.depth - pixel_depth_));
      // Weights are positive, so a zero share means the class is new to this pixel and is listed
      // once.
      if (pixel_share_[class_id] == 0) touched_.push_back(class_id);
      pixel_share_[class_id] += weight;
      assigned += weight;
      shortest = std::min(shortest, entry.depth);
      add_addresses(class_id, entry.depth);
    }
    const uint64_t at = top.position;
    uint32_t best = kNoClass;
    double best_share = 0;
    for (const uint32_t class_id : touched_) {
      // The strict comparison gives a tie to the class met first, the one with the lower address.
      if (pixel_share_[class_id] > best_share) {
        best = class_id;
        best_share = pixel_share_[class_id];
      }
      pixel_share_[class_id] = 0;
    }
    (*classes_)[at] = best;
    (*prefix_)[at] = static_cast<uint8_t>(shortest);
    // Partial coverage is clamped to 1..254, so a nearly empty pixel never reads as 0 nor a nearly
    // full one as 255. A share of 0.001 rounds to 0 and becomes 1.
    if (assigned >= 1.0) {
      (*coverage_)[at] = 255;
    } else if (assigned > 0) {
      (*coverage_)[at] = static_cast<uint8_t>(std::clamp(std::lround(assigned * 255), 1l, 254l));
    }
    return Status::Ok();
  }

  const OpenDatabase& db_;
  RecordClassifier* classifier_;
  PixelGrid& grid_;
  const unsigned bit_length_;
  const unsigned pixel_depth_;
  const uint32_t node_count_;
  // Set only when an IPv6 block is walked in an IPv6 database whose IPv4 start is a node other
  // than the root.
  const bool skip_aliases_;
  const uint32_t ipv4_start_node_;
  const uint32_t ipv4_start_depth_;
  uint64_t visits_left_ = 0;
  std::vector<Entry> stack_;
  std::vector<Entry> inner_;
  std::vector<uint32_t> touched_;
  // Indexed by class and all zero between pixels; fill_pixel() clears just the entries it touched.
  std::vector<double> pixel_share_;
  OffsetClasses offsets_;
  std::vector<uint32_t>* classes_ = nullptr;
  std::vector<uint8_t>* coverage_ = nullptr;
  std::vector<uint8_t>* prefix_ = nullptr;
};

}  // namespace

// Reads the curve position two bits at a time from the lowest pair, placing ever larger quadrants.
// With side 4 and d = 7, the first step gives (1, 0) and the second adds 2 to y, giving (1, 2).
void hilbert_point(uint32_t side, uint64_t d, uint32_t& x, uint32_t& y) {
  uint32_t px = 0;
  uint32_t py = 0;
  uint64_t t = d;
  for (uint32_t s = 1; s < side; s *= 2) {
    const uint32_t rx = static_cast<uint32_t>((t / 2) & 1u);
    const uint32_t ry = static_cast<uint32_t>((t ^ rx) & 1u);
    // Turns the part built so far, so that the curve's ends meet across neighbouring quadrants.
    if (ry == 0) {
      if (rx == 1) {
        px = s - 1 - px;
        py = s - 1 - py;
      }
      std::swap(px, py);
    }
    px += s * rx;
    py += s * ry;
    t /= 4;
  }
  x = px;
  y = py;
}

Status walk_pixels(const OpenDatabase& database, const Network& block, uint32_t side,
                   RecordClassifier* classifier, PixelGrid& out) {
  if (side == 0 || side > kMaxPixelSide || (side & (side - 1)) != 0) {
    return Status(ErrorKind::kInvalidInput, "the map size must be a power of two up to 4096");
  }
  const bool database_v6 = database.ip_version() == 6;
  if (block.address.is_v6 && !database_v6) {
    return Status(ErrorKind::kInvalidInput, "cannot map an IPv6 block of an IPv4-only database");
  }
  const unsigned bit_length = block.address.is_v6 ? 128 : 32;
  if (block.prefix_length > bit_length) {
    return Status(ErrorKind::kInvalidNetwork, "prefix length exceeds the address length");
  }
  unsigned grid_bits = 0;
  while ((uint32_t{1} << (grid_bits / 2)) < side) grid_bits += 2;
  // Each doubling of the side takes two address bits. A /8 block with side 256 has 16 grid bits
  // and pixel depth 24, so an IPv4 pixel holds 256 addresses.
  const unsigned pixel_depth = block.prefix_length + grid_bits;
  if (pixel_depth > bit_length) {
    return Status(ErrorKind::kInvalidInput, "the block has fewer addresses than the map has pixels");
  }

  PixelGrid grid;
  grid.side = side;
  grid.pixel_bits = bit_length - pixel_depth;
  const size_t pixels = size_t{side} * side;
  std::vector<uint32_t> classes(pixels, kNoClass);
  std::vector<uint8_t> coverage(pixels, 0);
  std::vector<uint8_t> prefix(pixels, kNoPrefix);

  PixelWalker walker(database, classifier, grid, bit_length, pixel_depth, block.address.is_v6);
  const uint32_t node_count = database.node_count();
  if (!block.address.is_v6 && database_v6 && database.ipv4_start_node() >= node_count) {
    // The IPv4 part is one value above the IPv4 depth.
    IPDEX_TRY(walker.fill_all(database.ipv4_start_node(), 0, block.prefix_length, classes,
                              coverage, prefix));
  } else {
    // For an IPv4 block, depth counts from the IPv4 start node, not from the root of an IPv6 tree.
    uint32_t value = block.address.is_v6 ? 0 : database.ipv4_start_node();
    uint32_t depth = 0;
    bool zero = true;
    while (depth < block.prefix_length && value < node_count) {
      const bool bit = bit_at(block.address, depth);
      value = database.read_record(value, bit ? 1 : 0);
      zero = zero && !bit;
      ++depth;
    }
    // The descent may stop early at a leaf or empty record above the prefix; `depth` then tells
    // how long that network's prefix is.
    if (value >= node_count) {
      IPDEX_TRY(walker.fill_all(value, depth, block.prefix_length, classes, coverage, prefix));
    } else {
      IPDEX_TRY(walker.run(Entry{value, depth, 0, zero}, classes, coverage, prefix));
    }
  }

  // From curve order to rows.
  grid.classes.assign(pixels, kNoClass);
  grid.coverage.assign(pixels, 0);
  grid.prefix.assign(pixels, kNoPrefix);
  for (uint64_t d = 0; d < pixels; ++d) {
    uint32_t x = 0;
    uint32_t y = 0;
    hilbert_point(side, d, x, y);
    // Rows are stored one after another: with side 4, the point (1, 2) lands at index 9.
    const size_t at = size_t{y} * side + x;
    grid.classes[at] = classes[d];
    grid.coverage[at] = coverage[d];
    grid.prefix[at] = prefix[d];
  }
  // Assigned only here, so a failed call leaves `out` as it was.
  out = std::move(grid);
  return Status::Ok();
}

}  // namespace ipdex::format
