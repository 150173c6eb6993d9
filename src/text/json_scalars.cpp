/*
 * Turns numbers, strings and bytes into JSON text at the end of a TextBuffer. The integer, string
 * and shortest-digit writers reserve room for the longest text with extend, write through the
 * returned pointer and cut the unused tail with resize_down, so that pointer must not be used
 * after the buffer grows again. Floating-point values first pass special_text; those that then
 * need shortest digits go through to_chars in exponent form, append_shortest separates digits from
 * exponent, and layout_number places the point.
 */
#include "text/json_scalars.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "format/utf8.h"

namespace ipdex::format {
namespace {

bool append_literal(TextBuffer& out, const char* text) {
  return out.append(text, std::strlen(text));
}

// Lays out shortest digits d1..dk with value 0.d1..dk x 10^n as the host prints numbers.
size_t layout_number(const char* digits, int k, int n, bool negative, char* out) {
  // The longest result is 25 characters (a sign, `0.`, five zeros and 17 digits), within the 32
  // that append_shortest reserves.
  char* p = out;
  if (negative) *p++ = '-';
  // Whole numbers: digits 12 with n = 4 give `1200`. The limit keeps 1e20 (n = 21) plain and sends
  // 1e21 (n = 22) to the exponent form.
  if (k <= n && n <= 21) {
    std::memcpy(p, digits, k);
    p += k;
    for (int i = k; i < n; ++i) *p++ = '0';
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12345 with n = 3 gives `123.45`.
    std::memcpy(p, digits, n);
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, k - n);
    p += k - n;
  } else if (-6 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    // 1e-6 has n = -5, so five zeros give `0.000001`; 1e-7 has n = -6 and takes the exponent form.
    for (int i = 0; i < -n; ++i) *p++ = '0';
    std::memcpy(p, digits, k);
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, k - 1);
      p += k - 1;
    }
    *p++ = 'e';
    // n counts from a point before the first digit, the printed exponent from one after it.
    const int e = n - 1;
    *p++ = e < 0 ? '-' : '+';
    p = std::to_chars(p, p + 8, e < 0 ? -e : e).ptr;
  }
  return static_cast<size_t>(p - out);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 1: written as it is; 0: needs an escape (or, at or above 0x80, a UTF-8 check).
constexpr auto kPlain = [] {
  struct Table {
    bool plain[256];
  } table{};
  // Entries outside this range stay false from the zeroed table. 0x7F is plain, since JSON demands
  // escapes only for control characters below 0x20.
  for (int c = 0x20; c < 0x80; ++c) table.plain[c] = c != '"' && c != '\\';
  return table;
}();

char* escape_ascii(char* p, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      break;
    case '\\':
      *p++ = '\\';
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\r':
      *p++ = 'r';
      break;
    case '\t':
      *p++ = 't';
      break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
      break;
  }
  return p;
}

// The decimal digits of an integer, written in place.
template <class Integer>
bool append_integer(TextBuffer& out, Integer value) {
  // The largest uint64 and the smallest int64 with its sign both take 20 characters, so to_chars
  // cannot run out of room here.
  constexpr size_t kRoom = 21;
  char* at = out.extend(kRoom);
  if (at == nullptr) return false;
  const char* end = std::to_chars(at, at + kRoom, value).ptr;
  out.resize_down(out.size() - kRoom + static_cast<size_t>(end - at));
  return true;
}

// The host's layout of the shortest round-trip digits that to_chars wrote in exponent form
// ("d.ddde±x") into [scientific, end).
bool append_shortest(TextBuffer& out, const char* scientific, const char* end) {
  char* at = out.extend(32);
  if (at == nullptr) return false;
  const char* p = scientific;
  const bool negative = *p == '-';
  if (negative) ++p;
  // Shortest round-trip digits number at most 17 for a double and 9 for a float.
  char digits[20];
  int k = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exponent = 0;
  // from_chars does not accept a plus sign, so it is stepped over, while a minus is left to be
  // parsed. `1.5e-07` gives digits 15 and exponent -7, laid out as `1.5e-7`.
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  const size_t length = layout_number(digits, k, exponent + 1, negative, at);
  out.resize_down(out.size() - 32 + length);
  return true;
}

