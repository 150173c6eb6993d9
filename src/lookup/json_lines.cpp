// The lines are written straight into one byte buffer, as nextExportChunk writes the export's:
// a host string per record would be decoded on the way in and encoded again on the way out,
// which costs more than the lookups themselves.
#include "lookup/json_lines.h"

#include <string>
#include <vector>

#include "decode/decode_value.h"
#include "lookup/address_argument.h"
#include "lookup/batch_lookups.h"
#include "lookup/record_json.h"
#include "text/json_scalars.h"
#include "text/text_buffer.h"

namespace ipdex {
namespace {

// The thread's output, reused by every call.
format::TextBuffer& lines_buffer() {
  thread_local format::TextBuffer lines;
  return lines;
}

Result out_of_memory() { return Result(napi_generic_failure, "out of memory"); }

bool append_literal(format::TextBuffer& out, const char* text) {
  return out.append(text, std::char_traits<char>::length(text));
}

// The address as the caller wrote it: element `index` parsed already, so it is a short string.
Result append_address(napi_env env, napi_value array, uint32_t index, format::TextBuffer& out) {
  napi_value element = nullptr;
  if (napi_status status = napi_get_element(env, array, index, &element); status != napi_ok) {
    return Result(status, "Failed to get element with index `" + std::to_string(index) + "`");
  }
  char text[64];
  size_t length = 0;
  IPDEX_TRY(check(napi_get_value_string_utf8(env, element, text, sizeof text, &length),
                  "IP address must be a string"));
  bool non_ascii = false;
  if (!format::append_json_string(out, reinterpret_cast<const uint8_t*>(text), length,
                                  non_ascii)) {
    return out_of_memory();
  }
  return Result();
}

Result append_line(napi_env env, const ReaderHandle& reader, napi_value array, uint32_t index,
                   const format::IpAddress& address, const format::LookupOutcome& outcome,
                   format::TextBuffer& out) {
  if (!append_literal(out, "{\"ip\":")) return out_of_memory();
  IPDEX_TRY(append_address(env, array, index, out));
  const uint32_t prefix = format::reported_prefix_length(*reader.database, address, outcome);
  if (!append_literal(out, ",\"prefixLength\":") ||
      !format::append_json_uint64(out, prefix) || !append_literal(out, ",\"record\":")) {
    return out_of_memory();
  }
  if (!outcome.has_data) {
    if (!append_literal(out, "null")) return out_of_memory();
  } else {
    format::DataSectionDecoder decoder = record_decoder(*reader.database, outcome.data_offset);
    format::JsonText text;
    format::Status written =
        thread_json_writer().write_value(decoder, reader.database->serial(), out, text);
    if (!written.ok()) return from_reader_error(written, false);
  }
  if (!append_literal(out, "}\n")) return out_of_memory();
  return Result();
}

}  // namespace

Result GetManyJsonLinesMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                   napi_value& result) {
  std::vector<format::IpAddress> addresses;
  GuardHold guard;
  IPDEX_TRY(take_address_list(env, args.array, args.length, guard, reader, addresses));
  IPDEX_TRY(check_address_count(addresses));
  format::TextBuffer& out = lines_buffer();
  out.clear();
  const BatchLookups lookups(*reader.database, addresses);
  for (uint32_t i = 0; i < addresses.size(); ++i) {
    format::LookupOutcome outcome;
    IPDEX_TRY(lookups.outcome(i, outcome));
    IPDEX_TRY(append_line(env, reader, args.array, i, addresses[i], outcome, out));
  }
  return check(napi_create_buffer_copy(env, out.size(), out.data(), nullptr, &result),
               "Failed to create buffer");
}

}  // namespace ipdex
