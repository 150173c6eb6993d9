/*
 * Walks the networks of a database's tree and gathers their counts, the addresses they cover and a
 * schema of key paths into one summary. OffsetSet lets only the first network at each data offset
 * go on to decoding, so a record shared by many networks is visited once. visit_value recurses
 * through such a record and reports each path with its type to SchemaCollector, whose
 * next_record() has to run before each record for the per-path record counts to be right.
 */
#include "format/database_summary.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "format/decoder.h"
#include "format/network_walk.h"
#include "format/tree_walk.h"

namespace ipdex::format {
namespace {

// The data offsets seen so far, in open addressing; offsets are below 2^32 since tree records
// are at most 32 bits wide.
class OffsetSet {
 public:
  // True when `offset` was not in the set yet.
  bool insert(uint32_t offset) {
    // Keeps the table at most half full, so the probe below meets an empty slot and ends. With 512
    // offsets in 1024 slots, the next call doubles the table first. An unused set also grows here,
    // before the mask is taken from its size.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(offset) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = offset;
        ++used_;
        return true;
      }
      if (slots_[i] == offset) return false;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static size_t hash(uint32_t value) { return (uint64_t{value} * 0x9E3779B97F4A7C15ull) >> 20; }

  // The size stays a power of two, which the mask in insert() needs. Refilling through insert()
  // cannot grow again, as the doubled table starts at most a quarter full.
  void grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, kEmpty);
    used_ = 0;
    for (uint32_t offset : old) {
      if (offset != kEmpty) insert(offset);
    }
  }

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct PathEntry {
  KeyPathSummary summary;
  // The serial number of the last record counted, so a record counts once per path.
  uint64_t last_record = UINT64_MAX;
};

class SchemaCollector {
 public:
  // Counts the current record at most once per path: if `subdivisions[].iso_code` occurs in three
  // elements of one record, the first raises `records` and the others find last_record equal to
  // record_. With the table full, paths already kept are still updated and only a new one is
  // dropped.
  void note(const std::string& path, uint32_t type) {
    auto found = paths_.find(std::string_view(path));
    if (found == paths_.end()) {
      if (paths_.size() >= kMaxSchemaPaths) {
        complete_ = false;
        return;
      }
      found = paths_.emplace(path, PathEntry{}).first;
    }
    PathEntry& entry = found->second;
    entry.summary.types |= uint32_t{1} << type;
    if (entry.last_record != record_) {
      entry.last_record = record_;
      ++entry.summary.records;
    }
  }

  void next_record() { ++record_; }
  void leave_out() { complete_ = false; }