// NaN, the infinities and zeros, which both widths write alike; null for any other value.
const char* special_text(double value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value < 0 ? "\"-Infinity\"" : "\"Infinity\"";
  // The sign of zero must be read here: the integer path of append_json_number would turn -0 into
  // `0`.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return nullptr;
}

}  // namespace

bool append_json_number(TextBuffer& out, double value) {
  if (const char* text = special_text(value)) return append_literal(out, text);
  // Integers below 2^53 print as their digits; most numbers in records are such.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    return append_integer(out, static_cast<int64_t>(value));
  }
  char scientific[32];
  const char* end =
      std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific)
          .ptr;
  return append_shortest(out, scientific, end);
}

bool append_json_float(TextBuffer& out, float value) {
  // Widening to double is exact, so the test also holds for the float.
  if (const char* text = special_text(value)) return append_literal(out, text);
  char scientific[32];
  // The float overload stops at the digits that identify the float; widening first would bring out
  // the double's longer digits.
  const char* end =
      std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific)
          .ptr;
  return append_shortest(out, scientific, end);
}

bool append_json_uint64(TextBuffer& out, uint64_t value) { return append_integer(out, value); }

bool append_json_int32(TextBuffer& out, int32_t value) { return append_integer(out, value); }

bool append_json_uint128(TextBuffer& out, uint64_t high, uint64_t low) {
  // This also covers zero, for which the loop below would write no digit.
  if (high == 0) return append_json_uint64(out, low);
  __extension__ using uint128 = unsigned __int128;
  uint128 value = (uint128{high} << 64) | low;
  // At most 39 digits, written from the last.
  char digits[40];
  size_t i = sizeof(digits);
  while (value != 0) {
    digits[--i] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return out.append(digits + i, sizeof(digits) - i);
}

bool append_json_string(TextBuffer& out, const uint8_t* s, size_t n, bool& non_ascii) {
  // The worst case: every byte a six-byte escape (a replaced byte takes three).
  char* const start = out.extend(2 + 6 * n);
  if (start == nullptr) return false;
  char* p = start;
  *p++ = '"';
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    // Eight bytes at a time while none is a control byte, a quote, a backslash or non-ASCII.
    while (n - run >= 8) {
      uint64_t word;
      std::memcpy(&word, s + run, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      const uint64_t quote = word ^ (kOnes * '"');
      const uint64_t backslash = word ^ (kOnes * '\\');
      // A byte below 0x20, or a zero byte in `quote` or `backslash`, borrows when subtracted from
      // and so sets its high bit; `word` itself adds the non-ASCII bytes. A borrow can disturb
      // only bytes above one that is already flagged, so no special byte is missed, and the byte
      // loop then finds the exact place.
      const uint64_t special = (word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | word;
      if ((special & kHigh) != 0) break;
      run += 8;
    }
    while (run < n && kPlain.plain[s[run]]) ++run;
    std::memcpy(p, s + i, run - i);
    p += run - i;
    i = run;
    if (i == n) break;
    const uint8_t c = s[i];
    if (c < 0x80) {
      p = escape_ascii(p, c);
      ++i;
      continue;
    }
    // Raised but never cleared here, so one flag can gather the answer over many strings; the
    // caller sets its first value.
    non_ascii = true;
    size_t skip = 0;
    const size_t length = utf8_sequence(s + i, n - i, skip);
    if (length != 0) {
      std::memcpy(p, s + i, length);
      p += length;
      i += length;
    } else {
      *p++ = static_cast<char>(0xEF);
      *p++ = static_cast<char>(0xBF);
      *p++ = static_cast<char>(0xBD);
      i += skip;
    }
  }
  *p++ = '"';
  out.resize_down(out.size() - (2 + 6 * n) + static_cast<size_t>(p - start));
  return true;
}

bool append_json_base64(TextBuffer& out, const uint8_t* s, size_t n) {
  // This length is exact, padding and quotes included (four bytes give 2 + 8 = 10), so nothing is
  // cut off at the end.
  char* const start = out.extend(2 + (n + 2) / 3 * 4);
  if (start == nullptr) return false;
  char* p = start;
  *p++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = kBase64[v & 63];
  }
  if (i + 1 == n) {
    // Missing bytes count as zero bits: the single byte 0x4D gives `TQ==`.
    const uint32_t v = uint32_t{s[i]} << 16;
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (i + 2 == n) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = '=';
  }
  *p = '"';
  return true;
}

}  // namespace ipdex::format
