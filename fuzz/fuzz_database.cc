// libFuzzer target over the database core: the input is the whole content of a database file.
// It opens the bytes (from memory and through a mapped file), looks up a fixed set of addresses,
// decodes every record it reaches, selects a few paths and walks the networks, and checks on the
// way the promises the rest of the module builds on: every byte handed out lies inside the
// decoded bytes, the limit counters agree with what was produced, decoding and skipping a value
// end at the same place, walks come out in ascending order and agree with lookups, and the JSON
// text writer succeeds and fails exactly where the decode does, with the same error, writing
// well-formed UTF-8 and nothing at all when it fails.
//
// A broken promise aborts with a line on stderr, so the fuzzer keeps the input like a crash.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "format/database_summary.h"
#include "format/decoder.h"
#include "format/ip_address.h"
#include "format/metadata.h"
#include "format/network_walk.h"
#include "format/open_database.h"
#include "format/path.h"
#include "format/pixel_walk.h"
#include "format/status.h"
#include "format/tree_walk.h"
#include "format/utf8.h"
#include "text/export_text.h"
#include "text/json_text.h"
#include "text/value_classes.h"

namespace {

using ipdex::format::DataSectionDecoder;
using ipdex::format::IpAddress;
using ipdex::format::LookupOutcome;
using ipdex::format::Network;
using ipdex::format::NetworkWalk;
using ipdex::format::NetworkWalkOptions;
using ipdex::format::OpenDatabase;
using ipdex::format::OpenMode;
using ipdex::format::Status;
using ipdex::format::ValidatedPath;
using ipdex::format::WalkItem;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_database: broken promise: %s\n", what);
  std::abort();
}

