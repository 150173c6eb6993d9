// Reading records in the writer's own input form: one value in the data-section encoding with
// no pointers. Records are checked once when they arrive; everything after reads them trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/decoder.h"
#include "format/status.h"

namespace ipdex::writer {

using format::DataType;
using format::Status;

// Readers refuse records past these bounds, so the writer refuses them first. The depth leaves
// room for the pointers the data section adds to shared values.
inline constexpr uint32_t kMaxRecordDepth = format::kMaxDepth / 2;

struct Item {
  DataType type;
  uint32_t size;          // entries, elements, or content bytes
  const uint8_t* content;  // just past the header
};

// Reads a header known to be well formed.
Item read_item(const uint8_t* at);

// The end of the value at `at` (known to be well formed).
const uint8_t* skip_value(const uint8_t* at);

// Checks that [data, data + size) holds exactly one well-formed pointer-free value that readers
// accept: known types with their sizes, string map keys, and the readers' limits on depth, values
// and string content.
Status check_record(const uint8_t* data, size_t size);

}  // namespace ipdex::writer
