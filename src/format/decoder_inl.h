// The recursive decode through a Builder. Kept in a header because it is a template; the
// non-template reads it is built from live in decoder.cpp.
#pragma once

#include <utility>

#include "format/decoder.h"

namespace ipdex::format {

template <class Builder>
Status DataSectionDecoder::decode_value(Builder& builder, typename Builder::Value& out) {
  Header header;
  size_t resume = 0;
  uint32_t pointers = 0;
  IPDEX_TRY(read_header_following(header, resume, pointers));

  if (header.type == static_cast<uint32_t>(DataType::kMap) ||
      header.type == static_cast<uint32_t>(DataType::kArray)) {
    IPDEX_TRY(decode_container(header, builder, out));
  } else {
    Scalar scalar;
    IPDEX_TRY(read_scalar(header, scalar));
    bool built;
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
    leave_pointers(pointers);
    position_ = resume;
  }
  return Status();
}

template <class Builder>
Status DataSectionDecoder::decode_container(const Header& header, Builder& builder,
                                            typename Builder::Value& out) {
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
      IPDEX_TRY(read_key(key, key_length));
      typename Builder::Value value;
      IPDEX_TRY(decode_value(builder, value));
      if (!builder.map_entry(frame, key, key_length, std::move(value))) {
        return fail(ErrorKind::kDecoding, "host value could not be built");
      }
    }
    IPDEX_TRY(leave_container());
    if (!builder.end_map(frame, out)) {
      return fail(ErrorKind::kDecoding, "host value could not be built");
    }
    return Status();
  }

  typename Builder::ArrayFrame frame;
  if (!builder.begin_array(count, bytes_left, frame)) {
    return fail(ErrorKind::kDecoding, "host value could not be built");
  }
  for (uint32_t i = 0; i < count; ++i) {
    typename Builder::Value value;
    IPDEX_TRY(decode_value(builder, value));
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