#define CHECK(cond)             \
  do {                          \
    if (!(cond)) broken(#cond); \
  } while (0)

// Bounds the work spent on one input, so that a large valid database does not look like a hang.
constexpr size_t kMaxNetworksPerWalk = 1000;
constexpr uint64_t kMaxDecodedValues = 1u << 21;
constexpr size_t kMaxOpenFileSize = 1u << 20;
constexpr uint32_t kMaxSummaryNodes = 256;

inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

uint64_t hash_bytes(uint64_t seed, const uint8_t* p, size_t n) {
  uint64_t h = mix(seed, n);
  // The head and tail are enough to tell values apart; hashing megabytes would only slow runs.
  const size_t head = n < 32 ? n : 32;
  for (size_t i = 0; i < head; ++i) h = mix(h, p[i]);
  for (size_t i = n > 64 ? n - 32 : head; i < n; ++i) h = mix(h, p[i]);
  return h;
}

// A plain C++ visitor for DataSectionDecoder::decode_value: every value becomes a hash of its
// content, and every call is checked against what the decoder promised.
class HashBuilder {
 public:
  using Value = uint64_t;
  struct MapFrame {
    uint64_t hash;
    uint32_t count;
    uint32_t seen;
  };
  struct ArrayFrame {
    uint64_t hash;
    uint32_t count;
    uint32_t next;
  };

  HashBuilder(const uint8_t* data, size_t end) : data_(data), end_(end) {}

  // Per decode: what was produced, for comparison with the decoder's counters.
  uint64_t produced = 0;
  uint64_t content_bytes = 0;
  uint32_t open_frames = 0;
  // The root container's first entry (first key or element 0) and last element, if any.
  bool root_is_array = false;
  bool has_first = false;
  std::vector<uint8_t> first_key;
  uint64_t first_hash = 0;
  bool has_last = false;
  uint64_t last_hash = 0;

  bool string(const uint8_t* b, size_t n, Value& out) {
    content(b, n);
    out = hash_bytes(2, b, n);
    return true;
  }
  bool bytes(const uint8_t* b, size_t n, Value& out) {
    content(b, n);
    out = hash_bytes(4, b, n);
    return true;
  }
  bool f64(double v, Value& out) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return scalar(3, bits, out);
  }
  bool f32(float v, Value& out) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return scalar(15, bits, out);
  }
  bool u32(uint32_t v, Value& out) { return scalar(6, v, out); }
  bool i32(int32_t v, Value& out) { return scalar(8, static_cast<uint32_t>(v), out); }
  bool u64(uint64_t v, Value& out) { return scalar(9, v, out); }
  bool u128(uint64_t high, uint64_t low, Value& out) { return scalar(10, mix(high, low), out); }
  bool boolean(bool v, Value& out) { return scalar(14, v ? 1 : 0, out); }

  bool begin_map(uint32_t count, size_t bytes_left, MapFrame& frame) {
    // The value limit is applied before the builder hears of the container.
    CHECK(uint64_t{count} * 2 < ipdex::format::kMaxValues);
    CHECK(bytes_left <= end_);
    open(frame.hash, 7);
    frame.count = count;
    frame.seen = 0;
    return true;
  }
  bool map_entry(MapFrame& frame, const uint8_t* key, size_t key_length, Value value) {
    CHECK(frame.seen < frame.count);
    content(key, key_length);
    produced += 2;
    if (open_frames == 1 && frame.seen == 0) {
      has_first = true;
      root_is_array = false;
      first_key.assign(key, key + key_length);
      first_hash = value;
    }
    frame.hash = mix(hash_bytes(frame.hash, key, key_length), value);
    ++frame.seen;
    return true;
  }
  bool end_map(MapFrame& frame, Value& out) {
    CHECK(frame.seen == frame.count);
    out = close(frame.hash);
    return true;
  }
  bool begin_array(uint32_t count, size_t bytes_left, ArrayFrame& frame) {
    CHECK(count < ipdex::format::kMaxValues);
    CHECK(bytes_left <= end_);
    open(frame.hash, 11);
    frame.count = count;
    frame.next = 0;
    return true;
  }
  bool array_element(ArrayFrame& frame, uint32_t index, Value value) {
    CHECK(index == frame.next && index < frame.count);
    produced += 1;
    if (open_frames == 1) {
      if (index == 0) {
        has_first = true;
        root_is_array = true;
        first_hash = value;
      }
      if (index + 1 == frame.count) {
        has_last = true;
        last_hash = value;
      }
    }
    frame.hash = mix(frame.hash, value);
    ++frame.next;
    return true;
  }
  bool end_array(ArrayFrame& frame, Value& out) {
    CHECK(frame.next == frame.count);
    out = close(frame.hash);
    return true;
  }

  void reset() {
    produced = 0;
    content_bytes = 0;
    open_frames = 0;
    root_is_array = false;
    has_first = false;
    has_last = false;
  }

 private:
  void content(const uint8_t* b, size_t n) {
    // Every view the decoder hands out lies inside the bytes it decodes.
    CHECK(b != nullptr || n == 0);
    if (n > 0) CHECK(b >= data_ && n <= end_ && static_cast<size_t>(b - data_) <= end_ - n);
    content_bytes += n;
  }
  bool scalar(uint64_t type, uint64_t bits, Value& out) {
    out = mix(type, bits);
    return true;
  }
  void open(uint64_t& hash, uint64_t type) {
    ++open_frames;
    CHECK(open_frames <= ipdex::format::kMaxDepth);
    hash = type;
  }
  uint64_t close(uint64_t hash) {
    --open_frames;
    return mix(hash, 0xC105ED);
  }

  const uint8_t* data_;
  size_t end_;
};

struct Decoded {
  bool attempted = false;
  bool ok = false;
  uint64_t hash = 0;
  size_t end_position = 0;
  ipdex::format::ErrorKind kind = ipdex::format::ErrorKind::kDecoding;
  std::string message;
};

