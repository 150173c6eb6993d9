// One opened and validated database: its bytes, metadata and search-tree parameters. Immutable
// once built, but for the prefix tables that busy lookups build on demand; shared between a
// reader and its cursors through std::shared_ptr (atomic count).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/prefix_table.h"
#include "format/status.h"

namespace ipdex::format {

// The bytes behind one database: a read-only shared map of a file, or an owned array.
class DatabaseSource {
 public:
  DatabaseSource(const DatabaseSource&) = delete;
  DatabaseSource& operator=(const DatabaseSource&) = delete;
  ~DatabaseSource();

  static std::unique_ptr<DatabaseSource> owned(std::vector<uint8_t> bytes);
  // Takes over a map made with mmap of `map_length` bytes; `size` is the file's logical size.
  static std::unique_ptr<DatabaseSource> mapped(void* map, size_t map_length, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_mapped() const { return map_ != nullptr; }

 private:
  DatabaseSource() = default;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;
  size_t map_length_ = 0;
  std::vector<uint8_t> owned_;
};

struct Metadata {
  uint16_t binary_format_major_version = 0;
  uint16_t binary_format_minor_version = 0;
  uint64_t build_epoch = 0;
  std::string database_type;
  // Sorted by key bytes.
  std::vector<std::pair<std::string, std::string>> description;
  uint16_t ip_version = 0;
  std::vector<std::string> languages;
  uint32_t node_count = 0;
  uint16_t record_size = 0;
};

enum class OpenMode : uint8_t { kMapped, kMemory };

class OpenDatabase {
 public:
  // Opens a file: maps it or reads it whole, then prepares it. The descriptor is always closed.
  static Status open_file(const std::string& path, OpenMode mode,
                          std::shared_ptr<const OpenDatabase>& out);
  // Prepares a database over owned bytes (the bytes are freed on failure).
  static Status open_bytes(std::vector<uint8_t> bytes, std::shared_ptr<const OpenDatabase>& out);

  const uint8_t* bytes() const { return source_->data(); }
  // True when the bytes are an owned copy in memory rather than a map of the file.
  bool owns_bytes() const { return !source_->is_mapped(); }
  size_t size() const { return source_->size(); }
  const Metadata& metadata() const { return metadata_; }

  uint32_t node_count() const { return node_count_; }
  uint16_t record_size() const { return record_size_; }
  uint32_t node_byte_size() const { return node_byte_size_; }
  uint64_t search_tree_size() const { return search_tree_size_; }
  uint64_t data_section_start() const { return data_section_start_; }
  uint64_t data_section_size() const { return data_section_size_; }
  uint64_t metadata_start() const { return metadata_start_; }
  const uint8_t* data_section() const { return bytes() + data_section_start_; }
  // A number no other database of this process has had, so that what is kept about one (by
  // the address of its bytes, say) is never taken for another mapped at the same address.
  uint64_t serial() const { return serial_; }
  uint16_t ip_version() const { return metadata_.ip_version; }
  // Where IPv4 addresses start in the tree: in an IPv6 database the value reached by following
  // left records for up to 96 bits, and the bits followed; the root and 0 in an IPv4 database.
  // Found on first use rather than at open, so that opening a mapped file reads none of its
  // tree pages.
  uint32_t ipv4_start_node() const { return ipv4_start().node; }
  uint32_t ipv4_start_depth() const { return ipv4_start().depth; }

  // The record of `node` for an address bit (0 left, 1 right). `node` must be below node_count.
  uint32_t read_record(uint32_t node, unsigned bit) const;

  // The prefix table for walks of IPv4 (from the IPv4 start node) or IPv6 addresses (from the
  // root), or null. A large tree gets one after its first few thousand walks of that family, so
  // opening stays as cheap as before and short-lived readers never pay for one.
  // Trees of this many nodes get the wide prefix table for their IPv4 walks.
  static constexpr uint32_t kWidePrefixTableMinNodes = 1u << 20;

  const PrefixTable* prefix_table(bool ipv4) const {
    const PrefixTable* table = prefix_tables_[ipv4].load(std::memory_order_acquire);
    if (table != nullptr || node_count_ < kPrefixTableMinNodes) return table;
    return count_walk(ipv4);
  }

  ~OpenDatabase();

 private:
  static constexpr uint32_t kPrefixTableMinNodes = 1u << 16;
  static constexpr uint32_t kWalksBeforePrefixTable = 4096;

  struct Ipv4Start {
    uint32_t node;
    uint32_t depth;
  };
  static constexpr uint64_t kIpv4StartKnown = uint64_t{1} << 63;

  OpenDatabase() : serial_(next_serial()) {}
  static uint64_t next_serial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  Status prepare();
  Ipv4Start ipv4_start() const {
    const uint64_t known = ipv4_start_.load(std::memory_order_acquire);
    if (known & kIpv4StartKnown) {
      return Ipv4Start{static_cast<uint32_t>(known), static_cast<uint32_t>(known >> 32) & 0xFFu};
    }
    return find_ipv4_start();
  }
  Ipv4Start find_ipv4_start() const;
  const PrefixTable* count_walk(bool ipv4) const;

  const uint64_t serial_;
  std::unique_ptr<DatabaseSource> source_;
  Metadata metadata_;
  uint64_t metadata_start_ = 0;
  uint32_t node_count_ = 0;
  uint16_t record_size_ = 0;
  uint32_t node_byte_size_ = 0;
  uint64_t search_tree_size_ = 0;
  uint64_t data_section_start_ = 0;
  uint64_t data_section_size_ = 0;
  // Known flag, depth (bits 32..39) and node, once found; threads that find it together store
  // the same value.
  mutable std::atomic<uint64_t> ipv4_start_{0};
  mutable std::atomic<const PrefixTable*> prefix_tables_[2] = {nullptr, nullptr};
  mutable std::atomic<uint32_t> walks_[2] = {0, 0};
};

inline uint32_t OpenDatabase::read_record(uint32_t node, unsigned bit) const {
  const uint8_t* p = bytes() + static_cast<size_t>(node) * node_byte_size_;
  switch (record_size_) {
    case 24:
      p += bit * 3;
      return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    case 28:
      if (bit == 0) {
        return (uint32_t{static_cast<uint8_t>(p[3] >> 4)} << 24) | (uint32_t{p[0]} << 16) |
               (uint32_t{p[1]} << 8) | p[2];
      }
      return (uint32_t{static_cast<uint8_t>(p[3] & 0x0F)} << 24) | (uint32_t{p[4]} << 16) |
             (uint32_t{p[5]} << 8) | p[6];
    default:
      p += bit * 4;
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
}

}  // namespace ipdex::format
