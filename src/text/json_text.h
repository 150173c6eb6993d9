// JSON text of data-section values, written straight from the bytes: the text the host's
// JSON.stringify gives for the value a lookup decodes (with 64- and 128-bit integers exact, bytes
// as base64 and the non-finite numbers as strings). The decode is the record decoder's own, so a
// value fails here exactly where, and with the status with which, it fails to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/decoder.h"
#include "format/status.h"
#include "text/text_buffer.h"

namespace ipdex::format {

// What a value's text is the text of, where a string's text alone cannot tell.
enum class JsonKind : uint8_t { kString, kBytes, kOther };

// The text of one value, appended to a caller's buffer.
struct JsonText {
  size_t start = 0;
  size_t length = 0;
  // Whether any byte of the text is at or above 0x80.
  bool non_ascii = false;
  JsonKind kind = JsonKind::kOther;
};

// How values are written. kHost: the text JSON.stringify gives for the value a lookup decodes.
// kTyped: every value with its exact type, for `ipdex export --typed`, where JSON alone cannot
// say it, as a one-member object {"$TYPE": ...}:
//   uint16                 a bare integer
//   uint32                 a bare integer from 65536 up, else {"$uint32": n}
//   int32                  a bare integer below 0, else {"$int32": n}
//   uint64, uint128        {"$uint64": "digits"}, {"$uint128": "digits"}
//   double                 a bare number when it has a fraction, else {"$double": n}, with
//                          "NaN", "Infinity" and "-Infinity" as strings
//   float                  {"$float": n} with the float's shortest digits, non-finite as above
//   bytes                  {"$bytes": "base64"}
//   map                    an object, in stored order; {"$map": [["key", value], ...]} when a
//                          key is repeated, integer-like (which hosts reorder) or starts with "$"
//   utf8_string, boolean, array   as JSON has them
// Bare values are those `ipdex build` reads back as the same type.
enum class JsonStyle : uint8_t { kHost, kTyped };

// Writes values as JSON text into a buffer; keep one for many values, so that its stacks stop
// allocating once grown.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kHost) : style_(style) {}

  // Appends the text of the value at the decoder's position. On failure the buffer is as it
  // was before the call.
  Status write_value(DataSectionDecoder& decoder, TextBuffer& out, JsonText& text);
  // As write_value, keeping the text of containers records share through pointers (such as a
  // country's map) for the next records of the same database, which `serial` names (see
  // OpenDatabase::serial): their text is copied instead of written again.
  Status write_value(DataSectionDecoder& decoder, uint64_t serial, TextBuffer& out,
                     JsonText& text);
  // The record at `offset` of a data section of `size` bytes, decoded with fresh limits.
  Status write_record(const uint8_t* data, size_t size, size_t offset, TextBuffer& out,
                      JsonText& text);

 private:
  friend class JsonBuilder;
  // A map entry's text in the buffer: `"key":` from key_start to value_start, the value and its
  // comma up to end.
  struct Entry {
    size_t key_start;
    size_t value_start;
    size_t end;
  };
  // A map entry kept by a reordered map, ranked where the host object lists it.
  struct Kept {
    uint64_t rank;
    uint32_t entry;
  };
  // A kept container's text: where it is in `kept_text_`, and what its decode charged.
  struct Shared {
    const uint8_t* at = nullptr;
    uint64_t generation = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    bool non_ascii = false;
    SharedCharge charge;
  };
  static constexpr size_t kSharedSlots = 4096;
  static constexpr size_t kMaxKeptText = size_t{8} << 20;
  static constexpr uint32_t kMaxSharedText = 16384;
  void forget_shared();

  const JsonStyle style_;
  std::vector<Entry> entries_;
  // Scratch of the rare maps that need their entries reordered.
  std::vector<uint32_t> order_;
  std::vector<Kept> kept_;
  TextBuffer reordered_;
  // Kept containers, for the database `serial_` only; an entry is live when it carries the
  // current generation, so forgetting them all is one increment.
  uint64_t serial_ = 0;
  uint64_t generation_ = 1;
  std::vector<Shared> shared_;
  TextBuffer kept_text_;
  // Where the text of the containers being kept starts in the output (they nest).
  std::vector<size_t> recording_;
};

}  // namespace ipdex::format
