// JSON text of single values, written the way the host's JSON.stringify writes the values a
// record decodes to (with the additions the command line makes for what it cannot write).
// Every writer returns false only when the buffer could not grow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/text_buffer.h"

namespace ipdex::format {

// Number.prototype.toString's text: the shortest digits that read back as `value`, in plain
// notation from 1e-6 up to 1e21 and in exponent notation outside; -0 as `-0`; NaN and the
// infinities as the strings "NaN", "Infinity" and "-Infinity".
bool append_json_number(TextBuffer& out, double value);

// The same for a float: the shortest digits that read back as the float (1.1, not
// 1.100000023841858).
bool append_json_float(TextBuffer& out, float value);

bool append_json_uint64(TextBuffer& out, uint64_t value);
bool append_json_int32(TextBuffer& out, int32_t value);
bool append_json_uint128(TextBuffer& out, uint64_t high, uint64_t low);

// A quoted string with JSON.stringify's escapes. Ill-formed UTF-8 is written as the host's
// decoder reads it: each maximal ill-formed subpart becomes one U+FFFD. `non_ascii` is set when
// a byte at or above 0x80 was written.
bool append_json_string(TextBuffer& out, const uint8_t* bytes, size_t length, bool& non_ascii);

// A quoted base64 string (standard alphabet, padded).
bool append_json_base64(TextBuffer& out, const uint8_t* bytes, size_t length);

}  // namespace ipdex::format
