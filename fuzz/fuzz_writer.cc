// Differential libFuzzer target over the writer core: the input chooses an IP version, a record
// size, the aliases, whether neighbours join, and a run of inserts (networks that overlap, records of every type, every
// merge mode). The database written is opened with the reader core and every probed address must
// answer what a plain model of the inserts says: the last insert covering it, merged into what
// came before as its mode says. The prefix a lookup reports must hold the same answer throughout
// and, unless neighbours are joined, be no shorter than the last insert's.
//
// A broken promise aborts with a line on stderr, so the fuzzer keeps the input like a crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/tree_walk.h"
#include "writer/canonical_record.h"
#include "writer/data_encoder.h"
#include "writer/database_writer.h"
#include "writer/record_bytes.h"

namespace {

using ipdex::writer::DataEncoder;
using ipdex::writer::DataType;
using ipdex::writer::MergeMode;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_writer: %s\n", what);
  std::abort();
}

void random_value(FuzzedDataProvider& in, DataEncoder& e, int depth) {
  static const char* const kKeys[] = {"a", "b", "names", "location"};
  // Records are mostly maps of maps, where merges have something to do.
  int kind = in.ConsumeIntegralInRange(0, depth >= 3 ? 9 : 11);
  if (depth == 0 || (depth == 1 && kind < 6)) kind = 11;
  switch (kind) {
    case 0: e.string(std::string(in.ConsumeIntegralInRange(0, 40), "xyz"[in.ConsumeIntegralInRange(0, 2)])); break;
    case 1: e.float64(in.ConsumeFloatingPoint<double>()); break;
    case 2: {
      const Bytes raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 8));
      e.bytes(raw.data(), raw.size());
      break;
    }
    case 3: e.uint(DataType::kUint16, in.ConsumeIntegral<uint16_t>()); break;
    case 4: e.uint(DataType::kUint32, in.ConsumeIntegral<uint32_t>()); break;
    case 5: e.int32(in.ConsumeIntegral<int32_t>()); break;
    case 6: e.uint(DataType::kUint64, in.ConsumeIntegral<uint64_t>()); break;
    case 7: e.uint(DataType::kUint128, in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>()); break;
    case 8: e.boolean(in.ConsumeBool()); break;
    case 9: e.float32(in.ConsumeFloatingPoint<float>()); break;
    case 10: {
      const uint32_t count = in.ConsumeIntegralInRange(0, 3);
      e.array(count);
      for (uint32_t i = 0; i < count; ++i) random_value(in, e, depth + 1);
      break;
    }
    default: {
      // Distinct keys from a small set, so that merges meet the same keys often.
      const unsigned chosen = in.ConsumeIntegralInRange(0, 15);
      e.map(static_cast<uint32_t>(__builtin_popcount(chosen)));
      for (unsigned k = 0; k < 4; ++k) {
        if ((chosen & (1u << k)) == 0) continue;
        e.string(kKeys[k]);
        random_value(in, e, depth + 1);
      }
      break;
    }
  }
}

// The model: a record as a tree of maps over canonical bytes of everything else.
struct Value {
  bool is_map = false;
  std::vector<std::string> keys;
  std::vector<Value> values;
  Bytes other;
};

Value parse_value(const uint8_t*& at) {
  const ipdex::writer::Item item = ipdex::writer::read_item(at);
  Value value;
  if (item.type != DataType::kMap) {
    const uint8_t* end = ipdex::writer::skip_value(at);
    value.other.assign(at, end);
    at = end;
    return value;
  }
  value.is_map = true;
  at = item.content;
  for (uint32_t i = 0; i < item.size; ++i) {
    const ipdex::writer::Item key = ipdex::writer::read_item(at);
    std::string name(reinterpret_cast<const char*>(key.content), key.size);
    at = key.content + key.size;
    value.keys.push_back(std::move(name));
    value.values.push_back(parse_value(at));
  }
  return value;
}

void encode_value(const Value& value, Bytes& out) {
  if (!value.is_map) {
    out.insert(out.end(), value.other.begin(), value.other.end());
    return;
  }
  DataEncoder e(out);
  e.map(static_cast<uint32_t>(value.keys.size()));
  for (size_t i = 0; i < value.keys.size(); ++i) {
    e.string(value.keys[i]);
    encode_value(value.values[i], out);
  }
}

