// UTF-8 sequences as the host's decoder reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipdex::format {

// The length of the well-formed sequence led by s[0] (at or above 0x80) within `n` bytes; or 0,
// with `skip` set to the length of the maximal ill-formed subpart there, which the host's
// decoder replaces by one U+FFFD. Overlong forms, surrogates and values past U+10FFFF are
// ill-formed.
inline size_t utf8_sequence(const uint8_t* s, size_t n, size_t& skip) {
  const uint8_t c = s[0];
  size_t need;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lower = 0xA0;  // overlong below U+0800
    if (c == 0xED) upper = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;  // overlong below U+10000
    if (c == 0xF4) upper = 0x8F;  // past U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n || s[i] < lower || s[i] > upper) {
      skip = i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace ipdex::format
