// The address-space map: a square grid of pixels over one block, filled from the search tree. The
// block's addresses run along a Hilbert curve through the grid, each pixel holding the same number
// of consecutive addresses, so that neighbouring addresses stay neighbours and every CIDR block
// inside is one square or a rectangle of two. The walk visits each tree node under the block once
// and each pixel once: its work is bounded by the size of the tree and of the grid, whatever the
// number of addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/status.h"

namespace ipdex::format {

// Sorts records into classes (the value at a path, say). Asked once per distinct record offset;
// the classes are numbered from 0 by the classifier, densely.
class RecordClassifier {
 public:
  virtual ~RecordClassifier() = default;
  virtual Status classify(uint64_t data_offset, uint32_t& class_id) = 0;
};

inline constexpr uint32_t kNoClass = 0xFFFFFFFFu;
inline constexpr uint8_t kNoPrefix = 0xFF;
inline constexpr uint32_t kMaxPixelSide = 4096;

struct PixelGrid {
  uint32_t side = 0;
  // Address bits of one pixel (the block's addresses per pixel are 2 to this power).
  uint32_t pixel_bits = 0;
  // Per pixel, row by row from the top left: the class holding most of the pixel's addresses
  // (the first such one in address order on a tie), or kNoClass where no address has a record.
  std::vector<uint32_t> classes;
  // Per pixel: the share of its addresses that have a record, 0 for none, 255 for all, between
  // them 1 to 254.
  std::vector<uint8_t> coverage;
  // Per pixel: the prefix length of the largest network with a record in it, or kNoPrefix.
  std::vector<uint8_t> prefix;
  // Per class: its addresses within the block, and the offset of its first record met.
  std::vector<double> class_addresses;
  std::vector<uint64_t> class_offsets;
};

// The curve's point for position `d` on a grid of `side` (a power of two) a side.
void hilbert_point(uint32_t side, uint64_t d, uint32_t& x, uint32_t& y);

// Fills `out` for `block` (of the database's family; IPv4 in an IPv6 database is its IPv4 part)
// at `side` pixels a side, a power of two up to kMaxPixelSide with at least one address per
// pixel. Without a classifier every distinct record is its own class, numbered in address order.
// The subtrees of an IPv6 database that lead back to its IPv4 part (such as ::ffff:0:0/96) are
// left out, as the network walk leaves them out: they count as addresses without a record.
Status walk_pixels(const OpenDatabase& database, const Network& block, uint32_t side,
                   RecordClassifier* classifier, PixelGrid& out);

}  // namespace ipdex::format
