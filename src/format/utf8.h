// UTF-8 sequences as the host's decoder reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ipdex::format {

// Whether the eight bytes at `p` are all ASCII.
inline bool ascii_word(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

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

// Decodes UTF-8 known to be well-formed (text this module wrote) into `out`, which has room for
// `n` units, and returns the number of units; runs of ASCII go eight bytes at a time. A
// sequence cut short by the end gives false, never a read past it.
inline bool widen_utf8(const uint8_t* s, size_t n, char16_t* out, size_t& units) {
  size_t i = 0;
  size_t o = 0;
  while (i < n) {
    if (n - i >= 8 && ascii_word(s + i)) {
      for (size_t k = 0; k < 8; ++k) out[o + k] = s[i + k];
      i += 8;
      o += 8;
      continue;
    }
    const uint8_t c = s[i];
    const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n - i < length) return false;
    uint32_t cp;
    switch (length) {
      case 1:
        cp = c;
        break;
      case 2:
        cp = (uint32_t{c & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
        break;
      case 3:
        cp = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu);
        break;
      default:
        cp = (uint32_t{c & 0x07u} << 18) | (uint32_t{s[i + 1] & 0x3Fu} << 12) |
             (uint32_t{s[i + 2] & 0x3Fu} << 6) | (s[i + 3] & 0x3Fu);
        break;
    }
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(cp);
    }
  }
  units = o;
  return true;
}

}  // namespace ipdex::format
