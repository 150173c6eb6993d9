#include "text/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "text/json_scalars.h"

namespace ipdex::format {

namespace {

// Keys the host keeps as array indexes ("0", "17", up to 4294967294), which its objects list
// first, in ascending order, whatever order they were defined in.
bool is_index_key(const uint8_t* key, size_t length) {
  if (length == 0 || length > 10 || (length > 1 && key[0] == '0')) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    value = value * 10 + (key[i] - '0');
  }
  return value <= 4294967294u;
}

// A bit of a key's text, for telling cheaply that no key of a map is repeated.
uint64_t key_bit(const uint8_t* text, size_t length) {
  const size_t hash = length == 0 ? 0 : length + text[0] * 7u + text[length - 1] * 13u;
  return uint64_t{1} << (hash & 63);
}

}  // namespace

// The Builder the decoder drives: every item goes to the buffer as it is decoded, so values
// carry nothing. Map entries are kept in the writer's stack so that the rare map the host would
// reorder (index keys, a key given twice) can be rewritten when it ends.
class JsonBuilder {
 public:
  using Value = uint8_t;
  struct MapFrame {
    size_t first_entry;
    size_t body_start;
    // One bit per key by a hash of its text: a bit met twice means the key may be repeated.
    uint64_t key_bits;
    // An index key, which the host lists first (typed: or a "$" key), so the map is rewritten.
    bool reorder;
    bool maybe_repeated;
  };
  struct ArrayFrame {
    uint32_t count;
  };

  JsonBuilder(JsonWriter& writer, TextBuffer& out, bool keep)
      : writer_(writer), out_(out), keep_(keep), typed_(writer.style_ == JsonStyle::kTyped) {}

  bool non_ascii = false;
  // The kind of the first item: the value's own when it is a scalar.
  JsonKind kind = JsonKind::kOther;
  bool seen = false;

  bool string(const uint8_t* bytes, size_t length, Value&) {
    first(JsonKind::kString);
    return append_json_string(out_, bytes, length, non_ascii);
  }
  bool bytes(const uint8_t* bytes, size_t length, Value&) {
    first(JsonKind::kBytes);
    if (!typed_) return append_json_base64(out_, bytes, length);
    return open_wrapper("{\"$bytes\":", 10) && append_json_base64(out_, bytes, length) && out_.push('}');
  }
  bool f64(double v, Value&) {
    // Only a number with a fraction reads back as a double by itself.
    if (!typed_ || (std::isfinite(v) && v != std::trunc(v))) return append_json_number(out_, v);
    return open_wrapper("{\"$double\":", 11) && append_json_number(out_, v) && out_.push('}');
  }
  bool f32(float v, Value&) {
    if (!typed_) return append_json_number(out_, static_cast<double>(v));
    return open_wrapper("{\"$float\":", 10) && append_json_float(out_, v) && out_.push('}');
  }
  bool u16(uint16_t v, Value&) { return append_json_uint64(out_, v); }
  bool u32(uint32_t v, Value&) {
    if (!typed_ || v > 0xFFFF) return append_json_uint64(out_, v);
    return open_wrapper("{\"$uint32\":", 11) && append_json_uint64(out_, v) && out_.push('}');
  }
  bool i32(int32_t v, Value&) {
    if (!typed_ || v < 0) return append_json_int32(out_, v);
    return open_wrapper("{\"$int32\":", 10) && append_json_int32(out_, v) && out_.push('}');
  }
  bool u64(uint64_t v, Value&) {
    if (!typed_) return append_json_uint64(out_, v);
    return open_wrapper("{\"$uint64\":\"", 12) && append_json_uint64(out_, v) && out_.append("\"}", 2);
  }
  bool u128(uint64_t high, uint64_t low, Value&) {
    if (!typed_) return append_json_uint128(out_, high, low);
    return open_wrapper("{\"$uint128\":\"", 13) && append_json_uint128(out_, high, low) &&
           out_.append("\"}", 2);
  }
  bool boolean(bool v, Value&) { return v ? out_.append("true", 4) : out_.append("false", 5); }

