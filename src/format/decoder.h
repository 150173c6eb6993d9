// Reader of the data-section encoding, with the per-decode limits that protect the process from
// corrupt or hostile files. Works on plain bytes; it never allocates on the success path.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>

#include "format/status.h"

namespace ipdex::format {

enum class DataType : uint8_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kDataCacheContainer = 12,
  kEndMarker = 13,
  kBoolean = 14,
  kFloat = 15,
};

inline constexpr uint32_t kMaxDepth = 512;
inline constexpr uint32_t kMaxValues = 65536;
inline constexpr uint32_t kMaxStringBytes = 2097152;

// Overflow-safe bounds test: [offset, offset + length) lies within [0, size).
inline constexpr bool within(size_t offset, size_t length, size_t size) {
  return length <= size && offset <= size - length;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(const uint8_t* bytes, size_t length);

// A control byte with its size (or pointer target) decoded; nothing of the content read yet.
struct Header {
  // The type number: 1..15 for known types, up to 262 for extended types the reader refuses.
  uint32_t type = 0;
  // Entry count for maps, element count for arrays, content length for everything else.
  uint32_t size = 0;
  // For pointers: the target offset, and the number of pointer bytes that followed the control byte.
  uint32_t pointer_target = 0;
  uint8_t pointer_bytes = 0;
};

// What decoding a container charged against the limits: values, string and bytes budget, and
// the depth it reached below the level it started at.
struct SharedCharge {
  uint32_t values = 0;
  uint32_t bytes = 0;
  uint32_t depth = 0;
};

// A builder that keeps what it built of containers reached through pointers, which writers use
// for values records share, provides:
//   bool find_shared(const uint8_t* at, SharedCharge& charge);   a kept value for the container
//   bool take_shared(const uint8_t* at, Value& out);             builds it from what was kept
//   bool begin_shared(const uint8_t* at);                        whether to keep this one
//   bool end_shared(const uint8_t* at, const SharedCharge& charge, Value& out);
// where `at` is the container's first entry. A kept value is only taken when the limits allow
// what its decode charged, which is then charged again, so a record decodes or fails as it
// would without it.
template <class Builder>
concept SharesContainers = requires(Builder& builder, const uint8_t* at, SharedCharge& charge,
                                    typename Builder::Value& out) {
  { builder.find_shared(at, charge) } -> std::same_as<bool>;
  { builder.take_shared(at, out) } -> std::same_as<bool>;
  { builder.begin_shared(at) } -> std::same_as<bool>;
  { builder.end_shared(at, charge, out) } -> std::same_as<bool>;
};

// A builder that writes as it goes (text, say) hears of each map key before its value:
//   bool map_key(MapFrame& frame, const uint8_t* key, size_t key_length);
// map_entry still follows the value.
template <class Builder>
concept SeesKeysFirst = requires(Builder& builder, typename Builder::MapFrame& frame,
                                 const uint8_t* key, size_t length) {
  { builder.map_key(frame, key, length) } -> std::same_as<bool>;
};

// A builder that tells uint16 from uint32 values (typed text, say) provides
//   bool u16(uint16_t v, Value& out);
// and gets the uint32 values alone through u32.
template <class Builder>
concept TellsUint16 = requires(Builder& builder, uint16_t v, typename Builder::Value& out) {
  { builder.u16(v, out) } -> std::same_as<bool>;
};

// One scalar value, read whole.
struct Scalar {
  DataType type;
  uint32_t size;
  union {
    uint64_t u64;   // uint16, uint32, uint64, low word of uint128
    int32_t i32;
    double f64;
    float f32;
    bool boolean;
  };
  uint64_t u128_high;     // high word of uint128
  const uint8_t* bytes;   // content of strings and bytes values
};

class DataSectionDecoder {
 public:
  // `data` holds `end` bytes; no byte at or past `end` is read. Offsets are relative to `data`.
  DataSectionDecoder(const uint8_t* data, size_t end, size_t position)
      : data_(data), end_(end), position_(position) {}

  const uint8_t* data() const { return data_; }
  size_t end() const { return end_; }
  size_t position() const { return position_; }
  void seek(size_t position) { position_ = position; }
  uint32_t depth() const { return depth_; }
  bool limits_active() const { return limits_active_; }
  uint32_t values_used() const { return values_used_; }
  uint32_t byte_budget() const { return byte_budget_; }

  // Reads the control byte, extended type and size bytes (or the pointer bytes) at the position.
  // Pointers are not followed. Only "unexpected end of buffer" can fail here.
  Status read_header(Header& out);

  // Reads the header at the position and follows pointers (each one a level of depth, failing
  // at depth 512 with the pointer target as offset). On return the position is just past the
  // final header; `resume` is where the value ends as seen by the caller (past the first pointer's
  // bytes when one was met, else 0), and `pointers` is how many levels were added.
  Status read_header_following(Header& out, size_t& resume, uint32_t& pointers);

  // Reads the content of a scalar, string or bytes value whose header was just read, applying the
  // size rules and (when limits are active) the string and bytes budget.
  Status read_scalar(const Header& header, Scalar& out);

  // Accepts entering a map or array: activates the limits, charges 2n (map) or n (array) values,
  // tests and raises the depth. The position must be at the first entry.
  Status enter_container(const Header& header);
  // Lowers the depth after the last entry and tests that the position did not pass the end.
  Status leave_container();
  // Gives back the depth levels of followed pointers.
  void leave_pointers(uint32_t pointers) { depth_ -= pointers; }

  // Reads a map key: a string or bytes value, directly or through exactly one pointer; the
  // position ends past the key (or past the pointer's bytes).
  Status read_key(const uint8_t*& key, uint32_t& length);

  // Skips the value at the position without producing anything and without recursion;
  // pointers are skipped as their own bytes, containers are counted against the value limit.
  Status skip_value();

  // Typed reads (metadata): pointers followed; the wrong type fails "expected {name}, got type {n}".
  Status read_u16(uint16_t& out);
  Status read_u32(uint32_t& out);
  Status read_u64(uint64_t& out);
  // A string tested for valid UTF-8.
  Status read_string(const uint8_t*& bytes, uint32_t& length);
  // Enters a map (or array) and returns its entry count; call leave_container() when done.
  // When the container was reached through a pointer, `resume` is the position to return to.
  Status read_map(uint32_t& count, size_t& resume, uint32_t& pointers);
  Status read_array(uint32_t& count, size_t& resume, uint32_t& pointers);

  // Whether the value at the position (through one pointer) is a map or an array; also true
  // when its header cannot be read, which the full decode then reports.
  bool at_container() const;

  // Decodes the value at the position into `out` through `builder` (see the Builder notes below).
  // The position ends just past the value, or past the pointer's bytes when it was a pointer.
  template <class Builder>
  Status decode_value(Builder& builder, typename Builder::Value& out);

 private:
  template <class Builder>
  Status decode_container(const Header& header, Builder& builder, typename Builder::Value& out);
  // A container reached through pointers, built from what the builder kept of it where the
  // limits allow, else decoded (and kept when the builder wants it).
  template <class Builder>
  Status decode_shared(const Header& header, Builder& builder, typename Builder::Value& out);
  // A value: the simple items inline (so in every container's loop), anything else through
  // decode_general, which reads headers and follows pointers in full.
  template <class Builder>
  [[gnu::always_inline]] inline Status decode_member(Builder& builder,
                                                     typename Builder::Value& out);
  template <class Builder>
  Status decode_general(Builder& builder, typename Builder::Value& out);
  // Fast paths for the items records are mostly made of, read inline: false means "not such an
  // item, or not simple", and the caller takes the general path from the unchanged position.
  template <class Builder>
  [[gnu::always_inline]] inline bool decode_simple(Builder& builder, typename Builder::Value& out,
                                                   bool& built);
  bool read_simple_key(const uint8_t*& key, uint32_t& length);
 public:
  // Skips a pointer, or a short string, bytes, double, uint16 or uint32 value, inline; false
  // leaves the position unchanged for skip_value().
  bool skip_simple();
  // A map key read inline when it is a short string (directly or through one pointer), else
  // through read_key.
  Status read_key_fast(const uint8_t*& key, uint32_t& length) {
    if (read_simple_key(key, length)) return Status();
    return read_key(key, length);
  }
  Status skip_value_fast() {
    if (skip_simple()) return Status();
    return skip_value();
  }

 private:
  Status fail(ErrorKind kind, const char* message) const;

  const uint8_t* data_;
  size_t end_;
  size_t position_;
  uint32_t depth_ = 0;
  // The deepest level a descent has needed so far (a container entered, a pointer followed).
  uint32_t peak_ = 0;
  bool limits_active_ = false;
  uint32_t values_used_ = 0;
  uint32_t byte_budget_ = kMaxStringBytes;
};

// A Builder turns decoded items into values of its own kind. It provides:
//   using Value; using MapFrame; using ArrayFrame;
//   bool string(const uint8_t* bytes, size_t length, Value& out);
//   bool bytes(const uint8_t* bytes, size_t length, Value& out);
//   bool f64(double v, Value& out);  bool f32(float v, Value& out);
//   bool u32(uint32_t v, Value& out) (uint16 and uint32, see TellsUint16);
//   bool i32(int32_t v, Value& out);
//   bool u64(uint64_t v, Value& out);  bool u128(uint64_t high, uint64_t low, Value& out);
//   bool boolean(bool v, Value& out);
//   bool begin_map(uint32_t count, size_t bytes_left, MapFrame& frame);
//   bool map_entry(MapFrame& frame, const uint8_t* key, size_t key_length, Value value);
//   bool end_map(MapFrame& frame, Value& out);
//   bool begin_array(uint32_t count, size_t bytes_left, ArrayFrame& frame);
//   bool array_element(ArrayFrame& frame, uint32_t index, Value value);
//   bool end_array(ArrayFrame& frame, Value& out);
// `bytes_left` is the number of data bytes after the container's header. A false return means the
// builder failed (it keeps its own record of why); the decode then fails with a decoding error.

}  // namespace ipdex::format

#include "format/decoder_inl.h"
