/*
 * Finds the metadata section at the end of a database's bytes and turns its map into a Metadata
 * struct. read_metadata drives this: a backward search yields the last marker, and decode_metadata
 * then reads keys one by one from the bytes behind it, matching each against a table of names and
 * handing its value to the reader for that field. Range checks are a separate step,
 * check_metadata, which needs a fully decoded struct. Failures come back as a Status and may leave
 * the output partly filled.
 */
#include "format/metadata.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/decoder.h"

namespace ipdex::format {
namespace {

constexpr uint8_t kMarker[kMetadataMarkerSize] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                  'i',  'n',  'd',  '.', 'c', 'o', 'm'};

// The values index kFieldNames and pick a bit in the `seen` mask of decode_metadata, so the order
// here and there must match, kFieldCount must stay last, and the 32-bit mask allows at most 32
// fields.
enum Field : int {
  kMajorVersion,
  kMinorVersion,
  kBuildEpoch,
  kDatabaseType,
  kDescription,
  kIpVersion,
  kLanguages,
  kNodeCount,
  kRecordSize,
  kFieldCount,
};

constexpr std::string_view kFieldNames[kFieldCount] = {
    "binary_format_major_version",
    "binary_format_minor_version",
    "build_epoch",
    "database_type",
    "description",
    "ip_version",
    "languages",
    "node_count",
    "record_size",
};

// Compares whole keys byte for byte, using the length because the key bytes carry no terminator. A
// key that is not listed gives -1, which callers must handle before using the result as an index
// or shift.
int find_field(const uint8_t* key, uint32_t length) {
  const std::string_view text(reinterpret_cast<const char*>(key), length);
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == text) {
      return i;
    }
  }
  return -1;
}

std::string to_string(const uint8_t* bytes, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A count read from the file bounds no reservation beyond what the bytes left could hold.
size_t bounded_reserve(uint32_t count, const DataSectionDecoder& decoder, size_t bytes_per_item) {
  // Clamping the position to the end keeps the unsigned subtraction from wrapping. With 100 bytes
  // left and 2 bytes per item, a claimed count of 1,000,000 reserves only 50.
  const size_t left = decoder.end() - std::min(decoder.position(), decoder.end());
  return std::min<size_t>(count, left / bytes_per_item);
}

Status read_text(DataSectionDecoder& decoder, std::string& out) {
  const uint8_t* bytes;
  uint32_t length;
  IPDEX_TRY(decoder.read_string(bytes, length));
  out = to_string(bytes, length);
  return Status();
}

// Collects the pairs in a local vector and touches `out` only once the whole map has been read, so
// a failure part way leaves the previous description as it was.
Status read_description(DataSectionDecoder& decoder,
                        std::vector<std::pair<std::string, std::string>>& out) {
  uint32_t count;
  size_t resume;
  uint32_t pointers;
  IPDEX_TRY(decoder.read_map(count, resume, pointers));
  std::vector<std::pair<std::string, std::string>> entries;
  // Each entry takes at least two bytes (a key and a value header).
  entries.reserve(bounded_reserve(count, decoder, 2));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* key;
    uint32_t key_length;
    // Taken before read_key moves the decoder, so that the error names the place where the key
    // starts.
    const size_t key_offset = decoder.position();
    IPDEX_TRY(decoder.read_key(key, key_length));
    // Keys are copied into the result as they are, so they are checked here. decode_metadata needs
    // no such check, since its keys are only compared with known names.
    if (!is_valid_utf8(key, key_length)) {
      return Status(ErrorKind::kInvalidDatabase, "invalid UTF-8 in string", key_offset);
    }
    std::string value;
    IPDEX_TRY(read_text(decoder, value));
    entries.emplace_back(to_string(key, key_length), std::move(value));
  }
  IPDEX_TRY(decoder.leave_container());
  // A map reached through pointers was read elsewhere in the section. The decoder has to return to
  // `resume`, or the next key would be read from behind the map's target.
  if (pointers != 0) {
    decoder.leave_pointers(pointers);
    decoder.seek(resume);
  }

  // Ordered by key bytes; of repeated keys the later entry's value is kept, as a map would.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // Equal keys are neighbours after the sort, and stability keeps them in file order. The pairs
    // en=a, de=b, en=c sort to de=b, en=a, en=c and end up as de=b, en=c.
    if (!out.empty() && out.back().first == entry.first) {
      out.back().second = std::move(entry.second);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return Status();
}

// Keeps the file's order and any repeats. Unlike read_description it fills `out` directly, so a
// failure leaves the entries read so far.
Status read_languages(DataSectionDecoder& decoder, std::vector<std::string>& out) {
  uint32_t count;
  size_t resume;
  uint32_t pointers;
  IPDEX_TRY(decoder.read_array(count, resume, pointers));
  out.clear();
  out.reserve(bounded_reserve(count, decoder, 1));
  for (uint32_t i = 0; i < count; ++i) {
    std::string language;
    IPDEX_TRY(read_text(decoder, language));
    out.push_back(std::move(language));
  }
  IPDEX_TRY(decoder.leave_container());
  if (pointers != 0) {
    decoder.leave_pointers(pointers);
    decoder.seek(resume);
  }
  return Status();
}

// `field` must be a valid index from find_field. The default branch serves kRecordSize, so a
// negative value or a new enumerator without its own case would be read into record_size.
Status read_field(DataSectionDecoder& decoder, int field, Metadata& out) {
  switch (field) {
    case kMajorVersion:
      return decoder.read_u16(out.binary_format_major_version);
    case kMinorVersion:
      return decoder.read_u16(out.binary_format_minor_version);
    case kBuildEpoch:
      return decoder.read_u64(out.build_epoch);
    case kDatabaseType:
      return read_text(decoder, out.database_type);
    case kDescription:
      return read_description(decoder, out.description);
    case kIpVersion:
      return decoder.read_u16(out.ip_version);
    case kLanguages:
      return read_languages(decoder, out.languages);
    case kNodeCount:
      return decoder.read_u32(out.node_count);
    default:
      return decoder.read_u16(out.record_size);
  }
}

}  // namespace

