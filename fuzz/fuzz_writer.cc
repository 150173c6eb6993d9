// Differential libFuzzer target over the writer core: the input chooses an IP version, a record
// size, the aliases, whether neighbours join, and a run of inserts (networks that overlap, records of every type, every
// merge mode). The database written is opened with the reader core and every probed address must
// answer what a plain model of the inserts says: the last insert covering it, merged into what
// came before as its mode says. The prefix a lookup reports must hold the same answer throughout
// and, unless neighbours are joined, be no shorter than the last insert's.
//
// Each answer's typed text (what `ipdex export --typed` writes) must read back, by the rules of
// `ipdex build` modelled here apart from the exporter, as the very value with its types.
//
// A broken promise aborts with a line on stderr, so the fuzzer keeps the input like a crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/tree_walk.h"
#include "text/json_text.h"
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
      for (uint32_t i = 0; i < count; ++i) {
        // Inside arrays, which merges replace whole: maps with keys a JSON object would change.
        if (in.ConsumeIntegralInRange(0, 3) == 0) {
          static const char* const kOddKeys[] = {"17", "$uint32", "__proto__", "a", ""};
          const uint32_t entries = in.ConsumeIntegralInRange(0, 3);
          e.map(entries);
          for (uint32_t k = 0; k < entries; ++k) {
            e.string(kOddKeys[in.ConsumeIntegralInRange(0, 4)]);
            random_value(in, e, depth + 2);
          }
        } else {
          random_value(in, e, depth + 1);
        }
      }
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

// The typed text read as `ipdex build` reads it: JSON parsed into a tree, then encoded with the
// rules for bare values (an integer the smallest of uint16 and uint32 that holds it, int32 when
// negative, a number with a fraction or exponent a double) and the "$" wrappers.
struct Json {
  enum Kind { kString, kNumber, kTrue, kFalse, kArray, kObject } kind = kString;
  std::string text;  // a string's value, or a number's text
  std::vector<std::string> names;  // of an object's members
  std::vector<Json> items;         // an object's members, an array's elements
};

class TypedTextReader {
 public:
  explicit TypedTextReader(std::string_view text) : text_(text) {}

  Json document() {
    Json value = parse();
    if (at_ != text_.size()) broken("typed text: text after the value");
    return value;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) broken("typed text: unexpected character");
    ++at_;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) broken("typed text: unterminated string");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const char escaped = text_[at_++];
      const char* simple = std::strchr("\"\\/bfnrt", escaped);
      if (simple != nullptr && escaped != 'u') {
        out.push_back("\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"]);
      } else if (escaped == 'u') {
        // Only control characters are written as \u00XX.
        out.push_back(static_cast<char>(std::stoi(std::string(text_.substr(at_, 4)), nullptr, 16)));
        at_ += 4;
      } else {
        broken("typed text: bad escape");
      }
    }
  }

  Json parse() {
    Json value;
    const char c = peek();
    if (c == '"') {
      value.text = string();
    } else if (c == '{' || c == '[') {
      value.kind = c == '{' ? Json::kObject : Json::kArray;
      ++at_;
      const char close = c == '{' ? '}' : ']';
      if (peek() == close) {
        ++at_;
        return value;
      }
      for (;;) {
        if (value.kind == Json::kObject) {
          value.names.push_back(string());
          expect(':');
        }
        value.items.push_back(parse());
        if (peek() == close) {
          ++at_;
          return value;
        }
        expect(',');
      }
    } else if (text_.substr(at_, 4) == "true" || text_.substr(at_, 5) == "false") {
      value.kind = c == 't' ? Json::kTrue : Json::kFalse;
      at_ += c == 't' ? 4 : 5;
    } else {
      value.kind = Json::kNumber;
      const size_t start = at_;
      while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_]) != nullptr) ++at_;
      if (at_ == start) broken("typed text: unexpected character");
      value.text = std::string(text_.substr(start, at_ - start));
    }
    return value;
  }

  std::string_view text_;
  size_t at_ = 0;
};

double json_number(const Json& value) {
  if (value.kind == Json::kString) {
    if (value.text == "NaN") return NAN;
    if (value.text == "Infinity") return INFINITY;
    if (value.text == "-Infinity") return -INFINITY;
  }
  if (value.kind != Json::kNumber) broken("typed text: a wrapper holds no number");
  return std::strtod(value.text.c_str(), nullptr);
}

