#include "format/ip_address.h"

#include <cstring>

namespace ipdex::format {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which ends the digit scan in parse_ipv6.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a decimal digit, or a number above 9 for any other character.
inline unsigned digit_value(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}
inline unsigned digit_value(char16_t c) { return static_cast<unsigned>(c) - '0'; }

// Strict dotted quad over the whole of [text, text + length): four parts of one to three digits,
// no leading zero, at most 255. Written as one forward scan with the digits unrolled because it is
// also the fast path of every IPv4 lookup; over bytes, or over the UTF-16 units an address
// argument arrives in.
template <class Char>
bool parse_ipv4_text(const Char* text, size_t length, uint8_t out[4]) {
  // Four parts of at least one digit and three dots, of at most three digits.
  if (length < 7 || length > 15) return false;
  const Char* p = text;
  const Char* const end = text + length;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end) return false;
    unsigned value = digit_value(*p);
    if (value > 9) return false;
    ++p;
    if (p != end) {
      const unsigned second = digit_value(*p);
      if (second <= 9) {
        if (value == 0) return false;  // a leading zero
        value = value * 10 + second;
        ++p;
        if (p != end) {
          const unsigned third = digit_value(*p);
          if (third <= 9) {
            value = value * 10 + third;
            ++p;
            if (value > 255) return false;
            if (p != end && digit_value(*p) <= 9) return false;  // a fourth digit
          }
        }
      }
    }
    out[part] = static_cast<uint8_t>(value);
  }
  return p == end;
}

bool parse_ipv4(const char* text, size_t length, uint8_t out[4]) {
  return parse_ipv4_text(text, length, out);
}

// Collects the groups in the order written and remembers where "::" stood, then spreads them over
// the eight places at the end. Writes to out only once the whole text is accepted.
bool parse_ipv6(const char* text, size_t length, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index of the first group the "::" stands before
  size_t i = 0;
  // No valid address is shorter than "::", and the test lets text[1] be read below.
  if (length < 2) return false;
  if (text[0] == ':') {
    if (text[1] != ':') return false;
    gap = 0;
    i = 2;
  }
  while (i < length) {
    const size_t start = i;
    unsigned value = 0;
    // Reads up to five digits, one more than allowed, so that a group that is too long is noticed
    // and refused below.
    while (i < length && i - start < 5) {
      const int h = hex_value(text[i]);
      if (h < 0) break;
      value = (value << 4) | static_cast<unsigned>(h);
      ++i;
    }
    if (i < length && text[i] == '.') {
      // The dotted tail must be the last thing in the text and fill the last two groups.
      uint8_t v4[4];
      // The characters already scanned as hex are read again from start as decimal. With more than
      // six groups before it, the tail's two groups would not fit in the array.
      if (count > 6 || !parse_ipv4(text + start, length - start, v4)) return false;
      groups[count++] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
      groups[count++] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
      i = length;
      break;
    }
    const size_t digits = i - start;
    // The test for eight groups keeps the store below inside the array. An empty group is refused
    // here too, such as the third colon of ":::".
    if (digits == 0 || digits > 4 || count == 8) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (i == length) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < length && text[i] == ':') {
      // A second "::" would leave open how many zero groups each one stands for.
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == length) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (count != 8) return false;
  } else if (count > 7) {
    return false;  // "::" must stand for at least one group
  }
  uint16_t full[8] = {};
  if (gap < 0) {
    std::memcpy(full, groups, sizeof(full));
  } else {
    // Groups before the gap stay at the front, and those after it move to the end, with zeros left
    // between. For "1::2:3", count is 3 and gap is 1, so tail is 2: group 0 is 1, groups 6 and 7
    // are 2 and 3.
    const int tail = count - gap;
    for (int g = 0; g < gap; ++g) full[g] = groups[g];
    for (int g = 0; g < tail; ++g) full[8 - tail + g] = groups[gap + g];
  }
  for (int g = 0; g < 8; ++g) {
    // The high byte goes first, which is the order write_ip puts the groups together in.
    out[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(full[g]);
  }
  return true;
}

