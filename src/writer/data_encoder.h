// Appends values in the data-section encoding to a byte vector: control bytes with their size
// forms, the scalar types in their shortest big-endian form, and pointers. Used for records built
// in C++ (tests, fuzzing), for the metadata map and when laying out the data section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "format/decoder.h"

namespace ipdex::writer {

using format::DataType;

// Largest size a control byte can carry (31 plus three size bytes).
inline constexpr uint32_t kMaxEncodedSize = 65821 + 0xFFFFFF;

// Number of bytes a pointer to `target` takes, control byte included.
constexpr size_t pointer_length(uint32_t target) {
  if (target < 2048) return 2;
  if (target < 526336) return 3;
  if (target < 134744064) return 4;
  return 5;
}

class DataEncoder {
 public:
  explicit DataEncoder(std::vector<uint8_t>& out) : out_(out) {}

  // A control byte (and extension and size bytes) for `type` with `size`, at most kMaxEncodedSize.
  void header(DataType type, uint32_t size);
  void pointer(uint32_t target);
  void string(std::string_view text);
  void bytes(const uint8_t* data, size_t length);
  void uint(DataType type, uint64_t high, uint64_t low);
  void uint(DataType type, uint64_t value) { uint(type, 0, value); }
  void int32(int32_t value);
  void boolean(bool value) { header(DataType::kBoolean, value ? 1 : 0); }
  void float32(float value);
  void float64(double value);
  void map(uint32_t entries) { header(DataType::kMap, entries); }
  void array(uint32_t elements) { header(DataType::kArray, elements); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace ipdex::writer
