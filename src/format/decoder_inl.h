// The recursive decode through a Builder. Kept in a header because it is a template; the
// non-template reads it is built from live in decoder.cpp.
#pragma once

#include <bit>
#include <utility>

#include "format/decoder.h"

namespace ipdex::format {

namespace detail {

// Decodes the value at the decoder's position by recursive descent, handing each item to a Builder
// that makes its own kind of value from it. decode_value goes through decode_member, which tries
// the inline decode_simple first and falls back to decode_general; containers then run
// decode_container, whose loops call decode_member again, so the depth tests bound the recursion.
// The fast paths and the general one share the position, the limits and the peak depth, and a fast
// path that returns false leaves the position where it was, so the general path can read the same
// item from its start. Containers reached through pointers may be built from what the builder
// kept, at the same charge as a fresh decode.
inline uint32_t pointer_target(uint8_t control, const uint8_t* p) {
  const uint32_t high = control & 7u;
  // Bits 3 and 4 of the control byte give the number of pointer bytes less one; the caller must
  // have bounds-checked that many bytes at p.
  switch ((control >> 3) & 3u) {
    case 0:
      return (high << 8) | p[0];
    case 1:
      // Each wider form starts where the narrower one ends: the one-byte form reaches 2047, so
      // this one adds 2048. Control 0x28 with bytes 0x01 0x00 gives 256 + 2048 = 2304.
      return ((high << 16) | (uint32_t{p[0]} << 8) | p[1]) + 2048u;
    case 2:
      return ((high << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]) + 526336u;
    default:
      // With four pointer bytes the target is complete in them, so the low three control bits are
      // ignored.
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
}

// Zero bytes give 0, which is how an integer stored with size 0 reads. n must be at most 8, or the
// high bytes are shifted out.
inline uint64_t big_endian(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A uint16 value to the builder: through u16 when it has one.
template <class Builder>
bool build_uint16(Builder& builder, uint16_t v, typename Builder::Value& out) {
  // Chosen at compile time, so a builder without u16 still compiles; it gets the value widened
  // through u32.
  if constexpr (TellsUint16<Builder>) {
    return builder.u16(v, out);
  } else {
    return builder.u32(v, out);
  }
}

}  // namespace detail

// Only peeks: neither the position nor the limits change. One pointer is followed; a pointer to
// another pointer has a nonzero type that is not a map, so the answer is false.
inline bool DataSectionDecoder::at_container() const {
  size_t pos = position_;
  if (pos >= end_) return true;
  uint8_t control = data_[pos];
  if ((control >> 5) == static_cast<uint32_t>(DataType::kPointer)) {
    const uint32_t pointer_bytes = ((control >> 3) & 3u) + 1;
    if (!within(pos + 1, pointer_bytes, end_)) return true;
    pos = detail::pointer_target(control, data_ + pos + 1);
    if (pos >= end_) return true;
    control = data_[pos];
  }
  const uint32_t type = control >> 5;
  if (type == static_cast<uint32_t>(DataType::kMap)) return true;
  if (type != 0) return false;
  // An extended type: the next byte holds its number minus 7.
  return pos + 1 >= end_ || data_[pos + 1] + 7u == static_cast<uint32_t>(DataType::kArray);
}

// A short string (one-byte header), directly or through one pointer.
inline bool DataSectionDecoder::read_simple_key(const uint8_t*& key, uint32_t& length) {
  size_t pos = position_;
  if (pos >= end_) return false;
  uint8_t control = data_[pos];
  // Zero can stand for "no pointer met", since a position past a pointer is at least 2.
  size_t resume = 0;
  if ((control >> 5) == static_cast<uint32_t>(DataType::kPointer)) {
    const uint32_t pointer_bytes = ((control >> 3) & 3u) + 1;
    if (!within(pos + 1, pointer_bytes, end_)) return false;
    resume = pos + 1 + pointer_bytes;
    pos = detail::pointer_target(control, data_ + pos + 1);
    if (pos >= end_) return false;
    control = data_[pos];
  }
  const uint32_t size = control & 0x1Fu;
  // Sizes 29 to 31 mean that more size bytes follow the header, which read_key handles, as it does
  // bytes keys and whatever else is refused here.
  if ((control >> 5) != static_cast<uint32_t>(DataType::kString) || size >= 29) return false;
  const size_t start = pos + 1;
  // The budget is lowered only once every test has passed, so a false return has charged nothing
  // and read_key can charge the same key without counting it twice.
  if (!within(start, size, end_) || (limits_active_ && size > byte_budget_)) return false;
  if (limits_active_) byte_budget_ -= size;
  key = data_ + start;
  length = size;
  // For control 0x42 at position 10, the key is the 2 bytes from 11 and the position becomes 13.
  // Through a pointer, reading goes on after the pointer's bytes, not after the target.
  position_ = resume != 0 ? resume : start + size;
  return true;
}

// A pointer is stepped over without looking at its target, and nothing is charged to the limits. A
// size that does not fit the type returns false, which leaves the item to skip_value.
inline bool DataSectionDecoder::skip_simple() {
  const size_t pos = position_;
  if (pos >= end_) return false;
  const uint8_t control = data_[pos];
  const uint32_t type = control >> 5;
  if (type == static_cast<uint32_t>(DataType::kPointer)) {
    const uint32_t pointer_bytes = ((control >> 3) & 3u) + 1;
    if (!within(pos + 1, pointer_bytes, end_)) return false;
    position_ = pos + 1 + pointer_bytes;
    return true;
  }
  const uint32_t size = control & 0x1Fu;
  if (size >= 29 || !within(pos + 1, size, end_)) return false;
  switch (type) {
    case static_cast<uint32_t>(DataType::kString):
    case static_cast<uint32_t>(DataType::kBytes):
      break;
    case static_cast<uint32_t>(DataType::kDouble):
      if (size != 8) return false;
      break;
    case static_cast<uint32_t>(DataType::kUint16):
      if (size > 2) return false;
      break;
    case static_cast<uint32_t>(DataType::kUint32):
      if (size > 4) return false;
      break;
    default:
      return false;
  }
  position_ = pos + 1 + size;
  return true;
}

// Strings, doubles, floats, uint16 and uint32 with one-byte headers, directly or through one
// pointer.
template <class Builder>
bool DataSectionDecoder::decode_simple(Builder& builder, typename Builder::Value& out,
                                       bool& built) {
  size_t pos = position_;
  if (pos >= end_) return false;
  uint8_t control = data_[pos];
  size_t resume = 0;
  if ((control >> 5) == static_cast<uint32_t>(DataType::kPointer)) {
    // At the depth limit the general path reports the failure.
    if (depth_ >= kMaxDepth) return false;
    // depth_ itself stays as it is, because a simple item has nothing below it, but the level the
    // pointer would have taken must show in peak_ for the depth that decode_shared measures.
    if (depth_ + 1 > peak_) peak_ = depth_ + 1;
    const uint32_t pointer_bytes = ((control >> 3) & 3u) + 1;
    if (!within(pos + 1, pointer_bytes, end_)) return false;
    resume = pos + 1 + pointer_bytes;
    pos = detail::pointer_target(control, data_ + pos + 1);
    if (pos >= end_) return false;
    control = data_[pos];
  }
  const uint32_t size = control & 0x1Fu;
  size_t start = pos + 1;
  uint32_t type = control >> 5;
  if (type == 0) {
    // An extended type, its number minus 7 in the next byte: only floats come this way.
    if (start >= end_ || data_[start] + 7u != static_cast<uint32_t>(DataType::kFloat)) return false;
    type = static_cast<uint32_t>(DataType::kFloat);
    ++start;
  }
  if (size >= 29 || !within(start, size, end_)) return false;
  const uint8_t* p = data_ + start;
  switch (type) {
    case static_cast<uint32_t>(DataType::kString):
      if (limits_active_) {
        // Over budget is not reported here; the general path reads the string again and applies
        // the budget itself.
        if (size > byte_budget_) return false;
        byte_budget_ -= size;
      }
      // The builder is called only after the last test that can return false, here and in the
      // other cases, so it never gets the same item a second time from the general path. Its own
      // failure travels in `built`, with a true return.
      built = builder.string(p, size, out);
      break;
    case static_cast<uint32_t>(DataType::kDouble):
      if (size != 8) return false;
      built = builder.f64(std::bit_cast<double>(detail::big_endian(p, 8)), out);
      break;
    case static_cast<uint32_t>(DataType::kFloat):
      if (size != 4) return false;
      built =
          builder.f32(std::bit_cast<float>(static_cast<uint32_t>(detail::big_endian(p, 4))), out);
      break;
    case static_cast<uint32_t>(DataType::kUint16):
      // Integers may be stored in fewer bytes than their type holds: control 0xA1 followed by 0x07
      // is the uint16 value 7.
      if (size > 2) return false;
      built =
          detail::build_uint16(builder, static_cast<uint16_t>(detail::big_endian(p, size)), out);
      break;
    case static_cast<uint32_t>(DataType::kUint32):
      if (size > 4) return false;
      built = builder.u32(static_cast<uint32_t>(detail::big_endian(p, size)), out);
      break;
    default:
      return false;
  }
  position_ = resume != 0 ? resume : start + size;
  return true;
}

template <class Builder>
Status DataSectionDecoder::decode_member(Builder& builder, typename Builder::Value& out) {
  bool built = false;
  // True means that the item was consumed, not that the builder accepted it, hence the separate
  // test of `built`.
  if (decode_simple(builder, out, built)) {
    if (!built) return fail(ErrorKind::kDecoding, "host value could not be built");
    return Status();
  }
  return decode_general(builder, out);
}

template <class Builder>
Status DataSectionDecoder::decode_value(Builder& builder, typename Builder::Value& out) {
  return decode_member(builder, out);
}

template <class Builder>
Status DataSectionDecoder::decode_general(Builder& builder, typename Builder::Value& out) {
  Header header;
  size_t resume = 0;
  uint32_t pointers = 0;
  IPDEX_TRY(read_header_following(header, resume, pointers));

  if (header.type == static_cast<uint32_t>(DataType::kMap) ||
      header.type == static_cast<uint32_t>(DataType::kArray)) {
    if constexpr (SharesContainers<Builder>) {
      // Only inside a record, where the limits already run, so that charges simply add up.
      if (pointers != 0 && limits_active_) {
        IPDEX_TRY(decode_shared(header, builder, out));
      } else {
        IPDEX_TRY(decode_container(header, builder, out));
      }
    } else {
      IPDEX_TRY(decode_container(header, builder, out));
    }
  } else {
    Scalar scalar;
    IPDEX_TRY(read_scalar(header, scalar));
    bool built;
    // The type decides which union member of Scalar may be read; a uint128 takes its low word from
    // u64 and its high word from u128_high.
    switch (scalar.type) {
      case DataType::kString:
        built = builder.string(scalar.bytes, scalar.size, out);
        break;
      case DataType::kBytes:
        built = builder.bytes(scalar.bytes, scalar.size, out);
        break;
      case DataType::kDouble:
        built = builder.f64(scalar.f64, out);
        break;
      case DataType::kFloat:
        built = builder.f32(scalar.f32, out);
        break;
      case DataType::kUint16:
        built = detail::build_uint16(builder, static_cast<uint16_t>(scalar.u64), out);
        break;
      case DataType::kUint32:
        built = builder.u32(static_cast<uint32_t>(scalar.u64), out);
        break;
      case DataType::kInt32:
        built = builder.i32(scalar.i32, out);
        break;
      case DataType::kUint64:
        built = builder.u64(scalar.u64, out);
        break;
      case DataType::kUint128:
        built = builder.u128(scalar.u128_high, scalar.u64, out);
        break;
      case DataType::kBoolean:
        built = builder.boolean(scalar.boolean, out);
        break;
      default:
        // read_scalar only succeeds for the types above.
        built = false;
        break;
    }
    if (!built) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
  }

  if (pointers != 0) {
    // The pointer levels are held until the content is decoded, so containers below the target
    // count them towards the depth limit. The position then returns to just past the first
    // pointer.
    leave_pointers(pointers);
    position_ = resume;
  }
  return Status();
}

template <class Builder>
Status DataSectionDecoder::decode_shared(const Header& header, Builder& builder,
                                         typename Builder::Value& out) {
  // The address of the first entry identifies the container, so every pointer that leads to it
  // finds the same kept value.
  const uint8_t* at = data_ + position_;
  SharedCharge charge;
  // The value test subtracts rather than adds so that a sum cannot overflow; it relies on
  // values_used_ not passing kMaxValues. When a kept value does not fit the limits, control goes
  // on to a normal decode, so begin_shared can be asked about a container that is already kept.
  if (builder.find_shared(at, charge) && charge.values <= kMaxValues - values_used_ &&
      charge.bytes <= byte_budget_ && depth_ + charge.depth <= kMaxDepth) {
    if (!builder.take_shared(at, out)) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
    // The position is still at the container's first entry here; decode_general moves it to
    // `resume`, as this path is taken only with pointers followed.
    values_used_ += charge.values;
    byte_budget_ -= charge.bytes;
    if (depth_ + charge.depth > peak_) peak_ = depth_ + charge.depth;
    return Status();
  }
  if (!builder.begin_shared(at)) return decode_container(header, builder, out);
  const uint32_t values = values_used_;
  const uint32_t budget = byte_budget_;
  const uint32_t depth = depth_;
  const uint32_t peak = peak_;
  // Lowering the peak to the current depth makes it measure this container alone. From depth 3
  // with an earlier peak of 9, a decode that reaches 5 is charged 5 - 3 = 2, and the peak is then
  // put back to 9.
  peak_ = depth_;
  IPDEX_TRY(decode_container(header, builder, out));
  // The values count up and the byte budget counts down, so their differences are taken in
  // opposite order.
  charge = SharedCharge{values_used_ - values, budget - byte_budget_, peak_ - depth};
  if (peak > peak_) peak_ = peak;
  if (!builder.end_shared(at, charge, out)) {
    return fail(ErrorKind::kDecoding, "host value could not be built");
  }
  return Status();
}

template <class Builder>
Status DataSectionDecoder::decode_container(const Header& header, Builder& builder,
                                            typename Builder::Value& out) {
  // Comes before any builder call, so a count the limits refuse never reaches begin_map or
  // begin_array.
  IPDEX_TRY(enter_container(header));
  // Every byte of the header was bounds-checked, so the position is not past the end here.
  const size_t bytes_left = end_ - position_;
  const uint32_t count = header.size;

  if (header.type == static_cast<uint32_t>(DataType::kMap)) {
    typename Builder::MapFrame frame;
    if (!builder.begin_map(count, bytes_left, frame)) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* key;
      uint32_t key_length;
      // The key points into the data section or its pointer target, not into a buffer of the
      // decoder, so it stays valid for map_entry after the value's decode has moved the position.
      if (!read_simple_key(key, key_length)) IPDEX_TRY(read_key(key, key_length));
      if constexpr (SeesKeysFirst<Builder>) {
        if (!builder.map_key(frame, key, key_length)) {
          return fail(ErrorKind::kDecoding, "host value could not be built");
        }
      }
      typename Builder::Value value;
      IPDEX_TRY(decode_member(builder, value));
      // Entries are passed on in stored order and repeated keys are not filtered, so a builder has
      // to settle duplicates itself.
      if (!builder.map_entry(frame, key, key_length, std::move(value))) {
        return fail(ErrorKind::kDecoding, "host value could not be built");
      }
    }
    // Runs before end_map, so a map whose entries passed the end fails without being finished by
    // the builder.
    IPDEX_TRY(leave_container());
    if (!builder.end_map(frame, out)) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
    return Status();
  }

  // decode_general sends only maps and arrays here, so what is not a map is an array. An empty one
  // skips the loop but still gets begin_array and end_array.
  typename Builder::ArrayFrame frame;
  if (!builder.begin_array(count, bytes_left, frame)) {
    return fail(ErrorKind::kDecoding, "host value could not be built");
  }
  for (uint32_t i = 0; i < count; ++i) {
    typename Builder::Value value;
    IPDEX_TRY(decode_member(builder, value));
    if (!builder.array_element(frame, i, std::move(value))) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
  }
  IPDEX_TRY(leave_container());
  if (!builder.end_array(frame, out)) {
    return fail(ErrorKind::kDecoding, "host value could not be built");
  }
  return Status();
}

}  // namespace ipdex::format
