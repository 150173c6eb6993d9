#include "format/database_summary.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

// The value tree of SummaryOptions::model. Children and kept strings are found through two
// hash sets keyed by the node's number followed by the key or string bytes, so a node holds no
// index of its own; both count against one byte budget.
class ModelCollector {
 public:
  explicit ModelCollector(const SummaryOptions& options) : options_(options) {}

  // The record's node, made with the first record.
  uint32_t root() {
    if (nodes_.empty()) nodes_.emplace_back();
    return 0;
  }

  void next_record() { ++record_; }

  void note(uint32_t node, uint32_t type) {
    ModelNode& entry = nodes_[node];
    entry.types |= uint32_t{1} << type;
    ++entry.values;
    if (last_record_[node] != record_) {
      last_record_[node] = record_;
      ++entry.records;
    }
  }

  // Counts a map met at `node`; returns its serial number for `child`.
  uint64_t enter_map(uint32_t node) {
    ++nodes_[node].maps;
    return ++map_serial_;
  }

  // The node of `key` under the map `serial` met at `node`, or kNoNode when the model is full.
  uint32_t child(uint32_t node, uint64_t serial, const uint8_t* key, uint32_t length) {
    scratch_.assign(reinterpret_cast<const char*>(&node), sizeof(node));
    scratch_.append(reinterpret_cast<const char*>(key), length);
    uint32_t found = kNoNode;
    if (auto it = children_.find(std::string_view(scratch_)); it != children_.end()) {
      found = it->second;
    } else if (nodes_[node].keys.size() >= options_.map_keys) {
      found = nodes_[node].other;
      if (found == kNoNode) {
        found = make_node(node);
        if (found != kNoNode) nodes_[node].other = found;
      }
    } else if (spend(2 * scratch_.size() + 64)) {
      found = make_node(node);
      if (found != kNoNode) {
        nodes_[found].key.assign(reinterpret_cast<const char*>(key), length);
        nodes_[node].keys.push_back(found);
        children_.emplace(scratch_, found);
      }
    } else {
      nodes_[node].incomplete = true;
    }
    if (found == kNoNode) return kNoNode;
    if (last_parent_[found] != serial) {
      last_parent_[found] = serial;
      ++nodes_[found].holders;
    }
    return found;
  }

  // The node of the elements of the array node `node`, or kNoNode when the model is full.
  uint32_t element(uint32_t node) {
    if (nodes_[node].element == kNoNode) nodes_[node].element = make_node(node);
    return nodes_[node].element;
  }

  void note_string(uint32_t node, const uint8_t* bytes, uint32_t size) {
    ModelNode& entry = nodes_[node];
    if (!entry.strings_kept) return;
    scratch_.assign(reinterpret_cast<const char*>(&node), sizeof(node));
    scratch_.append(reinterpret_cast<const char*>(bytes), size);
    if (strings_.find(std::string_view(scratch_)) != strings_.end()) return;
    if (size > kMaxKeptStringBytes || entry.strings.size() >= options_.string_values ||
        !spend(2 * scratch_.size() + 64)) {
      entry.strings_kept = false;
      entry.strings.clear();
      entry.strings.shrink_to_fit();
      return;
    }
    strings_.insert(scratch_);
    entry.strings.emplace_back(reinterpret_cast<const char*>(bytes), size);
  }

  void finish(DatabaseSummary& out) { out.model = std::move(nodes_); }