Value merged(const Value& old, const Value& incoming, MergeMode mode) {
  if (mode == MergeMode::kReplace || !old.is_map || !incoming.is_map) return incoming;
  Value out = old;
  for (size_t i = 0; i < incoming.keys.size(); ++i) {
    bool found = false;
    for (size_t j = 0; j < out.keys.size() && !found; ++j) {
      if (out.keys[j] != incoming.keys[i]) continue;
      out.values[j] = mode == MergeMode::kDeep ? merged(out.values[j], incoming.values[i], mode)
                                               : incoming.values[i];
      found = true;
    }
    if (!found) {
      out.keys.push_back(incoming.keys[i]);
      out.values.push_back(incoming.values[i]);
    }
  }
  return out;
}

struct Insert {
  uint8_t bits[16];
  uint32_t prefix;
  Value record;
  MergeMode mode;
};

bool covers(const uint8_t* block, uint32_t prefix, const uint8_t* address) {
  for (uint32_t bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
    if ((block[bit >> 3] & mask) != (address[bit >> 3] & mask)) return false;
  }
  return true;
}

bool overlaps(const uint8_t* a, uint32_t a_prefix, const uint8_t* b, uint32_t b_prefix) {
  return covers(a, a_prefix < b_prefix ? a_prefix : b_prefix, b);
}

struct Model {
  std::vector<Insert> inserts;
  uint32_t width;
  bool aliases;

  // The answer at an address, and the prefix of the last insert covering it (0 when none).
  std::pair<Bytes, uint32_t> answer(const uint8_t* address) const {
    uint8_t v4[16] = {};
    static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t kSixToFour[16] = {0x20, 0x02};
    static const uint8_t kZero[16] = {};
    if (aliases && width == 128 && touched(kZero, 96)) {
      if (covers(kMapped, 96, address) && !touched(kMapped, 96)) {
        std::memcpy(v4 + 12, address + 12, 4);
        return direct(v4);
      }
      if (covers(kSixToFour, 16, address) && !touched(kSixToFour, 16)) {
        // The alias sits 80 levels higher than the IPv4 subtree.
        std::memcpy(v4 + 12, address + 2, 4);
        auto [record, prefix] = direct(v4);
        return {record, prefix > 80 ? prefix - 80 : 0};
      }
    }
    return direct(address);
  }

  bool touched(const uint8_t* block, uint32_t prefix) const {
    for (const Insert& insert : inserts) {
      if (overlaps(insert.bits, insert.prefix, block, prefix)) return true;
    }
    return false;
  }

  std::pair<Bytes, uint32_t> direct(const uint8_t* address) const {
    bool found = false;
    Value value;
    uint32_t prefix = 0;
    for (const Insert& insert : inserts) {
      if (!covers(insert.bits, insert.prefix, address)) continue;
      value = found ? merged(value, insert.record, insert.mode) : insert.record;
      found = true;
      prefix = insert.prefix;
    }
    Bytes out;
    if (found) encode_value(value, out);
    return {out, prefix};
  }
};

