// Locating and reading the metadata section of a database, apart from the rest of opening so
// that a fuzz target can drive it over arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/open_database.h"
#include "format/status.h"

namespace ipdex::format {

// The 14-byte marker that opens the metadata section.
inline constexpr size_t kMetadataMarkerSize = 14;

// Finds the last metadata start marker in the bytes; `offset` is where its first byte lies.
bool find_metadata_marker(const uint8_t* bytes, size_t size, size_t& offset);

// Decodes the metadata map over the metadata section (`section` holds `length` bytes, pointers
// are relative to it). Every one of the nine fields must be present exactly once.
Status decode_metadata(const uint8_t* section, size_t length, Metadata& out);

// The value checks made at open, in their fixed order.
Status check_metadata(const Metadata& metadata);

// Locates the last marker and decodes the metadata after it; `metadata_start` is the offset just
// past the marker. No value checks.
Status read_metadata(const uint8_t* bytes, size_t size, Metadata& out, size_t& metadata_start);

}  // namespace ipdex::format