  void finish(DatabaseSummary& out) {
    out.schema.reserve(paths_.size());
    for (auto& [path, entry] : paths_) out.schema.emplace_back(path, entry.summary);
    // The hash map yields its entries in no fixed order.
    std::sort(out.schema.begin(), out.schema.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.schema_complete = complete_;
  }

 private:
  std::unordered_map<std::string, PathEntry, PathHash, std::equal_to<>> paths_;
  uint64_t record_ = 0;
  bool complete_ = true;
};

constexpr uint32_t kMapType = static_cast<uint32_t>(DataType::kMap);
constexpr uint32_t kArrayType = static_cast<uint32_t>(DataType::kArray);

// Notes the value at the decoder's position under `path` and everything inside it. Depth is
// bounded by the decoder, which fails past its limit before this recursion gets deep.
Status visit_value(DataSectionDecoder& decoder, std::string& path, SchemaCollector& schema) {
  Header header;
  size_t resume = 0;
  uint32_t pointers = 0;
  IPDEX_TRY(decoder.read_header_following(header, resume, pointers));
  const size_t base = path.size();
  if (header.type == kMapType) {
    schema.note(path, kMapType);
    IPDEX_TRY(decoder.enter_container(header));
    for (uint32_t i = 0; i < header.size; ++i) {
      const uint8_t* key = nullptr;
      uint32_t length = 0;
      IPDEX_TRY(decoder.read_key_fast(key, length));
      // The separator is counted even at the root, where none is written: below `city`, the key
      // `names` needs 4 + 1 + 5 = 10 bytes. A value left out must still be skipped, or the next
      // key would be read from it.
      if (base + 1 + length > kMaxPathBytes) {
        schema.leave_out();
        IPDEX_TRY(decoder.skip_value_fast());
        continue;
      }
      if (base != 0) path.push_back('.');
      path.append(reinterpret_cast<const char*>(key), length);
      IPDEX_TRY(visit_value(decoder, path, schema));
      path.resize(base);
    }
    IPDEX_TRY(decoder.leave_container());
  } else if (header.type == kArrayType) {
    schema.note(path, kArrayType);
    IPDEX_TRY(decoder.enter_container(header));
    // One `[]` serves all elements, since visit_value hands the path back at the length it
    // received. An empty array notes its own path but no element path.
    const bool kept = base + 2 <= kMaxPathBytes;
    if (kept) path.append("[]");
    for (uint32_t i = 0; i < header.size; ++i) {
      if (kept) {
        IPDEX_TRY(visit_value(decoder, path, schema));
      } else {
        schema.leave_out();
        IPDEX_TRY(decoder.skip_value_fast());
      }
    }
    path.resize(base);
    IPDEX_TRY(decoder.leave_container());
  } else {
    Scalar scalar;
    IPDEX_TRY(decoder.read_scalar(header, scalar));
    schema.note(path, static_cast<uint32_t>(scalar.type));
  }
  // Only after the target has been read does decoding return to the bytes behind the first
  // pointer, where the next sibling starts.
  if (pointers != 0) {
    decoder.leave_pointers(pointers);
    decoder.seek(resume);
  }
  return Status::Ok();
}

}  // namespace

Status summarize_database(const std::shared_ptr<const OpenDatabase>& database,
                          DatabaseSummary& out) {
  DatabaseSummary summary;
  summary.search_tree_bytes = database->search_tree_size();
  summary.data_section_bytes = database->data_section_size();
  summary.metadata_bytes = database->size() - database->metadata_start();

  std::unique_ptr<NetworkWalk> walk;
  IPDEX_TRY(NetworkWalk::start(database, nullptr, NetworkWalkOptions{}, walk));
  OffsetSet seen;
  SchemaCollector schema;
  std::string path;
  // Each node of a tree is reached once, so it has at most two leaves per node; nodes shared
  // within a hostile tree would make the paths through it, and the walk, exponentially long.
  const uint64_t most_networks = 2 * uint64_t{database->node_count()} + 256;
  for (;;) {
    WalkItem item;
    bool done = false;
    IPDEX_TRY(walk->next(item, done));
    if (done) break;
    if (++summary.networks > most_networks) return invalid_structure();
    const uint32_t prefix = item.network.prefix_length;
    // Networks without a record are counted here and in `networks`, but not in the addresses
    // below.
    ++(item.network.address.is_v6 ? summary.ipv6_prefix_lengths : summary.ipv4_prefix_lengths)[prefix];
    if (!item.has_record) continue;
    // An IPv4 /24 adds 2^(32 - 24) = 256 addresses. This comes before the duplicate test because
    // networks sharing a record still cover separate addresses.
    if (item.network.address.is_v6) {
      summary.ipv6_addresses.add_power_of_two(128 - prefix);
    } else {
      summary.ipv4_addresses.add_power_of_two(32 - prefix);
    }
    if (!seen.insert(static_cast<uint32_t>(item.data_offset))) continue;
    ++summary.records;
    schema.next_record();
    DataSectionDecoder decoder(database->data_section(), database->data_section_size(),
                               static_cast<size_t>(item.data_offset));
    path.clear();
    IPDEX_TRY(visit_value(decoder, path, schema));
  }
  schema.finish(summary);
  // Assigned only at the end, so a failed walk or record leaves the caller's summary as it was.
  out = std::move(summary);
  return Status::Ok();
}

// Pointers have no name here; visit_value notes the type they lead to instead.
const char* data_type_name(uint32_t type) {
  switch (static_cast<DataType>(type)) {
    case DataType::kString:
      return "utf8_string";
    case DataType::kDouble:
      return "double";
    case DataType::kBytes:
      return "bytes";
    case DataType::kUint16:
      return "uint16";
    case DataType::kUint32:
      return "uint32";
    case DataType::kMap:
      return "map";
    case DataType::kInt32:
      return "int32";
    case DataType::kUint64:
      return "uint64";
    case DataType::kUint128:
      return "uint128";
    case DataType::kArray:
      return "array";
    case DataType::kBoolean:
      return "boolean";
    case DataType::kFloat:
      return "float";
    default:
      return nullptr;
  }
}

}  // namespace ipdex::format
