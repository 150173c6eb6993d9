#include "format/network_walk.h"

#include <utility>

#include "format/decoder.h"
#include "format/tree_walk.h"

namespace ipdex::format {
namespace {

// Bit `depth` counted from the most significant bit of a `bit_length`-bit value.
inline bool get_bit(uint64_t high, uint64_t low, unsigned bit_length, unsigned depth) {
  // `depth` must be below `bit_length`, or the unsigned index wraps. In 128 bits, depth 0 is the
  // top bit of `high` and depth 96 is bit 31 of `low`; in 32 bits, depth 0 is bit 31 of `low`.
  const unsigned index = bit_length - 1 - depth;
  return index >= 64 ? ((high >> (index - 64)) & 1u) != 0 : ((low >> index) & 1u) != 0;
}

inline void set_bit(uint64_t& high, uint64_t& low, unsigned bit_length, unsigned depth) {
  const unsigned index = bit_length - 1 - depth;
  if (index >= 64) {
    high |= uint64_t{1} << (index - 64);
  } else {
    low |= uint64_t{1} << index;
  }
}

// Clears every bit from `depth` on.
inline void mask_to(uint64_t& high, uint64_t& low, unsigned bit_length, unsigned depth) {
  const unsigned keep_from = bit_length - depth;  // lowest index kept
  if (keep_from >= 128) {
    high = 0;
    low = 0;
  } else if (keep_from >= 64) {
    low = 0;
    high &= ~uint64_t{0} << (keep_from - 64);
  } else if (keep_from > 0) {
    low &= ~uint64_t{0} << keep_from;
  }
}

// Exclusive bound for `low` when `high` is 0: the range :: to ::255.255.255.255.
constexpr uint64_t kBelowIpv4Space = uint64_t{1} << 32;

// The blocks writers alias to the IPv4 part (::ffff:0:0/96 and 2002::/16), as walk entries.
bool is_alias_block(uint64_t high, uint64_t low, uint32_t depth) {
  return (depth == 96 && high == 0 && low == 0x0000FFFF00000000ULL) ||
         (depth == 16 && high == 0x2002000000000000ULL && low == 0);
}

}  // namespace

NetworkWalk::NetworkWalk(std::shared_ptr<const OpenDatabase> database,
                         const NetworkWalkOptions& options)
    : database_(std::move(database)),
      options_(options),
      node_count_(database_->node_count()),
      ipv4_start_node_(database_->ipv4_start_node()),
      ipv4_start_depth_(database_->ipv4_start_depth()),
      ipv4_part_usable_(database_->ip_version() == 6 &&
                        database_->ipv4_start_node() < database_->node_count()),
      ipv4_one_record_(database_->ip_version() == 6 && database_->ipv4_start_depth() == 96 &&
                       database_->ipv4_start_node() > database_->node_count()),
      drops_left_(2 * uint64_t{database_->node_count()} * (options.report_aliases ? 16 : 1) + 256) {
  // One pending right sibling per level plus the entry on top; reserving it keeps next() from
  // allocating.
  stack_.reserve(130);
}

Status NetworkWalk::start(std::shared_ptr<const OpenDatabase> database, const Network* block,
                          const NetworkWalkOptions& options, std::unique_ptr<NetworkWalk>& out) {
  const bool database_v6 = database->ip_version() == 6;
  Network whole;
  whole.address.is_v6 = database_v6;
  whole.prefix_length = 0;
  const Network& net = block != nullptr ? *block : whole;
  if (net.address.is_v6 && !database_v6) {
    return Status(ErrorKind::kInvalidInput, "cannot iterate IPv6 network in IPv4-only database");
  }
  const unsigned bit_length = net.address.is_v6 ? 128 : 32;
  if (net.prefix_length > bit_length) {
    return Status(ErrorKind::kInvalidNetwork, "prefix length exceeds the address length");
  }

  std::unique_ptr<NetworkWalk> walk(new NetworkWalk(std::move(database), options));
  const OpenDatabase& db = *walk->database_;

  if (!net.address.is_v6 && database_v6 && !walk->ipv4_part_usable_) {
    // The IPv4 space is covered by one value above the IPv4 depth: that value is the walk.
    walk->stack_.push_back(Entry{0, 0, walk->ipv4_start_node_, walk->ipv4_start_depth_, true});
    out = std::move(walk);
    return Status::Ok();
  }

  uint64_t high = 0;
  uint64_t low = 0;
  const uint8_t* b = net.address.bytes;
  if (net.address.is_v6) {
    for (int i = 0; i < 8; ++i) high = (high << 8) | b[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | b[i];
  } else {
    for (int i = 0; i < 4; ++i) low = (low << 8) | b[i];
  }

  uint32_t value = net.address.is_v6 ? 0 : walk->ipv4_start_node_;
  uint32_t depth = 0;
  while (depth < net.prefix_length && value < walk->node_count_) {
    value = db.read_record(value, get_bit(high, low, bit_length, depth) ? 1 : 0);
    ++depth;
  }
  // When the tree ends above the prefix, the network reported is the larger one it reached.
  walk->block_inside_leaf_ = depth < net.prefix_length;
  mask_to(high, low, bit_length, depth);
  walk->stack_.push_back(Entry{high, low, value, depth, net.address.is_v6});
  out = std::move(walk);
  return Status::Ok();
}

Status invalid_structure() {
  return Status(ErrorKind::kInvalidDatabase,
                "search tree appears to have a cycle or invalid structure (traversal exceeded the "
                "address bit length)");
}

bool NetworkWalk::drop() {
  if (drops_left_ == 0) {
    // Nothing more of such a tree can be trusted: end the walk rather than fail on every page.
    stack_.clear();
    return false;
  }
  --drops_left_;
  return true;
}

Status NetworkWalk::next(WalkItem& out, bool& done) {
  done = false;
  while (!stack_.empty()) {
    const Entry entry = stack_.back();
    stack_.pop_back();
    const unsigned bit_length = entry.is_v6 ? 128 : 32;
    const bool in_ipv4_space = entry.high == 0 && entry.low < kBelowIpv4Space;

    // Aliases are subtrees that lead back to the IPv4 subtree's node. When the IPv4 part is a
    // single record instead, only the alias blocks themselves holding that record are aliases;
    // another network with the same record is kept, and so is an alias block that holds the
    // block asked for (as a subtree alias reports the networks of the subtree below it).
    if (entry.is_v6 && !options_.report_aliases && !block_inside_leaf_ && ipv4_start_node_ != 0 &&
        entry.value == ipv4_start_node_ && !in_ipv4_space &&
        (ipv4_start_node_ < node_count_ ||
         (ipv4_one_record_ && is_alias_block(entry.high, entry.low, entry.depth)))) {
      if (!drop()) return invalid_structure();
      continue;
    }

    if (entry.value < node_count_) {
      if (entry.depth >= bit_length) return invalid_structure();
      Entry right = entry;
      set_bit(right.high, right.low, bit_length, entry.depth);
      right.value = database_->read_record(entry.value, 1);
      right.depth = entry.depth + 1;
      Entry left = entry;
      left.value = database_->read_record(entry.value, 0);
      left.depth = entry.depth + 1;
      stack_.push_back(right);
      stack_.push_back(left);
      continue;
    }

    if (entry.value == node_count_) {
      if (!options_.report_unassigned) {
        if (!drop()) return invalid_structure();
        continue;
      }
      fill_item(entry, false, 0, out);
      return Status::Ok();
    }

    uint64_t offset = 0;
    IPDEX_TRY(data_pointer_offset(*database_, entry.value, offset));
    if (options_.skip_empty_records) {
      DataSectionDecoder decoder(database_->data_section(), database_->data_section_size(), offset);
      Header header;
      size_t resume = 0;
      uint32_t pointers = 0;
      IPDEX_TRY(decoder.read_header_following(header, resume, pointers));
      const bool container = header.type == static_cast<uint32_t>(DataType::kMap) ||
                             header.type == static_cast<uint32_t>(DataType::kArray);
      if (container && header.size == 0) {
        if (!drop()) return invalid_structure();
        continue;
      }
    }
    fill_item(entry, true, offset, out);
    return Status::Ok();
  }
  done = true;
  return Status::Ok();
}

void NetworkWalk::fill_item(const Entry& entry, bool has_record, uint64_t data_offset,
                            WalkItem& out) const {
  WalkItem item;
  item.has_record = has_record;
  item.data_offset = data_offset;
  IpAddress& address = item.network.address;
  const bool in_ipv4_space = entry.high == 0 && entry.low < kBelowIpv4Space;
  // The IPv4 part as one record at ::/96 is the IPv4 network 0.0.0.0/0.
  const bool ipv4_form = in_ipv4_space && (ipv4_part_usable_ || ipv4_one_record_) &&
                         entry.depth >= ipv4_start_depth_;
  if (!entry.is_v6 || ipv4_form) {
    address.is_v6 = false;
    const uint32_t v4 = static_cast<uint32_t>(entry.low);
    for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<uint8_t>(v4 >> (24 - 8 * i));
    item.network.prefix_length = entry.is_v6 ? entry.depth - ipv4_start_depth_ : entry.depth;
  } else {
    address.is_v6 = true;
    for (int i = 0; i < 8; ++i) address.bytes[i] = static_cast<uint8_t>(entry.high >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) {
      address.bytes[8 + i] = static_cast<uint8_t>(entry.low >> (56 - 8 * i));
    }
    item.network.prefix_length = entry.depth;
  }
  out = item;
}

}  // namespace ipdex::format
