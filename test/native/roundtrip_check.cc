// Compares two databases at the level of the format's typed values: the metadata field by field
// (the node count apart, which belongs to each file's own tree), then the networks of both walks
// with their aliases, each record decoded by the core and re-encoded in canonical form (pointers
// followed, every value with its type, map entries in stored order), so that a uint16 13 and a
// double 13 differ, as do two key orders. Prints what it compared and exits 0 when A and B answer
// alike, 1 on the first difference, 2 when a file cannot be read.
//
//   ipdex_roundtrip_check A.mmdb B.mmdb
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/decoder.h"
#include "format/network_walk.h"
#include "format/open_database.h"
#include "writer/canonical_record.h"
#include "writer/record_bytes.h"

namespace {

using ipdex::format::DataType;
using ipdex::format::Metadata;
using ipdex::format::NetworkWalk;
using ipdex::format::NetworkWalkOptions;
using ipdex::format::OpenDatabase;
using ipdex::format::Status;
using ipdex::format::WalkItem;

// Values met in the distinct records of A, by type number (keys not counted).
struct TypeCounts {
  uint64_t of[16] = {};
};

// Counts the values of a canonical (pointer-free) value; returns the end of the value.
const uint8_t* count_types(const uint8_t* at, TypeCounts& counts) {
  const ipdex::writer::Item item = ipdex::writer::read_item(at);
  ++counts.of[static_cast<int>(item.type)];
  if (item.type != DataType::kMap && item.type != DataType::kArray) return ipdex::writer::skip_value(at);
  const uint8_t* p = item.content;
  for (uint32_t i = 0; i < item.size; ++i) {
    if (item.type == DataType::kMap) p = ipdex::writer::skip_value(p);
    p = count_types(p, counts);
  }
  return p;
}

const char* kTypeNames[16] = {"",       "pointer", "utf8_string", "double", "bytes",   "uint16",
                              "uint32", "map",     "int32",       "uint64", "uint128", "array",
                              "cache",  "end",     "boolean",     "float"};

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "differ: %s: %s\n", what, detail.c_str());
  return 1;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

int compare_metadata(const Metadata& a, const Metadata& b) {
  if (a.binary_format_major_version != b.binary_format_major_version ||
      a.binary_format_minor_version != b.binary_format_minor_version) {
    return fail("binary format version", std::to_string(a.binary_format_major_version) + "." +
                                             std::to_string(a.binary_format_minor_version) +
                                             " against " + std::to_string(b.binary_format_major_version) +
                                             "." + std::to_string(b.binary_format_minor_version));
  }
  if (a.build_epoch != b.build_epoch) {
    return fail("build_epoch", std::to_string(a.build_epoch) + " against " + std::to_string(b.build_epoch));
  }
  if (a.database_type != b.database_type) return fail("database_type", a.database_type + " against " + b.database_type);
  if (a.description != b.description) return fail("description", "the languages or texts differ");
  if (a.ip_version != b.ip_version) return fail("ip_version", std::to_string(a.ip_version));
  if (a.languages != b.languages) return fail("languages", joined(a.languages) + " against " + joined(b.languages));
  if (a.record_size != b.record_size) {
    return fail("record_size", std::to_string(a.record_size) + " against " + std::to_string(b.record_size));
  }
  return 0;
}

std::string network_text(const WalkItem& item) {
  char text[ipdex::format::kNetworkTextCapacity];
  const size_t length = ipdex::format::format_network(item.network, text, sizeof(text));
  return std::string(text, length);
}

Status canonical(const OpenDatabase& database, uint64_t offset, std::vector<uint8_t>& out) {
  out.clear();
  return ipdex::writer::canonical_value(database.data_section(), database.data_section_size(),
                                        static_cast<size_t>(offset), out);
}

int compare_networks(const std::shared_ptr<const OpenDatabase>& a,
                     const std::shared_ptr<const OpenDatabase>& b) {
  NetworkWalkOptions options;
  options.report_aliases = true;
  std::unique_ptr<NetworkWalk> walk_a;
  std::unique_ptr<NetworkWalk> walk_b;
  if (!NetworkWalk::start(a, nullptr, options, walk_a).ok() ||
      !NetworkWalk::start(b, nullptr, options, walk_b).ok()) {
    return fail("walk", "cannot start");
  }
  // Record pairs already found equal: most networks share their record with others.
  std::unordered_map<uint64_t, uint64_t> equal;
  std::vector<uint8_t> value_a;
  std::vector<uint8_t> value_b;
  TypeCounts counts;
  uint64_t networks = 0;
  uint64_t records = 0;
  for (;;) {
    WalkItem item_a;
    WalkItem item_b;
    bool done_a = false;
    bool done_b = false;
    Status walked_a = walk_a->next(item_a, done_a);
    Status walked_b = walk_b->next(item_b, done_b);
    if (!walked_a.ok()) return fail("walk of A", walked_a.message());
    if (!walked_b.ok()) return fail("walk of B", walked_b.message());
    if (done_a || done_b) {
      if (done_a != done_b) return fail("networks", done_a ? "B has more" : "A has more");
      break;
    }
    ++networks;
    const std::string network = network_text(item_a);
    if (network != network_text(item_b)) return fail("network", network + " against " + network_text(item_b));
    if (item_a.has_record != item_b.has_record) return fail("record presence", network);
    if (!item_a.has_record) continue;
    auto known = equal.find(item_a.data_offset);
    if (known != equal.end() && known->second == item_b.data_offset) continue;
    Status made_a = canonical(*a, item_a.data_offset, value_a);
    Status made_b = canonical(*b, item_b.data_offset, value_b);
    if (!made_a.ok()) return fail("record of A", network + ": " + made_a.message());
    if (!made_b.ok()) return fail("record of B", network + ": " + made_b.message());
    if (value_a != value_b) return fail("record", network + ": the values or their types differ");
    if (known == equal.end()) {
      ++records;
      count_types(value_a.data(), counts);
    }
    equal[item_a.data_offset] = item_b.data_offset;
  }
  std::printf("same: %llu networks (aliases included), %llu distinct records;",
              static_cast<unsigned long long>(networks), static_cast<unsigned long long>(records));
  for (int type = 0; type < 16; ++type) {
    if (counts.of[type] != 0) {
      std::printf(" %s %llu", kTypeNames[type], static_cast<unsigned long long>(counts.of[type]));
    }
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s A.mmdb B.mmdb\n", argv[0]);
    return 2;
  }
  std::shared_ptr<const OpenDatabase> a;
  std::shared_ptr<const OpenDatabase> b;
  for (int i = 1; i <= 2; ++i) {
    Status opened = OpenDatabase::open_file(argv[i], ipdex::format::OpenMode::kMapped, i == 1 ? a : b);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], opened.message().c_str());
      return 2;
    }
  }
  if (const int differ = compare_metadata(a->metadata(), b->metadata())) return differ;
  std::printf("same metadata (node count %u and %u); ", a->node_count(), b->node_count());
  return compare_networks(a, b);
}