// The JSON text of the value at `offset` against what its decode gave, written afresh and with
// the writer's kept containers (`serial` names the bytes they were kept from); both the same.
void check_json(const uint8_t* data, size_t size, size_t offset, const Decoded& decoded,
                ipdex::format::JsonWriter& writer, uint64_t serial) {
  if (!decoded.attempted) return;
  std::string texts[2];
  for (int kept = 0; kept < 2; ++kept) {
    ipdex::format::TextBuffer out;
    CHECK(out.append("[", 1));
    ipdex::format::JsonText text;
    DataSectionDecoder decoder(data, size, offset);
    const Status status = writer.write_value(decoder, kept ? serial : 0, out, text);
    CHECK(status.ok() == decoded.ok);
    if (!status.ok()) {
      CHECK(status.kind() == decoded.kind && status.message() == decoded.message);
      CHECK(out.size() == 1);
      continue;
    }
    CHECK(text.start == 1 && text.start + text.length == out.size() && text.length > 0);
    const auto* written = reinterpret_cast<const uint8_t*>(out.data());
    CHECK(ipdex::format::is_valid_utf8(written, out.size()));
    // The text is handed to the host widened to UTF-16, which must take all of it.
    std::u16string units(out.size(), u'\0');
    size_t count = 0;
    CHECK(ipdex::format::widen_utf8(written, out.size(), units.data(), count));
    CHECK(count <= out.size());
    texts[kept].assign(out.data(), out.size());
  }
  CHECK(texts[0] == texts[1]);
}

// Decodes the value at `offset` and checks the decoder's bookkeeping against the builder's, and
// that skipping the same value ends where decoding ended.
Decoded decode_checked(const uint8_t* data, size_t size, size_t offset, HashBuilder& builder,
                       uint64_t& budget) {
  Decoded result;
  if (budget == 0) return result;
  builder.reset();
  DataSectionDecoder decoder(data, size, offset);
  uint64_t value = 0;
  const Status status = decoder.decode_value(builder, value);
  budget = builder.produced >= budget ? 0 : budget - builder.produced;
  result.attempted = true;
  if (!status.ok()) {
    result.kind = status.kind();
    result.message = status.message();
    return result;
  }

  CHECK(decoder.depth() == 0);
  CHECK(decoder.position() <= size);
  CHECK(builder.open_frames == 0);
  if (decoder.limits_active()) {
    // The root counts once; every map entry twice (key and value), every element once.
    CHECK(decoder.values_used() == builder.produced + 1);
    CHECK(ipdex::format::kMaxStringBytes - decoder.byte_budget() == builder.content_bytes);
  } else {
    CHECK(builder.produced == 0);
  }

  DataSectionDecoder skipper(data, size, offset);
  const Status skipped = skipper.skip_value();
  CHECK(skipped.ok());
  CHECK(skipper.position() == decoder.position());

  result.ok = true;
  result.hash = value;
  result.end_position = decoder.position();
  return result;
}