 private:
  uint32_t make_node(uint32_t parent) {
    if (nodes_.size() >= kMaxModelNodes) {
      nodes_[parent].incomplete = true;
      return kNoNode;
    }
    nodes_.emplace_back();
    last_record_.push_back(UINT64_MAX);
    last_parent_.push_back(UINT64_MAX);
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  bool spend(size_t bytes) {
    if (bytes > kMaxModelBytes - spent_) return false;
    spent_ += bytes;
    return true;
  }

  SummaryOptions options_;
  std::vector<ModelNode> nodes_;
  // Per node: the serial of the last record counted and of the last parent map counted.
  std::vector<uint64_t> last_record_ = {UINT64_MAX};
  std::vector<uint64_t> last_parent_ = {UINT64_MAX};
  std::unordered_set<std::string, PathHash, std::equal_to<>> strings_;
  std::unordered_map<std::string, uint32_t, PathHash, std::equal_to<>> children_;
  std::string scratch_;
  uint64_t record_ = 0;
  uint64_t map_serial_ = 0;
  size_t spent_ = 0;
};

constexpr uint32_t kMapType = static_cast<uint32_t>(DataType::kMap);
constexpr uint32_t kArrayType = static_cast<uint32_t>(DataType::kArray);
constexpr uint32_t kStringType = static_cast<uint32_t>(DataType::kString);

// What one walk collects into: the key paths, and the value tree when one was asked for.
struct Collectors {
  SchemaCollector schema;
  ModelCollector* model = nullptr;
  std::string path;
};

// Notes the value at the decoder's position and everything inside it: under `path` in the
// schema when `in_schema` (false below a path too long to keep), at `node` in the model unless
// that is kNoNode. Depth is bounded by the decoder, which fails past its limit before this
// recursion gets deep.
Status visit_value(DataSectionDecoder& decoder, Collectors& into, bool in_schema, uint32_t node) {
  Header header;
  size_t resume = 0;
  uint32_t pointers = 0;
  IPDEX_TRY(decoder.read_header_following(header, resume, pointers));
  std::string& path = into.path;
  const size_t base = path.size();
  const bool in_model = node != kNoNode;
  if (header.type == kMapType) {
    if (in_schema) into.schema.note(path, kMapType);
    uint64_t serial = 0;
    if (in_model) {
      into.model->note(node, kMapType);
      serial = into.model->enter_map(node);
    }
    IPDEX_TRY(decoder.enter_container(header));
    for (uint32_t i = 0; i < header.size; ++i) {
      const uint8_t* key = nullptr;
      uint32_t length = 0;
      IPDEX_TRY(decoder.read_key_fast(key, length));
      const bool kept = in_schema && base + 1 + length <= kMaxPathBytes;
      if (in_schema && !kept) into.schema.leave_out();
      const uint32_t child = in_model ? into.model->child(node, serial, key, length) : kNoNode;
      if (!kept && child == kNoNode) {
        IPDEX_TRY(decoder.skip_value_fast());
        continue;
      }
      if (kept) {
        if (base != 0) path.push_back('.');
        path.append(reinterpret_cast<const char*>(key), length);
      }
      IPDEX_TRY(visit_value(decoder, into, kept, child));
      path.resize(base);
    }
    IPDEX_TRY(decoder.leave_container());
  } else if (header.type == kArrayType) {
    if (in_schema) into.schema.note(path, kArrayType);
    if (in_model) into.model->note(node, kArrayType);
    IPDEX_TRY(decoder.enter_container(header));
    const bool kept = in_schema && base + 2 <= kMaxPathBytes;
    const uint32_t element = in_model && header.size != 0 ? into.model->element(node) : kNoNode;
    if (kept) path.append("[]");
    for (uint32_t i = 0; i < header.size; ++i) {
      if (in_schema && !kept) into.schema.leave_out();
      if (kept || element != kNoNode) {
        IPDEX_TRY(visit_value(decoder, into, kept, element));
      } else {
        IPDEX_TRY(decoder.skip_value_fast());
      }
    }
    path.resize(base);
    IPDEX_TRY(decoder.leave_container());
  } else {
    Scalar scalar;
    IPDEX_TRY(decoder.read_scalar(header, scalar));
    const uint32_t type = static_cast<uint32_t>(scalar.type);
    if (in_schema) into.schema.note(path, type);
    if (in_model) {
      into.model->note(node, type);
      if (type == kStringType) into.model->note_string(node, scalar.bytes, scalar.size);
    }
  }
  if (pointers != 0) {
    decoder.leave_pointers(pointers);
    decoder.seek(resume);
  }
  return Status::Ok();
}

}  // namespace

Status summarize_database(const std::shared_ptr<const OpenDatabase>& database,
                          DatabaseSummary& out, const SummaryOptions& options) {
  DatabaseSummary summary;
  summary.search_tree_bytes = database->search_tree_size();
  summary.data_section_bytes = database->data_section_size();
  summary.metadata_bytes = database->size() - database->metadata_start();

  std::unique_ptr<NetworkWalk> walk;
  IPDEX_TRY(NetworkWalk::start(database, nullptr, NetworkWalkOptions{}, walk));
  OffsetSet seen;
  Collectors into;
  std::optional<ModelCollector> model;
  if (options.model) into.model = &model.emplace(options);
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
    ++(item.network.address.is_v6 ? summary.ipv6_prefix_lengths : summary.ipv4_prefix_lengths)[prefix];
    if (!item.has_record) continue;
    if (item.network.address.is_v6) {
      summary.ipv6_addresses.add_power_of_two(128 - prefix);
    } else {
      summary.ipv4_addresses.add_power_of_two(32 - prefix);
    }
    if (!seen.insert(static_cast<uint32_t>(item.data_offset))) continue;
    ++summary.records;
    into.schema.next_record();
    if (model) model->next_record();
    DataSectionDecoder decoder(database->data_section(), database->data_section_size(),
                               static_cast<size_t>(item.data_offset));
    into.path.clear();
    IPDEX_TRY(visit_value(decoder, into, true, model ? model->root() : kNoNode));
  }
  into.schema.finish(summary);
  if (model) model->finish(summary);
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
