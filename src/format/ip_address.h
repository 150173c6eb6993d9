// Address and network text: parsing exactly the accepted syntax, and printing canonical forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipdex::format {

// An IPv4 address (bytes[0..3]) or an IPv6 address (bytes[0..15]), network byte order.
struct IpAddress {
  bool is_v6 = false;
  uint8_t bytes[16] = {};
};

// A network: address with bits beyond the prefix possibly set (callers mask where needed).
struct Network {
  IpAddress address;
  uint32_t prefix_length = 0;
};

// Longest printed forms, with room for the terminating NUL.
inline constexpr size_t kIpTextCapacity = 46;
inline constexpr size_t kNetworkTextCapacity = 64;

// The whole text must be one address: IPv4 first (no leading zeros), then the RFC 4291 forms.
bool parse_ip_address(const char* text, size_t length, IpAddress& out);

// The dotted-quad form of parse_ip_address over UTF-16 units, for text that arrives in them:
// true and `out` set only where parse_ip_address would read the same text as an IPv4 address.
bool parse_ipv4_address(const char16_t* units, size_t length, IpAddress& out);

// Writes the canonical text (dotted quad; RFC 5952 for IPv6, "::ffff:a.b.c.d" for mapped
// addresses) and a NUL into `out`, which holds `capacity` bytes; returns the length written,
// or 0 when it does not fit.
size_t format_ip_address(const IpAddress& address, char* out, size_t capacity);

// An IPv4 network first, then IPv6; an optional "/" with a decimal prefix (a leading "+" allowed),
// at most 32 or 128; without "/" a single address.
bool parse_network(const char* text, size_t length, Network& out);

// Writes "address/prefix" and a NUL; returns the length, or 0 when it does not fit.
size_t format_network(const Network& network, char* out, size_t capacity);

}  // namespace ipdex::format