  bool begin_map(uint32_t, size_t, MapFrame& frame) {
    seen = true;
    frame.first_entry = writer_.entries_.size();
    frame.key_bits = 0;
    frame.reorder = false;
    frame.maybe_repeated = false;
    if (!out_.push('{')) return false;
    frame.body_start = out_.size();
    return true;
  }
  bool map_key(MapFrame& frame, const uint8_t* key, size_t length) {
    const size_t key_start = out_.size();
    if (!append_json_string(out_, key, length, non_ascii) || !out_.push(':')) return false;
    writer_.entries_.push_back(JsonWriter::Entry{key_start, out_.size(), 0});
    if (is_index_key(key, length) || (typed_ && length != 0 && key[0] == '$')) frame.reorder = true;
    // The text between the quotes, which keys the host reads alike share.
    const char* text = out_.data() + key_start + 1;
    const size_t text_length = out_.size() - key_start - 3;
    const uint64_t bit = key_bit(reinterpret_cast<const uint8_t*>(text), text_length);
    if (frame.key_bits & bit) frame.maybe_repeated = true;
    frame.key_bits |= bit;
    return true;
  }
  bool map_entry(MapFrame&, const uint8_t*, size_t, Value) {
    if (!out_.push(',')) return false;
    writer_.entries_.back().end = out_.size();
    return true;
  }
  bool end_map(MapFrame& frame, Value&) {
    const size_t count = writer_.entries_.size() - frame.first_entry;
    if (count == 0) return out_.push('}');
    const bool rewrite =
        frame.reorder || (frame.maybe_repeated && has_repeated_key(frame.first_entry, count));
    bool made = true;
    if (rewrite && typed_) {
      made = write_pairs(frame, count);
      writer_.entries_.resize(frame.first_entry);
      return made;
    }
    if (rewrite) made = reorder(frame, count);
    writer_.entries_.resize(frame.first_entry);
    if (made) out_.back() = '}';
    return made;
  }

  bool begin_array(uint32_t count, size_t, ArrayFrame& frame) {
    seen = true;
    frame.count = count;
    return out_.push('[');
  }
  bool array_element(ArrayFrame&, uint32_t, Value) { return out_.push(','); }
  bool end_array(ArrayFrame& frame, Value&) {
    if (frame.count == 0) return out_.push(']');
    out_.back() = ']';
    return true;
  }

  // Containers reached through pointers (see the decoder's notes): their text is kept by the
  // address of their first entry.
  bool find_shared(const uint8_t* at, SharedCharge& charge) {
    const JsonWriter::Shared* kept = kept_at(at);
    if (kept == nullptr) return false;
    charge = kept->charge;
    return true;
  }
  bool take_shared(const uint8_t* at, Value&) {
    const JsonWriter::Shared* kept = kept_at(at);
    if (kept == nullptr) return false;
    seen = true;
    non_ascii = non_ascii || kept->non_ascii;
    return out_.append(writer_.kept_text_.data() + kept->start, kept->length);
  }
  bool begin_shared(const uint8_t*) {
    if (!keep_) return false;
    writer_.recording_.push_back(out_.size());
    return true;
  }
  bool end_shared(const uint8_t* at, const SharedCharge& charge, Value&) {
    const size_t start = writer_.recording_.back();
    writer_.recording_.pop_back();
    const size_t length = out_.size() - start;
    if (length > JsonWriter::kMaxSharedText) return true;
    TextBuffer& kept = writer_.kept_text_;
    if (kept.size() + length > JsonWriter::kMaxKeptText) writer_.forget_shared();
    JsonWriter::Shared& slot = writer_.shared_[slot_of(at)];
    const auto* text = reinterpret_cast<const uint8_t*>(out_.data() + start);
    slot = JsonWriter::Shared{at, writer_.generation_, static_cast<uint32_t>(kept.size()),
                              static_cast<uint32_t>(length), !is_ascii_text(text, length), charge};
    return kept.append(out_.data() + start, length);
  }

