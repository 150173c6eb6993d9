#include "lookup/address_argument.h"

#include <algorithm>
#include <string>

namespace ipdex {
namespace {

// Node-API cuts a longer string to fit and reports the copied count, so this must stay well above
// 45: a 200-character string gives 63 units, which still counts as too long and is not parsed as a
// cut address.
constexpr size_t kAddressBuffer = 64;
constexpr size_t kLongestAddressText = 45;

}  // namespace

Result parse_address_argument(napi_env env, napi_value value, format::IpAddress& out) {
  // Copying the UTF-16 units out is cheaper for the host than encoding UTF-8; an address is
  // ASCII, so anything else goes the UTF-8 way below, which keeps the message exact.
  char16_t units[kAddressBuffer];
  size_t count = 0;
  if (napi_get_value_string_utf16(env, value, units, kAddressBuffer, &count) != napi_ok) {
    return Result(napi_invalid_arg, "IP address must be a string");
  }
  // Most lookups are of IPv4 text, read straight from the units.
  if (format::parse_ipv4_address(units, count, out)) return Result();
  char buffer[kAddressBuffer];
  bool ascii = count <= kLongestAddressText;
  for (size_t i = 0; ascii && i < count; ++i) {
    ascii = units[i] < 0x80;
    buffer[i] = static_cast<char>(units[i]);
  }
  if (ascii) {
    if (format::parse_ip_address(buffer, count, out)) return Result();
    return Result(napi_invalid_arg, "Invalid IP address: " + std::string(buffer, count));
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, buffer, sizeof(buffer), &length) != napi_ok) {
    return Result(napi_invalid_arg, "IP address must be a string");
  }
  if (length <= kLongestAddressText) {
    if (format::parse_ip_address(buffer, length, out)) return Result();
    return Result(napi_invalid_arg, "Invalid IP address: " + std::string(buffer, length));
  }
  // Too long to be an address; fetch it whole so the message shows all of it.
  std::string text;
  IPDEX_TRY(to_string(env, value, text));
  return Result(napi_invalid_arg, "Invalid IP address: " + text);
}

Result check_ip_version(const ReaderHandle& reader, const format::IpAddress& address) {
  // IPv4 addresses pass for either kind of database; IPv6 ones fail just where the database is
  // IPv4.
  if (!address.is_v6 || reader.ip_version != 4) return Result();
  char text[format::kIpTextCapacity];
  const size_t length = format::format_ip_address(address, text, sizeof(text));
  return Result(napi_invalid_arg, "Error looking up " + std::string(text, length) +
                                      ". You attempted to look up an IPv6 address in an "
                                      "IPv4-only database");
}

Result take_lookup_guard(GuardHold& guard, ReaderHandle& reader, const format::IpAddress& address) {
  IPDEX_TRY(guard.exclusive(reader));
  IPDEX_TRY(check_open(reader));
  return check_ip_version(reader, address);
}

Result read_address_array_length(napi_env env, napi_value array, uint32_t& length) {
  return check(napi_get_array_length(env, array, &length), "Failed to get Array length");
}

Result parse_address_list(napi_env env, napi_value array, uint32_t length,
                          std::vector<format::IpAddress>& out) {
  // The length comes from the caller (a sparse array can claim 2^32 - 1), so grow as elements
  // prove to be addresses rather than reserving it all up front.
  out.clear();
  // A claimed length of 10 reserves 10 entries, one of 2^32 - 1 reserves 4096.
  out.reserve(std::min<uint32_t>(length, 4096));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    // Reading an element can run JavaScript, such as a getter that closes the reader, so the guard
    // and the open check wait until the list is complete. A hole reads as undefined and fails as a
    // non-string, which ends a huge sparse array early.
    if (napi_status status = napi_get_element(env, array, i, &element); status != napi_ok) {
      return Result(status, "Failed to get element with index `" + std::to_string(i) + "`");
    }
    IPDEX_TRY(parse_address_argument(env, element, out.emplace_back()));
  }
  return Result();
}

Result check_address_list(GuardHold& guard, ReaderHandle& reader,
                          const std::vector<format::IpAddress>& addresses) {
  IPDEX_TRY(guard.exclusive(reader));
  IPDEX_TRY(check_open(reader));
  // An IPv6 database takes both kinds of address, so the list needs no second pass there.
  if (reader.ip_version == 4) {
    for (const format::IpAddress& address : addresses) IPDEX_TRY(check_ip_version(reader, address));
  }
  return Result();
}

Result look_up_argument(napi_env env, napi_value address, GuardHold& guard, ReaderHandle& reader,
                        format::IpAddress& ip, format::LookupOutcome& outcome) {
  IPDEX_TRY(parse_address_argument(env, address, ip));
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  format::Status walked = format::lookup_address(*reader.database, ip, outcome);
  if (!walked.ok()) return from_reader_error(walked, false);
  return Result();
}

Result take_address_list(napi_env env, napi_value array, uint32_t length, GuardHold& guard,
                         ReaderHandle& reader, std::vector<format::IpAddress>& out) {
  IPDEX_TRY(parse_address_list(env, array, length, out));
  return check_address_list(guard, reader, out);
}

}  // namespace ipdex
