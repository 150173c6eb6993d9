// Address arguments: one address string, or an array of them (the batch convention), and the
// checks a lookup makes under the reader's guard.
#pragma once

#include <node_api.h>

#include <vector>

#include "format/ip_address.h"
#include "format/tree_walk.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

// Parses an address argument; strings of up to 45 bytes are parsed from a fixed buffer.
Result parse_address_argument(napi_env env, napi_value value, format::IpAddress& out);

// Refuses an IPv6 address in an IPv4 database, naming it in canonical form.
Result check_ip_version(const ReaderHandle& reader, const format::IpAddress& address);

// Takes the guard exclusively, checks the reader is open and the address fits its IP version.
Result take_lookup_guard(GuardHold& guard, ReaderHandle& reader, const format::IpAddress& address);

// Reads the array's length (before the receiver checks of the member call sequence).
Result read_address_array_length(napi_env env, napi_value array, uint32_t& length);
// Fetches and parses every element, in order; the first failure ends the call.
Result parse_address_list(napi_env env, napi_value array, uint32_t length,
                          std::vector<format::IpAddress>& out);
// The batch form of take_lookup_guard: every address is checked before the first lookup.
Result check_address_list(GuardHold& guard, ReaderHandle& reader,
                          const std::vector<format::IpAddress>& addresses);

// A single-address member's start: parses the address, takes the guard and walks the tree.
Result look_up_argument(napi_env env, napi_value address, GuardHold& guard, ReaderHandle& reader,
                        format::IpAddress& ip, format::LookupOutcome& outcome);
// A batch member's start: parses every address, then takes the guard and checks them all.
Result take_address_list(napi_env env, napi_value array, uint32_t length, GuardHold& guard,
                         ReaderHandle& reader, std::vector<format::IpAddress>& out);

}  // namespace ipdex
