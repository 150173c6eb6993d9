/*
 * Decodes the data section one item at a time, from a position that advances as items are read. A
 * read starts with a header, whose pointers may be followed, and goes on with read_scalar for a
 * plain value or enter_container for a map or array; the caller then reads the entries, closes the
 * container and returns from any pointers. Nesting depth, the number of values and the bytes of
 * strings are limits kept in the decoder across calls, so enter and leave calls must pair up. The
 * typed reads at the end wrap these steps for callers that know which type they expect, while
 * skip_value passes over a value without following its pointers.
 */
#include "format/decoder.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "format/utf8.h"

namespace ipdex::format {
namespace {

constexpr uint32_t kPointer = static_cast<uint32_t>(DataType::kPointer);
constexpr uint32_t kString = static_cast<uint32_t>(DataType::kString);
constexpr uint32_t kDouble = static_cast<uint32_t>(DataType::kDouble);
constexpr uint32_t kBytes = static_cast<uint32_t>(DataType::kBytes);
constexpr uint32_t kUint16 = static_cast<uint32_t>(DataType::kUint16);
constexpr uint32_t kUint32 = static_cast<uint32_t>(DataType::kUint32);
constexpr uint32_t kMap = static_cast<uint32_t>(DataType::kMap);
constexpr uint32_t kInt32 = static_cast<uint32_t>(DataType::kInt32);
constexpr uint32_t kUint64 = static_cast<uint32_t>(DataType::kUint64);
constexpr uint32_t kUint128 = static_cast<uint32_t>(DataType::kUint128);
constexpr uint32_t kArray = static_cast<uint32_t>(DataType::kArray);
constexpr uint32_t kBoolean = static_cast<uint32_t>(DataType::kBoolean);
constexpr uint32_t kFloat = static_cast<uint32_t>(DataType::kFloat);

constexpr const char kEndOfBuffer[] = "unexpected end of buffer";
constexpr const char kDepthExceeded[] =
    "exceeded maximum data structure depth; database is likely corrupt";
constexpr const char kValuesExceeded[] = "exceeded maximum number of data structure values";
constexpr const char kBudgetExceeded[] =
    "exceeded maximum size of data structure string and bytes values";
constexpr const char kStringPastEnd[] = "string length exceeds buffer";

// The content-length rule of one fixed-width type; `name` doubles as the failure text's name.
struct ScalarRule {
  const char* name;
  uint32_t min_size;
  uint32_t max_size;
};

// Rules for every type read as a plain number; strings, bytes, booleans and containers have
// their own handling. A null name marks a type that is not a plain number.
inline ScalarRule number_rule(uint32_t type) {
  // Integers may be stored in fewer bytes than their full width, even none, while the two floating
  // point types must have their exact size.
  switch (type) {
    case kDouble:
      return {"double", 8, 8};
    case kUint16:
      return {"u16", 0, 2};
    case kUint32:
      return {"u32", 0, 4};
    case kInt32:
      return {"i32", 0, 4};
    case kUint64:
      return {"u64", 0, 8};
    case kUint128:
      return {"u128", 0, 16};
    case kFloat:
      return {"float", 4, 4};
    default:
      return {nullptr, 0, 0};
  }
}

// The control byte and, for extended types, the type byte after it. False at the end of the data.
inline bool read_type(const uint8_t* data, size_t end, size_t& pos, uint8_t& control,
                      uint32_t& type) {
  if (pos >= end) {
    return false;
  }
  control = data[pos++];
  // The top three bits hold the type, and zero there means that the next byte extends it: control
  // 0x02 followed by 0x04 is type 7 + 4 = 11 with size 2. Extended types therefore reach 7 + 255 =
  // 262. `pos` is the caller's local copy, so a failure here does not move the decoder.
  type = control >> 5;
  if (type == 0) {
    if (pos >= end) {
      return false;
    }
    type = 7u + data[pos++];
  }
  return true;
}

// The size that follows the type; false when a size byte is missing.
inline bool read_size(const uint8_t* data, size_t end, size_t& pos, uint8_t control,
                      uint32_t& size) {
  const uint32_t low = control & 0x1Fu;
  if (low < 29) {
    size = low;
    return true;
  }
  // Values 29, 30 and 31 announce one, two or three size bytes. Each form starts where the shorter
  // one ends, 285 being 29 + 256 and 65821 being 285 + 65536, so no size has two encodings. Low
  // bits of 29 followed by the byte 10 give a size of 39.
  const size_t extra = low - 28;
  if (!within(pos, extra, end)) {
    return false;
  }
  const uint8_t* p = data + pos;
  pos += extra;
  if (extra == 1) {
    size = 29u + p[0];
  } else if (extra == 2) {
    size = 285u + ((uint32_t{p[0]} << 8) | p[1]);
  } else {
    size = 65821u + ((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
  }
  return true;
}

// Bits 3 and 4 hold the number of pointer bytes less one: control 0x28 has 01 there, so two bytes
// follow.
inline uint32_t pointer_length(uint8_t control) { return ((control >> 3) & 3u) + 1; }

inline uint32_t pointer_value(uint8_t control, const uint8_t* p) {
  return detail::pointer_target(control, p);
}

inline uint64_t read_big_endian(const uint8_t* p, size_t n) {
  return detail::big_endian(p, static_cast<uint32_t>(n));
}

[[gnu::cold]] Status size_error(const char* name, uint32_t size, size_t offset) {
  std::string text(name);
  text += " of size ";
  text += std::to_string(size);
  return Status(ErrorKind::kInvalidDatabase, std::move(text), offset);
}

[[gnu::cold]] Status unknown_type(uint32_t type, size_t offset) {
  return Status(ErrorKind::kInvalidDatabase, "unknown data type: " + std::to_string(type), offset);
}

// Decimal text of a 128-bit value, by long division over 32-bit limbs.
std::string u128_decimal(uint64_t high, uint64_t low) {
  // Each pass divides the whole number by ten, from the highest limb down, carrying the remainder
  // into the next limb. As the remainder is below 10, the quotient still fits in 32 bits. For 2^32
  // the limbs are 0, 0, 1, 0, and the first pass leaves remainder 6, the last digit of 4294967296.
  // Zero still yields one digit because the test comes after the store, and the largest value has
  // 39 digits, which fit the buffer.
  uint32_t limbs[4] = {static_cast<uint32_t>(high >> 32), static_cast<uint32_t>(high),
                       static_cast<uint32_t>(low >> 32), static_cast<uint32_t>(low)};
  char digits[40];
  size_t count = 0;
  for (;;) {
    uint64_t remainder = 0;
    bool nonzero = false;
    for (uint32_t& limb : limbs) {
      const uint64_t current = (remainder << 32) | limb;
      limb = static_cast<uint32_t>(current / 10);
      remainder = current % 10;
      nonzero |= limb != 0;
    }
    digits[count++] = static_cast<char>('0' + remainder);
    if (!nonzero) {
      break;
    }
  }
  // The digits were produced lowest first, so they are taken from the back.
  std::string text;
  while (count > 0) {
    text += digits[--count];
  }
  return text;
}

template <class T>
std::string float_text(T value) {
  // Without a precision, to_chars writes the shortest text that reads back as the same value,
  // which fits well within 64 bytes for both float and double.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

[[gnu::cold]] Status key_type_error(const std::string& found) {
  // Recorded without an offset: the value was read whole before its type was judged.
  return Status(ErrorKind::kDecoding,
                "invalid type: " + found + ", expected raw MaxMind DB map-key bytes");
}

// Shared head of the typed reads: the item with pointers followed, a container counted and
// depth-tested before its type is judged.
Status typed_header(DataSectionDecoder& decoder, uint32_t wanted, const char* name, Header& header,
                    size_t& resume, uint32_t& pointers) {
  IPDEX_TRY(decoder.read_header_following(header, resume, pointers));
  // An extended type byte of 249 or more gives a number from 256 up. Such a number is reported as
  // unknown here, before it could be called a mismatch with the wanted type.
  if (header.type >= 256) {
    return unknown_type(header.type, decoder.position());
  }
  // A container of the wrong type is still charged, so exceeding a limit is reported in preference
  // to the type mismatch. On success with a wanted map or array, its depth level stays taken until
  // the caller calls leave_container.
  if (header.type == kMap || header.type == kArray) {
    IPDEX_TRY(decoder.enter_container(header));
  }
  if (header.type != wanted) {
    return Status(ErrorKind::kDecoding,
                  std::string("expected ") + name + ", got type " + std::to_string(header.type),
                  decoder.position());
  }
  return Status();
}

// To be called after the value has been read, since seeking back earlier would lose the target's
// position. Without a pointer the decoder already stands behind the value, and `resume` is 0 and
// must not be used.
void finish_pointers(DataSectionDecoder& decoder, size_t resume, uint32_t pointers) {
  if (pointers != 0) {
    decoder.leave_pointers(pointers);
    decoder.seek(resume);
  }
}

}  // namespace

bool is_valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes are passed in one step; the length test keeps the word inside the input.
    // Shorter rests and mixed words go byte by byte or sequence by sequence below. Empty input is
    // valid.
    if (n - i >= 8 && ascii_word(s + i)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t skip = 0;
    const size_t length = utf8_sequence(s + i, n - i, skip);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

Status DataSectionDecoder::fail(ErrorKind kind, const char* message) const {
  return Status(kind, message, position_);
}

// Works on a copy of the position and stores it only on success, so a failed read leaves the
// decoder at the start of the item. A pointer's target is not compared with the end here: if it
// lies outside the data, the read_type of the next header read there fails.
Status DataSectionDecoder::read_header(Header& out) {
  size_t pos = position_;
  uint8_t control;
  uint32_t type;
  if (!read_type(data_, end_, pos, control, type)) {
    return Status(ErrorKind::kInvalidDatabase, kEndOfBuffer, pos);
  }
  out.type = type;
  if (type == kPointer) {
    const uint32_t length = pointer_length(control);
    if (!within(pos, length, end_)) {
      return Status(ErrorKind::kInvalidDatabase, kEndOfBuffer, pos);
    }
    out.size = 0;
    out.pointer_target = pointer_value(control, data_ + pos);
    out.pointer_bytes = static_cast<uint8_t>(length);
    position_ = pos + length;
    return Status();
  }
  if (!read_size(data_, end_, pos, control, out.size)) {
    return Status(ErrorKind::kInvalidDatabase, kEndOfBuffer, pos);
  }
  out.pointer_target = 0;
  out.pointer_bytes = 0;
  position_ = pos;
  return Status();
}

// Follows a chain of pointers to the first header that is not one. `resume` is set at the first
// pointer only, because the surrounding data continues behind that one and not behind later links.
// Each link takes a depth level, so a pointer cycle ends at kMaxDepth instead of looping. The
// levels stay taken until the caller passes `pointers` to leave_pointers.
Status DataSectionDecoder::read_header_following(Header& out, size_t& resume, uint32_t& pointers) {
  resume = 0;
  pointers = 0;
  IPDEX_TRY(read_header(out));
  while (out.type == kPointer) {
    if (depth_ >= kMaxDepth) {
      return Status(ErrorKind::kInvalidDatabase, kDepthExceeded, out.pointer_target);
    }
    if (pointers == 0) {
      resume = position_;
    }
    ++depth_;
    if (depth_ > peak_) peak_ = depth_;
    ++pointers;
    position_ = out.pointer_target;
    IPDEX_TRY(read_header(out));
  }
  return Status();
}

Status DataSectionDecoder::read_scalar(const Header& header, Scalar& out) {
  const uint32_t size = header.size;
  const uint32_t type = header.type;
  out.size = size;
  out.u64 = 0;
  out.u128_high = 0;
  out.bytes = nullptr;

  if (type == kString || type == kBytes) {
    // The budget comes before the bounds, so a huge declared size fails as a limit.
    if (limits_active_) {
      // Reached only once enter_container or skip_value has turned the limits on, so a string that
      // stands alone at the top is not charged.
      if (size > byte_budget_) {
        return fail(ErrorKind::kLimitExceeded, kBudgetExceeded);
      }
      byte_budget_ -= size;
    }
    if (!within(position_, size, end_)) {
      return type == kString ? fail(ErrorKind::kInvalidDatabase, kStringPastEnd)
                             : size_error("bytes", size, position_);
    }
    out.type = static_cast<DataType>(type);
    out.bytes = data_ + position_;
    position_ += size;
    return Status();
  }

  if (type == kBoolean) {
    if (size > 1) {
      return size_error("bool", size, position_);
    }
    out.type = DataType::kBoolean;
    out.boolean = size == 1;
    return Status();
  }

  const ScalarRule rule = number_rule(type);
  if (rule.name == nullptr) {
    if (type == kPointer || type == kMap || type == kArray) {
      // Containers and pointers have their own entry points; reaching here is a caller's mistake.
      return fail(ErrorKind::kDecoding, "expected scalar, got a container or pointer");
    }
    return unknown_type(type, position_);
  }
  // The size rule comes first in the test, but a wrong size and content past the end give the same
  // error.
  if (size < rule.min_size || size > rule.max_size || !within(position_, size, end_)) {
    return size_error(rule.name, size, position_);
  }
  const uint8_t* p = data_ + position_;
  position_ += size;
  out.type = static_cast<DataType>(type);
  switch (type) {
    case kDouble:
      out.f64 = std::bit_cast<double>(read_big_endian(p, 8));
      break;
    case kFloat:
      out.f32 = std::bit_cast<float>(static_cast<uint32_t>(read_big_endian(p, 4)));
      break;
    case kInt32:
      // Four bytes are two's complement; shorter values are taken as unsigned (no sign extension).
      out.i32 = static_cast<int32_t>(static_cast<uint32_t>(read_big_endian(p, size)));
      break;
    case kUint128:
      // The last eight bytes form the low word and whatever precedes them the high one: of 10
      // bytes, 2 go to the high word.
      if (size > 8) {
        out.u128_high = read_big_endian(p, size - 8);
        out.u64 = read_big_endian(p + size - 8, 8);
      } else {
        out.u64 = read_big_endian(p, size);
      }
      break;
    default:
      out.u64 = read_big_endian(p, size);
      break;
  }
  return Status();
}

// Charges the declared entries before any of them is read, so a huge count fails at once. A map of
// 3 entries costs 6 values, keys and values each counting. The first container also starts the
// count at 1, for itself.
Status DataSectionDecoder::enter_container(const Header& header) {
  const uint32_t need = header.type == kMap ? header.size * 2 : header.size;
  if (!limits_active_) {
    limits_active_ = true;
    values_used_ = 1;
  }
  // values_used_ never exceeds kMaxValues, so the subtraction cannot wrap; the largest declared
  // size (16,843,036) doubled still fits in 32 bits.
  if (need > kMaxValues - values_used_) {
    return fail(ErrorKind::kLimitExceeded, kValuesExceeded);
  }
  values_used_ += need;
  if (depth_ >= kMaxDepth) {
    return fail(ErrorKind::kInvalidDatabase, kDepthExceeded);
  }
  ++depth_;
  if (depth_ > peak_) peak_ = depth_;
  return Status();
}

// Gives back the level taken by enter_container, so it must be called once per successful enter,
// after the last entry. It also catches contents whose reading moved the position past the end of
// the data.
Status DataSectionDecoder::leave_container() {
  --depth_;
  if (position_ > end_) {
    return fail(ErrorKind::kInvalidDatabase, "skipped value extends beyond buffer");
  }
  return Status();
}

// Accepts a string or bytes, directly or behind a single pointer; a second pointer fails. The hop
// takes no depth level, so the caller has nothing to give back. The key points into the data
// itself and is not checked for valid UTF-8 here. Only the successful path returns to `resume`, as
// the others end in an error.
Status DataSectionDecoder::read_key(const uint8_t*& key, uint32_t& length) {
  Header header;
  IPDEX_TRY(read_header(header));
  size_t resume = 0;
  const bool through_pointer = header.type == kPointer;
  if (through_pointer) {
    resume = position_;
    position_ = header.pointer_target;
    IPDEX_TRY(read_header(header));
    if (header.type == kPointer) {
      return fail(ErrorKind::kInvalidDatabase, "pointer points to another pointer");
    }
  }

  switch (header.type) {
    case kString:
    case kBytes: {
      Scalar scalar;
      IPDEX_TRY(read_scalar(header, scalar));
      key = scalar.bytes;
      length = scalar.size;
      if (through_pointer) {
        position_ = resume;
      }
      return Status();
    }
    case kMap:
      // A container can never be a key, but entering it first lets an exceeded value or depth
      // limit be reported ahead of the type error.
      IPDEX_TRY(enter_container(header));
      return key_type_error("map");
    case kArray:
      IPDEX_TRY(enter_container(header));
      return key_type_error("sequence");
    default:
      break;
  }

  // Any other type is read whole first, so its own size rules and unknown types fail as such.
  Scalar scalar;
  IPDEX_TRY(read_scalar(header, scalar));
  switch (scalar.type) {
    case DataType::kBoolean:
      return key_type_error(scalar.boolean ? "boolean `true`" : "boolean `false`");
    case DataType::kInt32:
      return key_type_error("integer `" + std::to_string(scalar.i32) + "`");
    case DataType::kUint128:
      return key_type_error("integer `" + u128_decimal(scalar.u128_high, scalar.u64) + "`");
    case DataType::kDouble:
      return key_type_error("floating point `" + float_text(scalar.f64) + "`");
    case DataType::kFloat:
      return key_type_error("floating point `" + float_text(scalar.f32) + "`");
    default:
      return key_type_error("integer `" + std::to_string(scalar.u64) + "`");
  }
}

Status DataSectionDecoder::skip_value() {
  // Items still to skip. Containers add their entries here instead of recursing, so nesting
  // costs no stack; the value limit bounds the count.
  uint32_t pending = 1;
  while (pending != 0) {
    // One item is taken off and a container puts its entries on: a map of 2 entries goes from 1 to
    // 0 and then to 4, for two keys and two values. An empty container adds nothing.
    --pending;
    size_t pos = position_;
    uint8_t control;
    uint32_t type;
    if (!read_type(data_, end_, pos, control, type)) {
      return Status(ErrorKind::kInvalidDatabase, kEndOfBuffer, pos);
    }
    // The target is not visited, as only the pointer's own bytes stand between this value and the
    // next.
    if (type == kPointer) {
      const uint32_t length = pointer_length(control);
      if (!within(pos, length, end_)) {
        return size_error("pointer", length, pos);
      }
      position_ = pos + length;
      continue;
    }
    uint32_t size;
    if (!read_size(data_, end_, pos, control, size)) {
      return Status(ErrorKind::kInvalidDatabase, kEndOfBuffer, pos);
    }
    position_ = pos;

    switch (type) {
      case kMap:
      case kArray: {
        const uint32_t need = type == kMap ? size * 2 : size;
        // Uses the same account as enter_container, so skipped entries count towards the value
        // limit just as decoded ones do. Depth is left alone.
        if (!limits_active_) {
          limits_active_ = true;
          values_used_ = 1;
        }
        if (need > kMaxValues - values_used_) {
          return fail(ErrorKind::kLimitExceeded, kValuesExceeded);
        }
        values_used_ += need;
        pending += need;
        break;
      }
      case kString:
      case kBytes:
        if (!within(position_, size, end_)) {
          return size_error(type == kString ? "string" : "bytes", size, position_);
        }
        position_ += size;
        break;
      case kBoolean:
        if (size > 1) {
          return size_error("bool", size, position_);
        }
        break;
      // Sizes are checked as in read_scalar, so a malformed number or an unknown type fails even
      // when its value is not wanted.
      default: {
        const ScalarRule rule = number_rule(type);
        if (rule.name == nullptr) {
          return unknown_type(type, position_);
        }
        if (size < rule.min_size || size > rule.max_size || !within(position_, size, end_)) {
          return size_error(rule.name, size, position_);
        }
        position_ += size;
        break;
      }
    }
  }
  return Status();
}

namespace {

// A typed read of an unsigned integer type, with pointers followed.
Status read_unsigned(DataSectionDecoder& decoder, uint32_t type, const char* name,
                     uint64_t& out) {
  Header header;
  size_t resume;
  uint32_t pointers;
  IPDEX_TRY(typed_header(decoder, type, name, header, resume, pointers));
  Scalar scalar;
  IPDEX_TRY(decoder.read_scalar(header, scalar));
  // Set only after both reads succeeded, so on an error the caller's value keeps what it held.
  out = scalar.u64;
  finish_pointers(decoder, resume, pointers);
  return Status();
}

}  // namespace

Status DataSectionDecoder::read_u16(uint16_t& out) {
  uint64_t value = 0;
  IPDEX_TRY(read_unsigned(*this, kUint16, "u16", value));
  // The size rule admits at most two bytes for this type, so the narrowing below loses nothing.
  out = static_cast<uint16_t>(value);
  return Status();
}

Status DataSectionDecoder::read_u32(uint32_t& out) {
  uint64_t value = 0;
  IPDEX_TRY(read_unsigned(*this, kUint32, "u32", value));
  out = static_cast<uint32_t>(value);
  return Status();
}

Status DataSectionDecoder::read_u64(uint64_t& out) { return read_unsigned(*this, kUint64, "u64", out); }

Status DataSectionDecoder::read_string(const uint8_t*& bytes, uint32_t& length) {
  Header header;
  size_t resume;
  uint32_t pointers;
  IPDEX_TRY(typed_header(*this, kString, "string", header, resume, pointers));
  // Remembered because read_scalar moves past the content, while the UTF-8 error should name where
  // the string starts. After a pointer that is the position at the target.
  const size_t start = position_;
  Scalar scalar;
  IPDEX_TRY(read_scalar(header, scalar));
  if (!is_valid_utf8(scalar.bytes, scalar.size)) {
    return Status(ErrorKind::kInvalidDatabase, "invalid UTF-8 in string", start);
  }
  // The result points into the data section without a copy, so it lives only as long as that
  // buffer. It stays valid when the position moves back behind a pointer.
  bytes = scalar.bytes;
  length = scalar.size;
  finish_pointers(*this, resume, pointers);
  return Status();
}

// Leaves the decoder at the first key. The caller reads `count` keys and values, calls
// leave_container and then, if `pointers` is not zero, leave_pointers and seek(resume), in that
// order, as visit_value in database_summary.cpp does.
Status DataSectionDecoder::read_map(uint32_t& count, size_t& resume, uint32_t& pointers) {
  Header header;
  IPDEX_TRY(typed_header(*this, kMap, "map", header, resume, pointers));
  count = header.size;
  return Status();
}

// Same duties for the caller as after read_map, but `count` is the number of elements and no keys
// come between them.
Status DataSectionDecoder::read_array(uint32_t& count, size_t& resume, uint32_t& pointers) {
  Header header;
  IPDEX_TRY(typed_header(*this, kArray, "array", header, resume, pointers));
  count = header.size;
  return Status();
}

}  // namespace ipdex::format