// Decimal digits into a 128-bit value.
void json_digits(const Json& value, uint64_t& high, uint64_t& low) {
  __extension__ using uint128 = unsigned __int128;
  uint128 n = 0;
  for (char c : value.text) n = n * 10 + static_cast<unsigned>(c - '0');
  high = static_cast<uint64_t>(n >> 64);
  low = static_cast<uint64_t>(n);
}

Bytes base64_decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

void encode_typed(const Json& value, DataEncoder& e) {
  switch (value.kind) {
    case Json::kString:
      return e.string(value.text);
    case Json::kTrue:
    case Json::kFalse:
      return e.boolean(value.kind == Json::kTrue);
    case Json::kNumber: {
      const double number = std::strtod(value.text.c_str(), nullptr);
      const bool real = value.text.find_first_of(".eE") != std::string::npos;
      if (!real && number >= 0 && number <= 65535 && !std::signbit(number)) return e.uint(DataType::kUint16, static_cast<uint64_t>(number));
      if (!real && number >= 0 && number <= 4294967295.0 && !std::signbit(number)) return e.uint(DataType::kUint32, static_cast<uint64_t>(number));
      if (!real && number < 0 && number >= -2147483648.0) return e.int32(static_cast<int32_t>(number));
      return e.float64(number);
    }
    case Json::kArray:
      e.array(static_cast<uint32_t>(value.items.size()));
      for (const Json& element : value.items) encode_typed(element, e);
      return;
    case Json::kObject:
      break;
  }
  if (value.items.size() == 1 && !value.names[0].empty() && value.names[0][0] == '$') {
    const std::string& type = value.names[0];
    const Json& inner = value.items[0];
    if (type == "$uint16" || type == "$uint32") {
      return e.uint(type == "$uint16" ? DataType::kUint16 : DataType::kUint32, static_cast<uint64_t>(json_number(inner)));
    }
    if (type == "$int32") return e.int32(static_cast<int32_t>(json_number(inner)));
    if (type == "$uint64" || type == "$uint128") {
      uint64_t high = 0;
      uint64_t low = 0;
      json_digits(inner, high, low);
      return e.uint(type == "$uint64" ? DataType::kUint64 : DataType::kUint128, high, low);
    }
    if (type == "$double") return e.float64(json_number(inner));
    // As the host does it: the text read as a double, then rounded to a float.
    if (type == "$float") return e.float32(static_cast<float>(json_number(inner)));
    if (type == "$bytes") {
      const Bytes raw = base64_decode(inner.text);
      return e.bytes(raw.data(), raw.size());
    }
    if (type != "$map" || inner.kind != Json::kArray) broken("typed text: unknown wrapper");
    e.map(static_cast<uint32_t>(inner.items.size()));
    for (const Json& pair : inner.items) {
      if (pair.kind != Json::kArray || pair.items.size() != 2) broken("typed text: bad $map entry");
      e.string(pair.items[0].text);
      encode_typed(pair.items[1], e);
    }
    return;
  }
  e.map(static_cast<uint32_t>(value.items.size()));
  for (size_t i = 0; i < value.items.size(); ++i) {
    e.string(value.names[i]);
    encode_typed(value.items[i], e);
  }
}

// The record at `offset` through its typed text and back.
Bytes typed_round_trip(const ipdex::format::OpenDatabase& db, uint64_t offset) {
  static ipdex::format::JsonWriter typed(ipdex::format::JsonStyle::kTyped);
  ipdex::format::TextBuffer text;
  ipdex::format::JsonText written;
  if (!typed.write_record(db.data_section(), db.data_section_size(), static_cast<size_t>(offset), text, written).ok()) {
    broken("a record has no typed text");
  }
  const Json parsed = TypedTextReader(std::string_view(text.data(), text.size())).document();
  Bytes out;
  DataEncoder encoder(out);
  encode_typed(parsed, encoder);
  return out;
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
  if (outcome.has_data && typed_round_trip(db, outcome.data_offset) != record) {
    broken("a record's typed text reads back as another value");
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
