/*
 * Turns network text and address ranges into blocks of the tree, and puts records into those
 * blocks. Text and ranges go through place_address first, so IPv4 and IPv6 input share one bit
 * axis in an IPv6 database. An insert interns its record and hands the trie an entry for it, and
 * each insert, empty ones included, ends in note_inserted, whose flags decide later whether write
 * may turn a block into an IPv4 alias.
 */
#include "writer/database_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "writer/record_bytes.h"

namespace ipdex::writer {
namespace {

__extension__ typedef unsigned __int128 Bits128;

// Host layers show these as "invalid network: " and the message.
Status invalid(std::string_view text, const char* why) {
  return Status(format::ErrorKind::kInvalidNetwork, std::string(text) + why);
}

// The address as the tree sees it: IPv4 in an IPv6 database sits under ::/96.
bool place_address(format::IpAddress& address, uint16_t ip_version) {
  if (ip_version == 4) return !address.is_v6;
  if (!address.is_v6) {
    uint8_t v4[4];
    std::memcpy(v4, address.bytes, 4);
    std::memset(address.bytes, 0, 16);
    std::memcpy(address.bytes + 12, v4, 4);
    address.is_v6 = true;
  }
  return true;
}

Bits128 to_bits(const format::IpAddress& address, uint32_t width) {
  Bits128 value = 0;
  for (uint32_t i = 0; i < width / 8; ++i) value = (value << 8) | address.bytes[i];
  return value;
}

void from_bits(Bits128 value, uint32_t width, format::IpAddress& out) {
  std::memset(out.bytes, 0, 16);
  for (uint32_t i = width / 8; i-- > 0;) {
    out.bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

// Any version but 4 gets a 128-bit tree; its depth is also the address width used below.
DatabaseWriter::DatabaseWriter(const WriterOptions& options)
    : options_(options), trie_(options.ip_version == 4 ? 32 : 128) {}

Status DatabaseWriter::parse_network(std::string_view text, format::Network& out) const {
  // Readers take "/+8" and "/08" for /8; a file of networks should say what it means.
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // A lone "/0" passes; later characters and the upper bound are left to the format parser.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits.size() > 1)) {
      return invalid(text, "");
    }
  }
  if (!format::parse_network(text.data(), text.size(), out)) return invalid(text, "");
  // Must be read before place_address, which sets is_v6 on IPv4 addresses it moves.
  const bool v4_text = !out.address.is_v6;
  if (!place_address(out.address, options_.ip_version)) {
    return invalid(text, " is IPv6, in an IPv4 database");
  }
  if (v4_text && options_.ip_version == 6) out.prefix_length += 96;
  // Clear the bits past the prefix.
  for (uint32_t bit = out.prefix_length; bit < trie_.depth(); ++bit) {
    out.address.bytes[bit >> 3] &= static_cast<uint8_t>(~(0x80u >> (bit & 7)));
  }
  return Status();
}

Status DatabaseWriter::range_networks(std::string_view first, std::string_view last,
                                      std::vector<format::Network>& out) const {
  // Nothing is appended until both ends are checked, so a failure leaves the list empty.
  out.clear();
  format::IpAddress from;
  format::IpAddress to;
  if (!format::parse_ip_address(first.data(), first.size(), from)) return invalid(first, " is no address");
  if (!format::parse_ip_address(last.data(), last.size(), to)) return invalid(last, " is no address");
  if (!place_address(from, options_.ip_version)) return invalid(first, " is IPv6, in an IPv4 database");
  if (!place_address(to, options_.ip_version)) return invalid(last, " is IPv6, in an IPv4 database");
  const uint32_t width = trie_.depth();
  Bits128 low = to_bits(from, width);
  const Bits128 high = to_bits(to, width);
  if (low > high) {
    return Status(format::ErrorKind::kInvalidNetwork,
                  std::string(first) + " to " + std::string(last) + ": the range ends before it starts");
  }
  while (true) {
    // The largest block that starts at `low` and ends at or before `high`.
    uint32_t size_bits = 0;
    while (size_bits < width) {
      // Shifting a 128-bit value by 128 is undefined, so the full-width mask is spelled out.
      const Bits128 mask = size_bits + 1 == 128 ? ~Bits128{0} : (Bits128{1} << (size_bits + 1)) - 1;
      // The block must be aligned at `low` and fit; comparing the distance avoids overflow in low
      // + mask.
      if ((low & mask) != 0 || high - low < mask) break;
      ++size_bits;
    }
    format::Network network;
    network.address.is_v6 = width == 128;
    network.prefix_length = width - size_bits;
    from_bits(low, width, network.address);
    out.push_back(network);
    const Bits128 last_of_block = size_bits == 128 ? ~Bits128{0} : low + ((Bits128{1} << size_bits) - 1);
    // Leaves before the increment, which would wrap to zero after the highest IPv6 address.
    if (last_of_block >= high) break;
    low = last_of_block + 1;
  }
  return Status();
}

void DatabaseWriter::note_inserted(const format::Network& network) {
  if (options_.ip_version != 6) return;
  // Both blocks end on a byte boundary.
  const auto inside = [&](const uint8_t* block, uint32_t prefix) {
    // Wider networks don't count: 2002:102::/32 takes the 6to4 block, 2000::/3 does not.
    return network.prefix_length >= prefix &&
           std::memcmp(network.address.bytes, block, prefix / 8) == 0;
  };
  if (inside(kMappedBlock, kMappedPrefix)) mapped_taken_ = true;
  if (inside(kSixToFourBlock, kSixToFourPrefix)) six_to_four_taken_ = true;
}

void DatabaseWriter::insert_empty(const format::Network& network) {
  trie_.assign(network.address.bytes, network.prefix_length, NetworkTrie::kEmpty);
  note_inserted(network);
}

Status DatabaseWriter::insert(const format::Network& network, const uint8_t* record, size_t size,
                              MergeMode mode) {
  IPDEX_TRY(check_record(record, size));
  // Ids must stay below the bit that marks an entry as a record.
  if (records_.count() > NetworkTrie::kMaxRecordId) {
    return Status(format::ErrorKind::kInvalidInput, "too many distinct records");
  }
  const uint8_t* bits = network.address.bytes;
  const uint32_t prefix = network.prefix_length;
  const uint32_t entry = NetworkTrie::record_entry(records_.intern(record, size));
  if (mode == MergeMode::kReplace) {
    trie_.assign(bits, prefix, entry);
    note_inserted(network);
    return Status();
  }
  // Entries come distinct and ascending, so the mapping built from them is already sorted as remap
  // requires, and each old record is merged once however many networks share it.
  trie_.covered(bits, prefix, covered_);
  mapping_.clear();
  for (uint32_t old : covered_) {
    if (old == NetworkTrie::kEmpty) {
      mapping_.emplace_back(old, entry);
      continue;
    }
    merged_.clear();
    merge_records(records_.data(NetworkTrie::record_id(old)), record, mode, merged_);
    // A merge can grow past what readers accept; then the insert fails as a whole.
    IPDEX_TRY(check_record(merged_.data(), merged_.size()));
    mapping_.emplace_back(old, NetworkTrie::record_entry(records_.intern(merged_.data(), merged_.size())));
  }
  // The tree is first touched here, after every merged record has passed its check.
  trie_.remap(bits, prefix, mapping_);
  note_inserted(network);
  return Status();
}

}  // namespace ipdex::writer
