#include "lookup/record_json.h"

#include <vector>

#include "decode/decode_value.h"
#include "format/utf8.h"
#include "lookup/materialize.h"
#include "text/json_text.h"
#include "text/text_buffer.h"

namespace ipdex {
namespace {

struct JsonScratch {
  format::JsonWriter writer;
  format::TextBuffer text;
  std::vector<char16_t> units;
};

// The thread's writer and buffer, reused by every call so that steady work allocates nothing.
JsonScratch& json_scratch() {
  thread_local JsonScratch scratch;
  return scratch;
}

// ASCII text takes the host's cheaper latin1 path. Other text is decoded here, in one pass that
// copies runs of ASCII eight bytes at a time, and handed over as UTF-16: the host's own UTF-8
// path reads all that follows the first non-ASCII byte twice, byte by byte, which costs more
// (getJson on the varied bench database: about a third faster).
Result text_string(napi_env env, JsonScratch& scratch, const format::JsonText& text,
                   napi_value& out) {
  const char* start = scratch.text.data() + text.start;
  napi_status status;
  if (!text.non_ascii) {
    status = napi_create_string_latin1(env, start, text.length, &out);
    return check(status, "Failed to create string");
  }
  if (scratch.units.size() < text.length) scratch.units.resize(text.length);
  size_t units = 0;
  if (format::widen_utf8(reinterpret_cast<const uint8_t*>(start), text.length,
                         scratch.units.data(), units)) {
    status = napi_create_string_utf16(env, scratch.units.data(), units, &out);
  } else {
    status = napi_create_string_utf8(env, start, text.length, &out);
  }
  return check(status, "Failed to create string");
}

}  // namespace

format::JsonWriter& thread_json_writer() { return json_scratch().writer; }

Result record_json(napi_env env, const format::OpenDatabase& database, uint64_t offset,
                   const format::ValidatedPath* path, napi_value& out) {
  JsonScratch& scratch = json_scratch();
  scratch.text.clear();
  format::DataSectionDecoder decoder = record_decoder(database, offset);
  if (path != nullptr) {
    bool found = false;
    if (format::Status walked = format::select_path(decoder, *path, found); !walked.ok()) {
      return from_reader_error(walked, false);
    }
    if (!found) return make_null(env, out);
  }
  format::JsonText text;
  format::Status written =
      scratch.writer.write_value(decoder, database.serial(), scratch.text, text);
  if (!written.ok()) return from_reader_error(written, false);
  return text_string(env, scratch, text, out);
}

}  // namespace ipdex