// What the database answers: canonical record bytes (empty for none) and the prefix length.
std::pair<Bytes, uint32_t> lookup(const ipdex::format::OpenDatabase& db, const uint8_t* address,
                                  uint32_t width) {
  ipdex::format::IpAddress ip;
  ip.is_v6 = width == 128;
  std::memcpy(ip.bytes, address, width / 8);
  ipdex::format::LookupOutcome outcome;
  if (!ipdex::format::lookup_address(db, ip, outcome).ok()) broken("a lookup failed");
  Bytes record;
  if (outcome.has_data &&
      !ipdex::writer::canonical_value(db.data_section(), db.data_section_size(), outcome.data_offset, record)
           .ok()) {
    broken("a record does not decode");
  }
  return {record, outcome.depth};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint16_t ip_version = in.ConsumeBool() ? 6 : 4;
  const uint16_t record_size = static_cast<uint16_t>(24 + 4 * in.ConsumeIntegralInRange(0, 2));
  Model model{{}, ip_version == 6 ? 128u : 32u, in.ConsumeBool()};
  // Joined neighbours answer the same, over wider blocks than their inserts.
  const bool join = in.ConsumeBool();
  ipdex::writer::DatabaseWriter writer({ip_version, model.aliases, join});

  const int count = in.ConsumeIntegralInRange(1, 24);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    Insert insert{};
    // Few distinct leading bits, so that blocks overlap; IPv4 blocks of IPv6 databases and the
    // alias blocks come up too.
    const int where = in.ConsumeIntegralInRange(0, 3);
    const uint32_t width = model.width;
    if (width == 128 && where == 0) {
      insert.bits[12] = in.ConsumeIntegralInRange<uint8_t>(0, 3);
      insert.bits[13] = in.ConsumeIntegral<uint8_t>();
      insert.prefix = in.ConsumeIntegralInRange<uint32_t>(96, 128);
    } else if (width == 128 && where == 1) {
      insert.bits[0] = 0x20;
      insert.bits[1] = in.ConsumeBool() ? 0x02 : 0x01;
      insert.bits[2] = in.ConsumeIntegral<uint8_t>();
      insert.prefix = in.ConsumeIntegralInRange<uint32_t>(0, 48);
    } else {
      insert.bits[0] = in.ConsumeIntegralInRange<uint8_t>(0, 3);
      insert.bits[1] = in.ConsumeIntegral<uint8_t>();
      insert.bits[2] = in.ConsumeIntegral<uint8_t>();
      insert.prefix = in.ConsumeIntegralInRange<uint32_t>(0, width);
    }
    for (uint32_t bit = insert.prefix; bit < 128; ++bit) {
      insert.bits[bit >> 3] &= static_cast<uint8_t>(~(0x80u >> (bit & 7)));
    }
    insert.mode = static_cast<MergeMode>(in.ConsumeIntegralInRange(0, 2));
    Bytes record;
    DataEncoder encoder(record);
    random_value(in, encoder, 0);
    ipdex::format::Network network;
    network.address.is_v6 = width == 128;
    std::memcpy(network.address.bytes, insert.bits, 16);
    network.prefix_length = insert.prefix;
    if (!writer.insert(network, record.data(), record.size(), insert.mode).ok()) broken("an insert failed");
    const uint8_t* at = record.data();
    insert.record = parse_value(at);
    model.inserts.push_back(std::move(insert));
  }

  ipdex::writer::MetadataOptions metadata;
  metadata.record_size = record_size;
  metadata.database_type = "Fuzz";
  Bytes bytes;
  if (!writer.write(metadata, bytes).ok()) broken("the database was not written");
  std::shared_ptr<const ipdex::format::OpenDatabase> db;
  if (!ipdex::format::OpenDatabase::open_bytes(bytes, db).ok()) broken("the database does not open");

  // Probes: the first and last address of every block and the address past it, then the alias
  // forms of the IPv4 ones.
  std::vector<std::vector<uint8_t>> probes;
  for (const Insert& insert : model.inserts) {
    uint8_t last[16];
    std::memcpy(last, insert.bits, 16);
    for (uint32_t bit = insert.prefix; bit < model.width; ++bit) last[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
    probes.emplace_back(insert.bits, insert.bits + 16);
    probes.emplace_back(last, last + 16);
    uint8_t past[16];
    std::memcpy(past, last, 16);
    for (int i = static_cast<int>(model.width / 8) - 1; i >= 0 && ++past[i] == 0; --i) {
    }
    probes.emplace_back(past, past + 16);
  }
  if (model.width == 128) {
    const size_t direct = probes.size();
    for (size_t i = 0; i < direct; ++i) {
      std::vector<uint8_t> mapped(16, 0);
      mapped[10] = mapped[11] = 0xFF;
      std::memcpy(mapped.data() + 12, probes[i].data() + 12, 4);
      probes.push_back(mapped);
      std::vector<uint8_t> six_to_four(16, 0);
      six_to_four[0] = 0x20;
      six_to_four[1] = 0x02;
      std::memcpy(six_to_four.data() + 2, probes[i].data() + 12, 4);
      probes.push_back(six_to_four);
    }
  }
  for (const std::vector<uint8_t>& probe : probes) {
    const auto [want, last_prefix] = model.answer(probe.data());
    const auto [got, prefix] = lookup(*db, probe.data(), model.width);
    if (got != want) broken("an address answers another record than the model");
    if (want.empty()) continue;
    if (!join && prefix < last_prefix) {
      broken("a lookup reports a block wider than the last insert covering the address");
    }
    // Every address of the reported block answers the same.
    uint8_t first[16];
    uint8_t last[16];
    std::memcpy(first, probe.data(), 16);
    std::memcpy(last, probe.data(), 16);
    for (uint32_t bit = prefix; bit < model.width; ++bit) {
      first[bit >> 3] &= static_cast<uint8_t>(~(0x80u >> (bit & 7)));
      last[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
    }
    if (model.answer(first).first != want || model.answer(last).first != want) {
      broken("the reported block holds more than one answer");
    }
  }
  return 0;
}
