/*
 * Turns typed values into data-section bytes and appends them to the vector the encoder was given.
 * A value goes through header(), which writes the control byte, a type byte if needed and the size
 * bytes; the scalar methods then add their content, high byte first. pointer() builds its own
 * control byte, because the short forms keep the top bits of the target there. The encoder does
 * not track open containers: after map() or array() the caller must encode exactly as many entries
 * or elements as announced.
 */
#include "writer/data_encoder.h"

#include <bit>
#include <cstring>

namespace ipdex::writer {

void DataEncoder::header(DataType type, uint32_t size) {
  const auto number = static_cast<uint32_t>(type);
  // The control byte has three bits for the type, enough for 1 to 7. A larger number leaves them 0
  // and follows as its own byte, less 7: type 9 is written as 2.
  const bool extended = number > 7;
  uint8_t size_bits = 0;
  uint8_t extra[3];
  size_t extra_count = 0;
  if (size < 29) {
    size_bits = static_cast<uint8_t>(size);
  } else if (size < 285) {
    size_bits = 29;
    extra[extra_count++] = static_cast<uint8_t>(size - 29);
  } else if (size < 65821) {
    // Each size form starts where the one before ends, so a size has one encoding: 300 gives 30 in
    // the low bits, then 300 - 285 = 15 as 00 0F.
    size_bits = 30;
    const uint32_t rest = size - 285;
    extra[extra_count++] = static_cast<uint8_t>(rest >> 8);
    extra[extra_count++] = static_cast<uint8_t>(rest);
  } else {
    size_bits = 31;
    const uint32_t rest = size - 65821;
    extra[extra_count++] = static_cast<uint8_t>(rest >> 16);
    extra[extra_count++] = static_cast<uint8_t>(rest >> 8);
    extra[extra_count++] = static_cast<uint8_t>(rest);
  }
  out_.push_back(static_cast<uint8_t>(((extended ? 0 : number) << 5) | size_bits));
  if (extended) out_.push_back(static_cast<uint8_t>(number - 7));
  out_.insert(out_.end(), extra, extra + extra_count);
}

void DataEncoder::pointer(uint32_t target) {
  const size_t length = pointer_length(target);
  if (length == 2) {
    out_.push_back(static_cast<uint8_t>(0x20 | (target >> 8)));
    out_.push_back(static_cast<uint8_t>(target));
  } else if (length == 3) {
    // Counts from 2048, the first target the two-byte form cannot hold: 3000 leaves 952, written
    // as 28 03 B8.
    const uint32_t v = target - 2048;
    out_.push_back(static_cast<uint8_t>(0x28 | (v >> 16)));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  } else if (length == 4) {
    const uint32_t v = target - 526336;
    out_.push_back(static_cast<uint8_t>(0x30 | (v >> 24)));
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  } else {
    // The longest form carries the whole target in four bytes, with nothing subtracted.
    out_.push_back(0x38);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(target >> shift));
  }
}

void DataEncoder::string(std::string_view text) {
  header(DataType::kString, static_cast<uint32_t>(text.size()));
  out_.insert(out_.end(), text.begin(), text.end());
}

void DataEncoder::bytes(const uint8_t* data, size_t length) {
  header(DataType::kBytes, static_cast<uint32_t>(length));
  out_.insert(out_.end(), data, data + length);
}

void DataEncoder::uint(DataType type, uint64_t high, uint64_t low) {
  uint8_t digits[16];
  for (int i = 0; i < 8; ++i) {
    digits[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    digits[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  // Leading zero bytes are dropped: 300 becomes size 2 with 01 2C, and 0 becomes size 0 with no
  // content.
  size_t skip = 0;
  while (skip < 16 && digits[skip] == 0) ++skip;
  header(type, static_cast<uint32_t>(16 - skip));
  out_.insert(out_.end(), digits + skip, digits + 16);
}

void DataEncoder::int32(int32_t value) {
  // Short forms read back without sign extension, so negative values take all four bytes.
  if (value >= 0) {
    uint(DataType::kInt32, static_cast<uint64_t>(value));
    return;
  }
  header(DataType::kInt32, 4);
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(bits >> shift));
}

void DataEncoder::float32(float value) {
  header(DataType::kFloat, 4);
  const auto bits = std::bit_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(bits >> shift));
}

void DataEncoder::float64(double value) {
  header(DataType::kDouble, 8);
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(bits >> shift));
}

}  // namespace ipdex::writer