bool find_metadata_marker(const uint8_t* bytes, size_t size, size_t& offset) {
  // Besides refusing short input, this keeps the subtraction below from wrapping. For 100 bytes
  // the limit is 87, so the last candidate is 86 and its 14 bytes end exactly at 100.
  if (size < kMetadataMarkerSize) {
    return false;
  }
  // Candidate first bytes lie in [0, limit); scanning backwards for the first marker byte keeps
  // the usual case (marker near the end) to the last pages of a mapped file.
  size_t limit = size - kMetadataMarkerSize + 1;
  while (limit > 0) {
#if defined(__GLIBC__)
    const void* hit = memrchr(bytes, kMarker[0], limit);
    if (hit == nullptr) {
      return false;
    }
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
#else
    // `at` stays one past the byte being tested, which lets 0 mean that nothing was found. A hit
    // at index 5 stops the loop with `at` at 6, and the decrement afterwards gives 5.
    size_t at = limit;
    while (at > 0 && bytes[at - 1] != kMarker[0]) {
      --at;
    }
    if (at == 0) {
      return false;
    }
    --at;
#endif
    if (std::memcmp(bytes + at, kMarker, kMetadataMarkerSize) == 0) {
      offset = at;
      return true;
    }
    // Excludes the rejected candidate, so the limit shrinks on every round and the loop ends.
    limit = at;
  }
  return false;
}

// Fields may come in any order and unknown keys are passed over. The outermost map is the last
// thing read, so there is no need to go back to `resume` afterwards, and bytes behind the map are
// ignored.
Status decode_metadata(const uint8_t* section, size_t length, Metadata& out) {
  DataSectionDecoder decoder(section, length, 0);
  uint32_t count;
  size_t resume;
  uint32_t pointers;
  IPDEX_TRY(decoder.read_map(count, resume, pointers));
  uint32_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* key;
    uint32_t key_length;
    IPDEX_TRY(decoder.read_key(key, key_length));
    const int field = find_field(key, key_length);
    if (field < 0) {
      // The value must be consumed even though it is unwanted, or the next round would take it for
      // a key.
      IPDEX_TRY(decoder.skip_value());
      continue;
    }
    // One bit per field: kIpVersion is 5, so its bit is 32. The test comes before read_field so
    // that a repeated field cannot overwrite the first value.
    if ((seen & (1u << field)) != 0) {
      return Status(ErrorKind::kDecoding,
                    "duplicate field `" + std::string(kFieldNames[field]) + "`");
    }
    seen |= 1u << field;
    IPDEX_TRY(read_field(decoder, field, out));
  }
  IPDEX_TRY(decoder.leave_container());
  // With several fields absent, the error names the first in enum order, whatever the order in the
  // file.
  for (int field = 0; field < kFieldCount; ++field) {
    if ((seen & (1u << field)) == 0) {
      return Status(ErrorKind::kDecoding,
                    "missing field `" + std::string(kFieldNames[field]) + "`");
    }
  }
  return Status();
}

Status check_metadata(const Metadata& metadata) {
  if (metadata.binary_format_major_version != 2) {
    return Status(ErrorKind::kInvalidDatabase,
                  "unsupported binary format major version: " +
                      std::to_string(metadata.binary_format_major_version));
  }
  if (metadata.ip_version != 4 && metadata.ip_version != 6) {
    return Status(ErrorKind::kInvalidDatabase,
                  "unsupported ip version: " + std::to_string(metadata.ip_version));
  }
  // Finding the IPv4 start in an IPv6 tree reads node 0 before comparing anything with the node
  // count, so at least one node has to exist.
  if (metadata.node_count == 0) {
    return Status(ErrorKind::kInvalidDatabase, "the search tree has no nodes");
  }
  // Build times are kept as signed 64-bit seconds by the host side.
  if (metadata.build_epoch > static_cast<uint64_t>(INT64_MAX)) {
    return Status(ErrorKind::kInvalidDatabase,
                  "build epoch out of range: " + std::to_string(metadata.build_epoch));
  }
  // OpenDatabase derives the node size as record_size / 4, giving 6, 7 or 8 bytes, and read_record
  // treats whatever is not 24 or 28 as 32. Other sizes must therefore stop here.
  if (metadata.record_size != 24 && metadata.record_size != 28 && metadata.record_size != 32) {
    return Status(ErrorKind::kInvalidDatabase,
                  "unsupported record size: " + std::to_string(metadata.record_size));
  }
  return Status();
}

Status read_metadata(const uint8_t* bytes, size_t size, Metadata& out, size_t& metadata_start) {
  size_t marker;
  if (!find_metadata_marker(bytes, size, marker)) {
    return Status(ErrorKind::kInvalidDatabase, "no metadata section start marker found");
  }
  // Set before decoding, so the caller has it even when decoding fails. A match always has its 14
  // bytes in range, so the remaining length is at least 0.
  metadata_start = marker + kMetadataMarkerSize;
  return decode_metadata(bytes + metadata_start, size - metadata_start, out);
}

}  // namespace ipdex::format