// Appends to a fixed buffer; `ok` turns false once anything did not fit.
struct Writer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool ok = true;

  void put(char c) {
    // One byte is kept back for the terminator, so a capacity of 4 holds three characters. Once a
    // character is refused, length no longer grows and all later ones are refused too.
    if (length + 1 < capacity) {
      out[length++] = c;
    } else {
      ok = false;
    }
  }
  void put_decimal(unsigned value) {
    // Ten digits are enough for the largest 32-bit value. They come out lowest first and are
    // written in reverse; the loop runs at least once so that 0 gives "0".
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
  }
  void put_hex(unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (value >> shift) & 0xF;
      // Leading zeros are dropped but the last digit is always written: 0x0db8 gives "db8" and 0
      // gives "0". Only the low 16 bits of value are used.
      if (nibble != 0 || started || shift == 0) {
        put(kHex[nibble]);
        started = true;
      }
    }
  }
  void put_ipv4(const uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) put('.');
      put_decimal(b[i]);
    }
  }
  size_t finish() {
    // With a capacity of 0 there is no room even for the terminator, so out is not touched.
    if (!ok || capacity == 0) {
      if (capacity > 0) out[0] = '\0';
      return 0;
    }
    out[length] = '\0';
    return length;
  }
};

void write_ip(const IpAddress& address, Writer& w) {
  const uint8_t* b = address.bytes;
  if (!address.is_v6) {
    w.put_ipv4(b);
    return;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    for (const char* c = "::ffff:"; *c != '\0'; ++c) w.put(*c);
    w.put_ipv4(b + 12);
    return;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{b[2 * g]} << 8) | b[2 * g + 1];
  // The longest run of two or more zero groups, the first one on a tie.
  int best_start = -1;
  // Starting at 1 makes a single zero group too short to win, so it is written as "0".
  int best_length = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_length) {
      best_start = g;
      best_length = end - g;
    }
    g = end;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      w.put(':');
      w.put(':');
      // The loop's own increment adds the last step past the run.
      g += best_length - 1;
      continue;
    }
    // The group right after the run needs no colon, since "::" already ends in one. For
    // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so group 7 follows directly and the
    // text is "2001:db8::1". Without a run, the sum is -1 + 1 = 0, which g > 0 already excludes.
    if (g > 0 && g != best_start + best_length) w.put(':');
    w.put_hex(groups[g]);
  }
}

}  // namespace

bool parse_ip_address(const char* text, size_t length, IpAddress& out) {
  // Parsing into a local keeps out unchanged on failure, and also hides the bytes a failed IPv4
  // attempt may have written.
  IpAddress parsed;
  if (parse_ipv4(text, length, parsed.bytes)) {
    parsed.is_v6 = false;
  } else if (parse_ipv6(text, length, parsed.bytes)) {
    parsed.is_v6 = true;
  } else {
    return false;
  }
  out = parsed;
  return true;
}

bool parse_ipv4_address(const char16_t* units, size_t length, IpAddress& out) {
  IpAddress parsed;
  if (!parse_ipv4_text(units, length, parsed.bytes)) return false;
  out = parsed;
  return true;
}

// Returns the length without the terminator, or 0 when the text did not fit. The longest text is
// eight full groups with seven colons, 39 characters, so a capacity of 40 is always enough.
size_t format_ip_address(const IpAddress& address, char* out, size_t capacity) {
  Writer w{out, capacity};
  write_ip(address, w);
  return w.finish();
}

bool parse_network(const char* text, size_t length, Network& out) {
  const void* slash_ptr = std::memchr(text, '/', length);
  const size_t address_length =
      slash_ptr == nullptr ? length
                           : static_cast<size_t>(static_cast<const char*>(slash_ptr) - text);
  IpAddress address;
  if (!parse_ip_address(text, address_length, address)) return false;
  const uint32_t max_prefix = address.is_v6 ? 128 : 32;
  uint32_t prefix = max_prefix;
  if (slash_ptr != nullptr) {
    size_t i = address_length + 1;
    // One plus sign is accepted before the digits, so "/+8" reads as 8. Leading zeros are accepted
    // as well, unlike in the address parts.
    if (i < length && text[i] == '+') ++i;
    if (i == length) return false;
    prefix = 0;
    for (; i < length; ++i) {
      // Also refuses a second "/", since only digits may follow the first.
      if (!is_digit(text[i])) return false;
      prefix = prefix * 10 + static_cast<uint32_t>(text[i] - '0');
      // Testing after each digit also keeps prefix from overflowing on a long run of digits.
      if (prefix > max_prefix) return false;
    }
  }
  out.address = address;
  out.prefix_length = prefix;
  return true;
}

size_t format_network(const Network& network, char* out, size_t capacity) {
  Writer w{out, capacity};
  write_ip(network.address, w);
  // If the address did not fit, these writes are refused as well, and finish returns 0 for the
  // whole text.
  w.put('/');
  w.put_decimal(network.prefix_length);
  return w.finish();
}

}  // namespace ipdex::format