ValidatedPath make_path(std::initializer_list<const char*> keys) {
  ValidatedPath path;
  for (const char* key : keys) {
    path.add_key(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  }
  return path;
}

// Selects `path` in the record at `offset` and decodes what it leads to; returns the hash.
bool select_and_decode(const OpenDatabase& db, uint64_t offset, const ValidatedPath& path,
                       HashBuilder& builder, uint64_t& hash) {
  DataSectionDecoder decoder(db.data_section(), db.data_section_size(), offset);
  bool found = false;
  if (!ipdex::format::select_path(decoder, path, found).ok() || !found) return false;
  CHECK(decoder.position() <= db.data_section_size());
  builder.reset();
  // The selection leaves its containers entered: the value decodes at that depth.
  const uint32_t depth_before = decoder.depth();
  const Status status = decoder.decode_value(builder, hash);
  if (!status.ok()) return false;
  CHECK(decoder.depth() == depth_before);
  return true;
}

class Exerciser {
 public:
  explicit Exerciser(std::shared_ptr<const OpenDatabase> db)
      : db_(std::move(db)), builder_(db_->data_section(), db_->data_section_size()) {
    fixed_paths_.push_back(make_path({"names", "en"}));
    fixed_paths_.push_back(make_path({"country", "iso_code"}));
    ValidatedPath second;
    second.add_index(1);
    fixed_paths_.push_back(std::move(second));
    ValidatedPath mixed = make_path({"location"});
    mixed.add_index(-1);
    mixed.add_key(reinterpret_cast<const uint8_t*>("x"), 1);
    fixed_paths_.push_back(std::move(mixed));
    // Longer than the steps and key bytes a path holds inline.
    ValidatedPath deep = make_path({"a", "b", "c", "d", "e"});
    for (int i = 0; i < 5; ++i) deep.add_index(i % 2 ? -1 : 0);
    const std::string long_key(200, 'k');
    deep.add_key(reinterpret_cast<const uint8_t*>(long_key.data()), long_key.size());
    fixed_paths_.push_back(std::move(deep));
  }

  void run() {
    check_database();
    lookups();
    NetworkWalkOptions plain;
    walk(nullptr, plain);
    NetworkWalkOptions all;
    all.report_aliases = true;
    all.report_unassigned = true;
    walk(nullptr, all);
    NetworkWalkOptions skip_empty;
    skip_empty.skip_empty_records = true;
    Network block;
    parse("1.0.0.0/8", block);
    walk(&block, skip_empty);
    if (db_->ip_version() == 6) {
      parse("::ffff:0:0/96", block);
      walk(&block, all);
    }
    summarize();
    map_pixels();
  }

 private:
  static void parse(const char* text, Network& out) {
    CHECK(ipdex::format::parse_network(text, std::strlen(text), out));
  }

  // The whole-database summary walks every network, so only small trees get one.
  void summarize() {
    if (db_->node_count() > kMaxSummaryNodes) return;
    ipdex::format::DatabaseSummary summary;
    if (!ipdex::format::summarize_database(db_, summary).ok()) return;
    uint64_t counted = 0;
    for (uint64_t networks : summary.ipv4_prefix_lengths) counted += networks;
    for (uint64_t networks : summary.ipv6_prefix_lengths) counted += networks;
    CHECK(counted == summary.networks);
    CHECK(summary.records <= summary.networks);
    CHECK(summary.schema.size() <= ipdex::format::kMaxSchemaPaths);
    // The same walk with the value tree, small limits so that they are reached: it fails or
    // succeeds as the walk without it does, and keeps its bounds.
    ipdex::format::SummaryOptions options;
    options.model = true;
    options.string_values = 2;
    options.map_keys = 2;
    ipdex::format::DatabaseSummary modelled;
    CHECK(ipdex::format::summarize_database(db_, modelled, options).ok());
    CHECK(modelled.schema == summary.schema);
    CHECK(modelled.model.size() <= ipdex::format::kMaxModelNodes);
    CHECK(modelled.model.empty() == (summary.records == 0));
    for (const auto& node : modelled.model) {
      CHECK(node.keys.size() <= options.map_keys);
      CHECK(node.strings.size() <= options.string_values);
      CHECK(node.holders <= node.values);
    }
  }

  // The address-space map of the IPv4 space (one /8 a pixel) by record and by a path, and of
  // the IPv6 space: every pixel with a record has a class and a prefix length, the classes hold
  // no more addresses than the block, and a pixel that one network covers whole has that
  // network's record, as a lookup of its first address finds it.
  void map_pixels() {
    Network block;
    parse("0.0.0.0/0", block);
    ipdex::format::PixelGrid grid;
    if (ipdex::format::walk_pixels(*db_, block, 16, nullptr, grid).ok()) {
      check_grid(grid, 32.0);
      for (uint64_t d = 0; d < 256; ++d) {
        uint32_t x = 0, y = 0;
        ipdex::format::hilbert_point(16, d, x, y);
        const size_t at = size_t{y} * 16 + x;
        if (grid.coverage[at] != 255 || grid.prefix[at] > 8) continue;
        IpAddress first;
        first.bytes[0] = static_cast<uint8_t>(d);
        LookupOutcome outcome;
        CHECK(ipdex::format::lookup_address(*db_, first, outcome).ok());
        CHECK(outcome.has_data);
        CHECK(outcome.data_offset == grid.class_offsets[grid.classes[at]]);
      }
    }
    ipdex::format::ValueClasses values(*db_, &fixed_paths_[0]);
    if (ipdex::format::walk_pixels(*db_, block, 4, &values, grid).ok()) {
      check_grid(grid, 32.0);
      CHECK(grid.class_addresses.size() == values.texts().size());
    }
    if (db_->ip_version() == 6) {
      parse("::/0", block);
      if (ipdex::format::walk_pixels(*db_, block, 4, nullptr, grid).ok()) check_grid(grid, 128.0);
    }
  }

  static void check_grid(const ipdex::format::PixelGrid& grid, double bits) {
    CHECK(grid.classes.size() == size_t{grid.side} * grid.side);
    for (size_t i = 0; i < grid.classes.size(); ++i) {
      const bool none = grid.classes[i] == ipdex::format::kNoClass;
      CHECK(none == (grid.coverage[i] == 0));
      CHECK(none == (grid.prefix[i] == ipdex::format::kNoPrefix));
      if (!none) CHECK(grid.classes[i] < grid.class_addresses.size());
    }
    double total = 0;
    for (const double addresses : grid.class_addresses) total += addresses;
    CHECK(total <= std::ldexp(1.0, static_cast<int>(bits)));
  }

  void check_database() {
    const OpenDatabase& db = *db_;
    const auto& md = db.metadata();
    CHECK(md.binary_format_major_version == 2);
    CHECK(md.ip_version == 4 || md.ip_version == 6);
    CHECK(db.node_count() > 0);
    CHECK(db.record_size() == 24 || db.record_size() == 28 || db.record_size() == 32);
    CHECK(db.data_section_start() + db.data_section_size() + ipdex::format::kMetadataMarkerSize ==
          db.metadata_start());
    CHECK(db.metadata_start() <= db.size());
    for (size_t i = 1; i < md.description.size(); ++i) {
      CHECK(md.description[i - 1].first < md.description[i].first);
    }
    if (md.ip_version == 4) CHECK(db.ipv4_start_node() == 0 && db.ipv4_start_depth() == 0);
    if (md.ip_version == 6) CHECK(db.ipv4_start_depth() >= 1 && db.ipv4_start_depth() <= 96);
  }

  // Decodes the record once per offset: records shared by many networks cost one decode.
  void record(uint64_t offset) {
    CHECK(offset < db_->data_section_size());
    if (!decoded_.insert(offset).second) return;
    const Decoded whole =
        decode_checked(db_->data_section(), db_->data_section_size(), offset, builder_, budget_);
    check_json(db_->data_section(), db_->data_section_size(), offset, whole, json_, db_->serial());
    if (!whole.ok) {
      for (const ValidatedPath& path : fixed_paths_) {
        uint64_t hash;
        select_and_decode(*db_, offset, path, builder_, hash);
      }
      return;
    }
    // What the whole decode saw at the root must be what a selection of it finds.
    const bool root_is_array = builder_.root_is_array;
    const bool has_first = builder_.has_first;
    const bool has_last = builder_.has_last;
    const std::vector<uint8_t> first_key = builder_.first_key;
    const uint64_t first_hash = builder_.first_hash;
    const uint64_t last_hash = builder_.last_hash;
    uint64_t hash = 0;
    if (has_first) {
      ValidatedPath path;
      if (root_is_array) {
        path.add_index(0);
      } else {
        path.add_key(first_key.data(), first_key.size());
      }
      CHECK(select_and_decode(*db_, offset, path, builder_, hash));
      CHECK(hash == first_hash);
    }
    if (has_last) {
      ValidatedPath path;
      path.add_index(-1);
      CHECK(select_and_decode(*db_, offset, path, builder_, hash));
      CHECK(hash == last_hash);
    }
    ValidatedPath empty;
    CHECK(select_and_decode(*db_, offset, empty, builder_, hash));
    CHECK(hash == whole.hash);
    for (const ValidatedPath& path : fixed_paths_) {
      select_and_decode(*db_, offset, path, builder_, hash);
    }
  }

  void lookups() {
    static const char* const kAddresses[] = {
        "0.0.0.0",
        "1.0.0.1",
        "1.2.3.4",
        "10.0.0.1",
        "81.2.69.160",
        "203.0.113.7",
        "255.255.255.255",
        "::",
        "::1",
        "::1.2.3.4",
        "::ffff:1.2.3.4",
        "2001:db8::1",
        "2002:102:304::",
        "2001:0:1:2::",
        "fe80::1",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    };
    std::vector<IpAddress> batch;
    for (const char* text : kAddresses) {
      IpAddress address;
      CHECK(ipdex::format::parse_ip_address(text, std::strlen(text), address));
      if (address.is_v6 && db_->ip_version() == 4) continue;
      batch.push_back(address);
    }
    // The batch walk, several addresses in step, ends where each single lookup ends.
    std::vector<ipdex::format::WalkEnd> ends(batch.size());
    ipdex::format::walk_addresses(*db_, batch.data(), batch.size(), ends.data());
    for (size_t i = 0; i < batch.size(); ++i) {
      const IpAddress& address = batch[i];
      LookupOutcome outcome;
      LookupOutcome batched;
      const bool single_ok = ipdex::format::lookup_address(*db_, address, outcome).ok();
      CHECK(single_ok == ipdex::format::lookup_outcome(*db_, ends[i], batched).ok());
      if (!single_ok) continue;
      CHECK(batched.has_data == outcome.has_data && batched.depth == outcome.depth &&
            batched.data_offset == outcome.data_offset);
      const uint32_t prefix = ipdex::format::reported_prefix_length(*db_, address, outcome);
      CHECK(prefix <= (address.is_v6 ? 128u : 32u));
      CHECK(outcome.depth <= 128);
      if (outcome.has_data) record(outcome.data_offset);
    }
  }

  // 128-bit position of a network's first address in the space the walk orders by.
  struct Span {
    uint64_t high;
    uint64_t low;
    uint64_t last_high;
    uint64_t last_low;
  };

  Span span_of(const Network& net) const {
    const bool v6_space = db_->ip_version() == 6;
    uint64_t high = 0;
    uint64_t low = 0;
    unsigned prefix = net.prefix_length;
    if (net.address.is_v6) {
      for (int i = 0; i < 8; ++i) high = (high << 8) | net.address.bytes[i];
      for (int i = 8; i < 16; ++i) low = (low << 8) | net.address.bytes[i];
    } else {
      for (int i = 0; i < 4; ++i) low = (low << 8) | net.address.bytes[i];
      prefix += v6_space ? 96 : 0;
    }
    const unsigned bits = v6_space ? 128 : 32;
    const unsigned host_bits = bits - prefix;
    uint64_t last_high = high;
    uint64_t last_low = low;
    if (host_bits >= 64) {
      last_low = ~uint64_t{0};
      last_high |= host_bits >= 128 ? ~uint64_t{0} : (uint64_t{1} << (host_bits - 64)) - 1;
    } else if (host_bits > 0) {
      last_low |= (uint64_t{1} << host_bits) - 1;
    }
    return Span{high, low, last_high, last_low};
  }

  static bool after(uint64_t high, uint64_t low, uint64_t other_high, uint64_t other_low) {
    return high > other_high || (high == other_high && low > other_low);
  }

  void walk(const Network* block, const NetworkWalkOptions& options) {
    std::unique_ptr<NetworkWalk> walk;
    if (!NetworkWalk::start(db_, block, options, walk).ok()) return;
    bool have_previous = false;
    Span previous{};
    for (size_t n = 0; n < kMaxNetworksPerWalk; ++n) {
      WalkItem item;
      bool done = false;
      // A failed entry is passed over; later ones may still be good, but each failure costs.
      if (!walk->next(item, done).ok()) continue;
      if (done) break;
      const Network& net = item.network;
      CHECK(net.prefix_length <= (net.address.is_v6 ? 128u : 32u));

      char text[ipdex::format::kNetworkTextCapacity];
      const size_t length = ipdex::format::format_network(net, text, sizeof text);
      CHECK(length > 0 && length < sizeof text);
      Network parsed;
      CHECK(ipdex::format::parse_network(text, length, parsed));
      CHECK(parsed.address.is_v6 == net.address.is_v6);
      CHECK(parsed.prefix_length == net.prefix_length);
      CHECK(std::memcmp(parsed.address.bytes, net.address.bytes, 16) == 0);

      // Networks come out in ascending order and never overlap.
      const Span span = span_of(net);
      if (have_previous) CHECK(after(span.high, span.low, previous.last_high, previous.last_low));
      previous = span;
      have_previous = true;

      // A lookup of the network's first address ends at the same record and prefix.
      if (!(net.address.is_v6 && db_->ip_version() == 4)) {
        LookupOutcome outcome;
        CHECK(ipdex::format::lookup_address(*db_, net.address, outcome).ok());
        CHECK(outcome.has_data == item.has_record);
        if (item.has_record) CHECK(outcome.data_offset == item.data_offset);
        CHECK(ipdex::format::reported_prefix_length(*db_, net.address, outcome) ==
              net.prefix_length);
      }
      if (item.has_record) record(item.data_offset);
      export_lines(item);
    }
  }

  // The export's lines of a network, whole records and a selection, in both formats: a line
  // ends with its newline and is well-formed UTF-8, and a failed one leaves nothing behind.
  void export_lines(const WalkItem& item) {
    using ipdex::format::ExportFormat;
    for (const ExportFormat format : {ExportFormat::kJsonLines, ExportFormat::kCsv}) {
      const ValidatedPath* const paths[] = {nullptr, &fixed_paths_[0]};
      for (const ValidatedPath* path : paths) {
        ipdex::format::ExportWriter writer(json_, format, "record");
        ipdex::format::TextBuffer out;
        if (!writer.add(*db_, item, path, out).ok()) {
          CHECK(out.size() == 0);
          continue;
        }
        CHECK(out.size() > 0 && out.data()[out.size() - 1] == '\n');
        CHECK(ipdex::format::is_valid_utf8(reinterpret_cast<const uint8_t*>(out.data()),
                                           out.size()));
      }
    }
  }

  std::shared_ptr<const OpenDatabase> db_;
  HashBuilder builder_;
  ipdex::format::JsonWriter json_;
  std::vector<ValidatedPath> fixed_paths_;
  std::unordered_set<uint64_t> decoded_;
  uint64_t budget_ = kMaxDecodedValues;
};

// The mapped and read-into-memory modes must judge a file exactly as opening its bytes does.
void open_as_file(const uint8_t* data, size_t size, const Status& from_bytes) {
  if (size > kMaxOpenFileSize) return;
  const int fd = memfd_create("fuzz-database", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == size) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (OpenMode mode : {OpenMode::kMapped, OpenMode::kMemory}) {
      std::shared_ptr<const OpenDatabase> db;
      const Status status = OpenDatabase::open_file(path, mode, db);
      CHECK(status.ok() == from_bytes.ok());
      if (!status.ok()) {
        CHECK(status.kind() == from_bytes.kind());
        CHECK(status.message() == from_bytes.message());
      } else {
        CHECK(db->size() == size && std::memcmp(db->bytes(), data, size) == 0);
      }
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bare decoder over the raw bytes, so that inputs without a valid metadata section still
  // reach every decoding rule.
  {
    HashBuilder builder(data, size);
    ipdex::format::JsonWriter json;
    uint64_t budget = kMaxDecodedValues;
    const Decoded first = decode_checked(data, size, 0, builder, budget);
    check_json(data, size, 0, first, json, 1);
    if (first.ok && first.end_position < size) {
      const Decoded second = decode_checked(data, size, first.end_position, builder, budget);
      check_json(data, size, first.end_position, second, json, 1);
    }
  }

  std::shared_ptr<const OpenDatabase> db;
  const Status opened = OpenDatabase::open_bytes(std::vector<uint8_t>(data, data + size), db);
  open_as_file(data, size, opened);
  if (!opened.ok()) return 0;
  Exerciser(std::move(db)).run();
  return 0;
}
