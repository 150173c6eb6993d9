/*
 * Copies one decoded value, with everything nested in it, into a fresh encoding. canonical_value
 * sets a decoder on the input and an encoder on the output, and copy_value walks both in step,
 * calling itself for each array element and map value. Entries keep their stored order, so maps
 * that differ only in order give different bytes.
 */
#include "writer/canonical_record.h"

#include <string_view>

#include "format/decoder.h"
#include "writer/data_encoder.h"

namespace ipdex::writer {
namespace {

using format::DataSectionDecoder;
using format::Header;
using format::Scalar;
using format::Status;

Status copy_value(DataSectionDecoder& decoder, DataEncoder& encoder) {
  Header header;
  size_t resume = 0;
  uint32_t pointers = 0;
  IPDEX_TRY(decoder.read_header_following(header, resume, pointers));
  const auto type = static_cast<DataType>(header.type);
  if (type == DataType::kMap || type == DataType::kArray) {
    IPDEX_TRY(decoder.enter_container(header));
    // The size goes out before the contents; for a map it counts pairs, so each turn below copies
    // a key and then its value.
    encoder.header(type, header.size);
    for (uint32_t i = 0; i < header.size; ++i) {
      if (type == DataType::kMap) {
        const uint8_t* key = nullptr;
        uint32_t length = 0;
        IPDEX_TRY(decoder.read_key(key, length));
        encoder.string(std::string_view(reinterpret_cast<const char*>(key), length));
      }
      IPDEX_TRY(copy_value(decoder, encoder));
    }
    IPDEX_TRY(decoder.leave_container());
  } else {
    Scalar scalar;
    IPDEX_TRY(decoder.read_scalar(header, scalar));
    switch (type) {
      case DataType::kString:
        encoder.string(std::string_view(reinterpret_cast<const char*>(scalar.bytes), scalar.size));
        break;
      case DataType::kBytes:
        encoder.bytes(scalar.bytes, scalar.size);
        break;
      case DataType::kUint16:
      case DataType::kUint32:
      case DataType::kUint64:
        encoder.uint(type, scalar.u64);
        break;
      case DataType::kUint128:
        // The high half goes first; `scalar.u64` holds the low half.
        encoder.uint(type, scalar.u128_high, scalar.u64);
        break;
      case DataType::kInt32:
        encoder.int32(scalar.i32);
        break;
      case DataType::kBoolean:
        encoder.boolean(scalar.boolean);
        break;
      case DataType::kFloat:
        encoder.float32(scalar.f32);
        break;
      // Takes whatever type is not named above, as a double.
      default:
        encoder.float64(scalar.f64);
        break;
    }
  }
  // Released only after the whole value is copied, so pointers leading to a container still count
  // while its contents are read.
  decoder.leave_pointers(pointers);
  // After a pointer, reading must go on behind the pointer itself, not behind the value it led to;
  // zero means there is no place to return to.
  if (resume != 0) decoder.seek(resume);
  return Status();
}

}  // namespace

Status canonical_value(const uint8_t* data, size_t size, size_t offset, std::vector<uint8_t>& out) {
  // Nothing here shortens `out` on failure, so what was appended counts only when the status is
  // ok.
  DataSectionDecoder decoder(data, size, offset);
  DataEncoder encoder(out);
  return copy_value(decoder, encoder);
}

}  // namespace ipdex::writer
