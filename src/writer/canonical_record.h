// Re-encodes one value of data-section bytes in the writer's own input form: pointers followed,
// every number in its shortest form. Two values that read back the same have the same canonical
// bytes, which is how tests and the fuzz target compare what a database answers with what was
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/status.h"

namespace ipdex::writer {

// The value at `offset` of `data` (`size` bytes), appended to `out`.
format::Status canonical_value(const uint8_t* data, size_t size, size_t offset, std::vector<uint8_t>& out);

}  // namespace ipdex::writer
