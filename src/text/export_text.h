// The lines `ipdex export` writes, made straight from the walk into a byte buffer: a JSON Lines
// object or a CSV row per network. The text never becomes a host string, which would have to be
// decoded on the way in and encoded again on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/network_walk.h"
#include "format/open_database.h"
#include "format/path.h"
#include "format/status.h"
#include "text/json_text.h"
#include "text/text_buffer.h"

namespace ipdex::format {

enum class ExportFormat : uint8_t { kJsonLines, kCsv };

class ExportWriter {
 public:
  // `field` names the value in JSON Lines ("record", or "value" for a selection).
  ExportWriter(JsonWriter& json, ExportFormat format, std::string field)
      : json_(json),
        format_(format),
        field_(std::move(field)),
        json_strings_(format == ExportFormat::kCsv && field_ == "record") {}

  // Appends the line of one network: {"network":"…","record":…} or `network,field`, where a
  // string field is the string itself and any other value its JSON text, quoted when it holds
  // a comma, a quote or a line break; no value gives null (an empty field). In the "record"
  // column, which `ipdex build` reads as JSON, a string that would read as JSON (`123`, `true`,
  // `"x"`, an empty or blank one) or holds a carriage return is written as its JSON text
  // instead. `path` may be null.
  // On failure the buffer is as it was.
  Status add(const OpenDatabase& database, const WalkItem& item, const ValidatedPath* path,
             TextBuffer& out);
  // Forgets the text kept for the next network with the same record: call when `out` is cleared.
  void forget() { last_length_ = 0; }

 private:
  Status value_text(const OpenDatabase& database, uint64_t offset, const ValidatedPath* path,
                    TextBuffer& out, bool& found);

  JsonWriter& json_;
  ExportFormat format_;
  std::string field_;
  const bool json_strings_;
  // The CSV field's value in JSON before it is turned into the field.
  TextBuffer value_;
  // The previous network's value text in `out`: neighbours often share a record.
  uint64_t last_offset_ = 0;
  size_t last_start_ = 0;
  size_t last_length_ = 0;
};

// A CSV field from a value's JSON text (see ExportWriter::add).
bool append_csv_field(TextBuffer& out, const char* json, size_t length, JsonKind kind);

// Whether the string a JSON string's text stands for must be written as that JSON text in the
// record column: it would read as JSON (it is blank, or its first character past JSON's white
// space can start a JSON value), or it holds a carriage return, where build's lines end.
bool reads_as_json(const char* json, size_t length);

}  // namespace ipdex::format