 private:
  static size_t slot_of(const uint8_t* at) {
    const auto address = reinterpret_cast<uintptr_t>(at);
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ULL) >> 52) &
           (JsonWriter::kSharedSlots - 1);
  }
  const JsonWriter::Shared* kept_at(const uint8_t* at) const {
    if (!keep_) return nullptr;
    const JsonWriter::Shared& slot = writer_.shared_[slot_of(at)];
    return slot.at == at && slot.generation == writer_.generation_ ? &slot : nullptr;
  }
  static bool is_ascii_text(const uint8_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (text[i] & 0x80) return false;
    }
    return true;
  }

  void first(JsonKind item) {
    if (!seen) kind = item;
    seen = true;
  }

  bool open_wrapper(const char* text, size_t length) {
    first(JsonKind::kOther);
    return out_.append(text, length);
  }

  // Rewrites the map's body as {"$map":[["key",value],...]}, every entry as stored.
  bool write_pairs(MapFrame& frame, size_t count) {
    TextBuffer& body = writer_.reordered_;
    body.clear();
    if (!body.append("\"$map\":[", 8)) return false;
    for (size_t i = frame.first_entry; i < frame.first_entry + count; ++i) {
      const JsonWriter::Entry& e = writer_.entries_[i];
      // "key": from key_start, the value and its comma from value_start to end.
      if (!body.push('[') || !body.append(out_.data() + e.key_start, e.value_start - 1 - e.key_start) ||
          !body.push(',') || !body.append(out_.data() + e.value_start, e.end - 1 - e.value_start) ||
          !body.append("],", 2)) {
        return false;
      }
    }
    body.back() = ']';
    out_.resize_down(frame.body_start);
    return out_.append(body.data(), body.size()) && out_.push('}');
  }

  // A key's text, quotes and colon included: keys the host cannot tell apart (ill-formed UTF-8
  // it reads the same way) have the same text.
  std::string_view key_text(uint32_t entry) const {
    const JsonWriter::Entry& e = writer_.entries_[entry];
    return std::string_view(out_.data() + e.key_start, e.value_start - e.key_start);
  }

  bool has_repeated_key(size_t first, size_t count) {
    if (count <= 16) {
      for (size_t i = first + 1; i < first + count; ++i) {
        for (size_t j = first; j < i; ++j) {
          if (key_text(static_cast<uint32_t>(i)) == key_text(static_cast<uint32_t>(j))) return true;
        }
      }
      return false;
    }
    sort_by_key(first, count);
    const auto& order = writer_.order_;
    for (size_t i = 1; i < order.size(); ++i) {
      if (key_text(order[i]) == key_text(order[i - 1])) return true;
    }
    return false;
  }

  // The map's entries by key text; entries with the same key stay in stored order.
  void sort_by_key(size_t first, size_t count) {
    auto& order = writer_.order_;
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(first + i);
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return key_text(a) < key_text(b); });
  }

  // Rewrites the map's body as the host object lists it: index keys first, ascending, then the
  // others in the order they first appear, each key once with the last value given for it.
  bool reorder(MapFrame& frame, size_t count) {
    sort_by_key(frame.first_entry, count);
    const auto& order = writer_.order_;
    auto& kept = writer_.kept_;
    kept.clear();
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && key_text(order[j]) == key_text(order[i])) ++j;
      const std::string_view text = key_text(order[i]);
      // The text is "key": with the quotes and colon around the key's own text.
      const auto* digits = reinterpret_cast<const uint8_t*>(text.data() + 1);
      const size_t length = text.size() - 3;
      uint64_t rank = (uint64_t{1} << 32) + (order[i] - frame.first_entry);
      if (is_index_key(digits, length)) {
        rank = 0;
        for (size_t d = 0; d < length; ++d) rank = rank * 10 + (digits[d] - '0');
      }
      kept.push_back(JsonWriter::Kept{rank, order[j - 1]});
      i = j;
    }
    std::sort(kept.begin(), kept.end(),
              [](const JsonWriter::Kept& a, const JsonWriter::Kept& b) { return a.rank < b.rank; });
    TextBuffer& body = writer_.reordered_;
    body.clear();
    for (const JsonWriter::Kept& k : kept) {
      const JsonWriter::Entry& e = writer_.entries_[k.entry];
      if (!body.append(out_.data() + e.key_start, e.end - e.key_start)) return false;
    }
    out_.resize_down(frame.body_start);
    return out_.append(body.data(), body.size());
  }

  JsonWriter& writer_;
  TextBuffer& out_;
  const bool keep_;
  const bool typed_;
};

void JsonWriter::forget_shared() {
  ++generation_;
  kept_text_.clear();
}

Status JsonWriter::write_value(DataSectionDecoder& decoder, TextBuffer& out, JsonText& text) {
  return write_value(decoder, 0, out, text);
}

Status JsonWriter::write_value(DataSectionDecoder& decoder, uint64_t serial, TextBuffer& out,
                               JsonText& text) {
  const bool keep = serial != 0;
  if (keep && serial != serial_) {
    forget_shared();
    serial_ = serial;
    if (shared_.empty()) shared_.resize(kSharedSlots);
  }
  const size_t start = out.size();
  const size_t entries = entries_.size();
  recording_.clear();
  JsonBuilder builder(*this, out, keep);
  JsonBuilder::Value value = 0;
  Status status = decoder.decode_value(builder, value);
  if (!status.ok()) {
    out.resize_down(start);
    entries_.resize(entries);
    return status;
  }
  text = JsonText{start, out.size() - start, builder.non_ascii, builder.kind};
  return Status();
}

Status JsonWriter::write_record(const uint8_t* data, size_t size, size_t offset, TextBuffer& out,
                                JsonText& text) {
  DataSectionDecoder decoder(data, size, offset);
  return write_value(decoder, out, text);
}

}  // namespace ipdex::format
