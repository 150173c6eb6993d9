// Databases assembled byte by byte for the native tests: raw node records, the separator, a
// data section, and a metadata map with the nine required keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ipdex::format::testing_db {

using Records = std::vector<std::array<uint32_t, 2>>;

inline void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put_string(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(0x40 | s.size()));  // every text here is under 29 bytes
  out.insert(out.end(), s.begin(), s.end());
}

inline void put_u16(std::vector<uint8_t>& out, const char* key, uint16_t v) {
  put_string(out, key);
  out.push_back(0xA2);
  put_be(out, v, 2);
}

inline std::vector<uint8_t> assemble(uint16_t record_size, uint16_t ip_version,
                                     const Records& records, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (const auto& r : records) {
    if (record_size == 24) {
      put_be(out, r[0], 3);
      put_be(out, r[1], 3);
    } else if (record_size == 28) {
      put_be(out, r[0] & 0xFFFFFF, 3);
      out.push_back(static_cast<uint8_t>(((r[0] >> 24) << 4) | (r[1] >> 24)));
      put_be(out, r[1] & 0xFFFFFF, 3);
    } else {
      put_be(out, r[0], 4);
      put_be(out, r[1], 4);
    }
  }
  out.insert(out.end(), 16, 0);
  out.insert(out.end(), data.begin(), data.end());
  const char marker[] = "\xAB\xCD\xEFMaxMind.com";
  out.insert(out.end(), marker, marker + 14);
  out.push_back(0xE9);  // map of 9 entries
  put_u16(out, "binary_format_major_version", 2);
  put_u16(out, "binary_format_minor_version", 0);
  put_string(out, "build_epoch");
  out.push_back(0x08);  // uint64 (extended type), 8 bytes
  out.push_back(0x02);
  put_be(out, 1700000000, 8);
  put_string(out, "database_type");
  put_string(out, "Test");
  put_string(out, "description");
  out.push_back(0xE0);
  put_u16(out, "ip_version", ip_version);
  put_string(out, "languages");
  out.push_back(0x00);  // array (extended type), 0 elements
  out.push_back(0x04);
  put_string(out, "node_count");
  out.push_back(0xC4);
  put_be(out, records.size(), 4);
  put_u16(out, "record_size", record_size);
  return out;
}

}  // namespace ipdex::format::testing_db
