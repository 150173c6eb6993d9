// NativeNetworkCursor.nextPage and nextJsonPage: one page of the walk, each network with its
// record (or its record's JSON text).
#include "cursor/cursor_members.h"
#include "cursor/page_entries.h"
#include "decode/decode_env.h"
#include "decode/decode_value.h"
#include "lookup/materialize.h"
#include "lookup/record_json.h"
#include "paths/select.h"

namespace ipdex {
namespace {

// The network as a host string, built in a fixed buffer.
Result network_text(napi_env env, const format::Network& network, napi_value& out) {
  char text[format::kNetworkTextCapacity];
  const size_t length = format::format_network(network, text, sizeof(text));
  if (length == 0) return Result(napi_generic_failure, "network string exceeds expected length");
  // Network text is always ASCII, so it takes the host's cheaper latin1 path.
  return check(napi_create_string_latin1(env, text, length, &out), "Failed to create string");
}

// The record at `offset`, or the value the cursor's path selects from it.
Result record_value(napi_env env, const CursorState& cursor, uint64_t offset, napi_value& out) {
  const format::OpenDatabase& database = cursor.walk->database();
  if (cursor.path.has_value()) return select_at(env, database, offset, *cursor.path, out);
  return decode_record(database, offset, out);
}

Result entry_value(napi_env env, CursorState& cursor, const format::WalkItem& item,
                   napi_value& out) {
  if (!item.has_record) return make_null(env, out);
  if (!cursor.share_page_records) return record_value(env, cursor, item.data_offset, out);
  out = cursor.page_records.find(item.data_offset);
  if (out != nullptr) return Result();
  IPDEX_TRY(record_value(env, cursor, item.data_offset, out));
  cursor.page_records.insert(item.data_offset, out);
  return Result();
}

// The checks every page makes first; `walking` is false when the page is done (empty) already.
Result start_page(napi_env env, const CursorState& cursor, uint32_t page_size, napi_value& result,
                  bool& walking) {
  if (page_size == 0) {
    return Result(napi_invalid_arg, "page size should be a positive 32-bit integer");
  }
  IPDEX_TRY(check(napi_create_array_with_length(env, 0, &result), "Failed to create napi Array"));
  walking = cursor.walk != nullptr;
  return Result();
}

// Walks up to `page_size` networks into the page, each with the value `make_value` gives it.
template <class MakeValue>
Result walk_page(napi_env env, CursorState& cursor, uint32_t page_size, napi_value page,
                 MakeValue&& make_value) {
  PageEntries entries(env, page);
  uint32_t count = 0;
  bool done = false;
  while (count < page_size) {
    format::WalkItem item;
    format::Status walked = cursor.walk->next(item, done);
    if (!walked.ok()) return from_reader_error(walked, false);
    if (done) break;

    napi_value text = nullptr;
    IPDEX_TRY(network_text(env, item.network, text));
    napi_value value = nullptr;
    IPDEX_TRY(make_value(item, value));
    IPDEX_TRY(entries.add(text, value));
    ++count;
  }
  IPDEX_TRY(entries.flush());

  // Only a page that comes back empty gives up the walk (and with it the database): the page
  // that delivers the last networks keeps it, so the end is always seen as an empty page.
  if (done && count == 0) cursor.end_walk(env);
  return Result();
}

}  // namespace

Result PageSizeArgs::convert(napi_env env, napi_value* argv, Args& args) {
  return to_uint32(env, argv[0], args.page_size);
}

Result NextPageMember::run(napi_env env, CursorState& cursor, napi_value, Args& args,
                           napi_value& result) {
  bool walking = false;
  IPDEX_TRY(start_page(env, cursor, args.page_size, result, walking));
  if (!walking) return Result();

  // Networks sharing a record share its object with page sharing; otherwise each gets its own,
  // built again from the page's first decode of it. A path's values are selected one by one.
  RecordReplays* replays =
      cursor.share_page_records || cursor.path.has_value() ? nullptr : &cursor.replays;
  if (replays != nullptr) replays->start_call();
  DecodeEnvScope scope(env, cursor.key_names, &cursor.shapes, replays);
  if (cursor.share_page_records) cursor.page_records.begin_page();
  return walk_page(env, cursor, args.page_size, result,
                   [&](const format::WalkItem& item, napi_value& value) {
                     return entry_value(env, cursor, item, value);
                   });
}

Result NextJsonPageMember::run(napi_env env, CursorState& cursor, napi_value, Args& args,
                               napi_value& result) {
  bool walking = false;
  IPDEX_TRY(start_page(env, cursor, args.page_size, result, walking));
  if (!walking) return Result();
  // Text is one string whoever holds it, so networks of the page with the same record always
  // share it, with or without a record cache.
  cursor.page_records.begin_page();
  const format::ValidatedPath* path = cursor.path.has_value() ? &*cursor.path : nullptr;
  return walk_page(env, cursor, args.page_size, result,
                   [&](const format::WalkItem& item, napi_value& value) -> Result {
                     if (!item.has_record) return make_null(env, value);
                     value = cursor.page_records.find(item.data_offset);
                     if (value != nullptr) return Result();
                     IPDEX_TRY(record_json(env, cursor.walk->database(), item.data_offset, path,
                                           value));
                     cursor.page_records.insert(item.data_offset, value);
                     return Result();
                   });
}

}  // namespace ipdex
