/*
 * Builds one export line per network in a byte buffer, as JSON Lines or CSV. The writer puts down
 * the network, then either copies the previous value text or decodes the record, and ends the
 * line. JSON Lines values are written straight to the output, while CSV values are first written
 * as JSON to a scratch buffer and then turned into a field. Helpers report a failed buffer growth
 * as false, and the writer then cuts the buffer back to where the line began.
 */
#include "text/export_text.h"

#include <cstring>

#include "format/ip_address.h"

namespace ipdex::format {
namespace {

bool needs_csv_quotes(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '"' || c == ',' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool append_csv_quoted(TextBuffer& out, const char* text, size_t length) {
  if (!needs_csv_quotes(text, length)) return out.append(text, length);
  // The worst case: every byte a quote, doubled.
  char* const start = out.extend(2 + 2 * length);
  if (start == nullptr) return false;
  char* p = start;
  *p++ = '"';
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '"') *p++ = '"';
    *p++ = text[i];
  }
  *p++ = '"';
  // Gives back the unused part of the reservation. For a"b the length is 3, so 8 bytes were
  // reserved; 6 are written (two outer quotes, a, two quotes, b) and the size drops by 2.
  out.resize_down(out.size() - (2 + 2 * length) + static_cast<size_t>(p - start));
  return true;
}

// Expects a valid hex digit. Setting bit 0x20 folds upper case to lower, so both F and f give 15.
int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The string a JSON string's text (as append_json_string writes it) stands for, quotes removed.
bool append_unescaped(TextBuffer& out, const char* text, size_t length) {
  // Unescaping never lengthens the text, so its own length is enough room.
  char* const start = out.extend(length);
  if (start == nullptr) return false;
  char* p = start;
  // Starts at 1 and stops before the last byte to leave out the surrounding quotes.
  for (size_t i = 1; i + 1 < length; ++i) {
    if (text[i] != '\\') {
      *p++ = text[i];
      continue;
    }
    switch (text[++i]) {
      case 'b':
        *p++ = '\b';
        break;
      case 'f':
        *p++ = '\f';
        break;
      case 'n':
        *p++ = '\n';
        break;
      case 'r':
        *p++ = '\r';
        break;
      case 't':
        *p++ = '\t';
        break;
      case 'u':
        // Only control characters are written as \u00xx.
        *p++ = static_cast<char>(hex_digit(text[i + 3]) * 16 + hex_digit(text[i + 4]));
        i += 4;
        break;
      // An escaped quote or backslash stands for itself.
      default:
        *p++ = text[i];
        break;
    }
  }
  out.resize_down(out.size() - length + static_cast<size_t>(p - start));
  return true;
}

}  // namespace

bool reads_as_json(const char* json, size_t length) {
  // Set once a first character that cannot start a JSON value is seen. The scan still goes on,
  // because a carriage return further along also decides the answer.
  bool started = false;
  for (size_t i = 1; i + 1 < length; ++i) {
    const char c = json[i];
    if (c == '\\') {
      const char escaped = json[++i];
      // Build reads lines as its line reader splits them, at a carriage return too.
      if (escaped == 'r') return true;
      // Escaped tabs and newlines are leading white space and are passed over. An escaped quote in
      // first place would open a JSON string; any other escape there cannot start a value.
      if (!started && escaped != 't' && escaped != 'n') {
        if (escaped == '"') return true;
        started = true;
      }
      continue;
    }
    if (started || c == ' ') continue;
    if (std::strchr("{[\"-0123456789tfn", c) != nullptr) return true;
    started = true;
  }
  // Nothing but white space, or nothing at all, was found.
  return !started;
}

bool append_csv_field(TextBuffer& out, const char* json, size_t length, JsonKind kind) {
  switch (kind) {
    case JsonKind::kString: {
      // The string is unescaped directly into the output, so the common case without special
      // characters needs no second copy.
      const size_t start = out.size();
      if (!append_unescaped(out, json, length)) return false;
      if (!needs_csv_quotes(out.data() + start, out.size() - start)) return true;
      // Rare: quote from a copy, as quoting rewrites the bytes in place.
      TextBuffer raw;
      if (!raw.append(out.data() + start, out.size() - start)) return false;
      out.resize_down(start);
      return append_csv_quoted(out, raw.data(), raw.size());
    }
    case JsonKind::kBytes:
      // Base64 needs no quoting.
      return out.append(json + 1, length - 2);
    case JsonKind::kOther:
      break;
  }
  // Objects and arrays usually need quoting here: {"a":1} becomes "{""a"":1}".
  return append_csv_quoted(out, json, length);
}

Status ExportWriter::value_text(const OpenDatabase& database, uint64_t offset,
                                const ValidatedPath* path, TextBuffer& out, bool& found) {
  DataSectionDecoder decoder(database.data_section(), database.data_section_size(),
                             static_cast<size_t>(offset));
  found = true;
  if (path != nullptr) {
    IPDEX_TRY(select_path(decoder, *path, found));
    // Nothing has been appended yet, so in CSV the field stays empty; the caller writes null for
    // JSON Lines.
    if (!found) return Status();
  }
  JsonText text;
  if (format_ == ExportFormat::kJsonLines) {
    return json_.write_value(decoder, database.serial(), out, text);
  }
  value_.clear();
  IPDEX_TRY(json_.write_value(decoder, database.serial(), value_, text));
  // Treating the string as kOther keeps its JSON quotes, which CSV quoting then doubles: the
  // string 123 is written as """123""", while the number 123 stays bare.
  const bool as_json = json_strings_ && text.kind == JsonKind::kString &&
                       reads_as_json(value_.data(), value_.size());
  if (!append_csv_field(out, value_.data(), value_.size(), as_json ? JsonKind::kOther : text.kind)) {
    return Status(ErrorKind::kDecoding, "host value could not be built");
  }
  return Status();
}

Status ExportWriter::add(const OpenDatabase& database, const WalkItem& item,
                         const ValidatedPath* path, TextBuffer& out) {
  const size_t line_start = out.size();
  char network[kNetworkTextCapacity];
  const size_t network_length = format_network(item.network, network, sizeof(network));
  const bool lines = format_ == ExportFormat::kJsonLines;
  bool grown = lines ? out.append("{\"network\":\"", 12) && out.append(network, network_length) &&
                           out.append("\",\"", 3) && out.append(field_.data(), field_.size()) &&
                           out.append("\":", 2)
                     : out.append(network, network_length) && out.push(',');
  const size_t value_start = out.size();
  if (grown && !item.has_record) {
    if (lines) grown = out.append("null", 4);
  } else if (grown && last_length_ != 0 && item.data_offset == last_offset_) {
    // Copied from its own earlier place in the buffer, which extending may move.
    char* at = out.extend(last_length_);
    grown = at != nullptr;
    if (grown) std::memcpy(at, out.data() + last_start_, last_length_);
  } else if (grown) {
    bool found = true;
    Status written = value_text(database, item.data_offset, path, out, found);
    if (!written.ok()) {
      out.resize_down(line_start);
      return written;
    }
    if (!found && lines) grown = out.append("null", 4);
    last_offset_ = item.data_offset;
    // Kept as a position, not a pointer, because the buffer may move as it grows.
    last_start_ = value_start;
    last_length_ = out.size() - value_start;
  }
  grown = grown && (lines ? out.append("}\n", 2) : out.push('\n'));
  if (!grown) {
    out.resize_down(line_start);
    return Status(ErrorKind::kDecoding, "host value could not be built");
  }
  return Status();
}

}  // namespace ipdex::format
