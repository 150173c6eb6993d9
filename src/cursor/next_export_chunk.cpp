// NativeNetworkCursor.nextExportChunk and nextTypedExportChunk: the walk's next networks as the
// lines of `ipdex export` (plain or --typed), in one Buffer, so that an export hands the output
// bytes on without making host strings.
#include "cursor/cursor_members.h"
#include "lookup/record_json.h"
#include "text/export_text.h"

namespace ipdex {
namespace {

// The thread's chunk, reused by every call.
format::TextBuffer& chunk_buffer() {
  thread_local format::TextBuffer chunk;
  return chunk;
}

// [count, buffer]
Result chunk_result(napi_env env, uint32_t count, const format::TextBuffer& chunk,
                    napi_value& out) {
  napi_value items[2] = {nullptr, nullptr};
  IPDEX_TRY(check(napi_create_uint32(env, count, &items[0]), "Failed to create unsigned integer"));
  IPDEX_TRY(check(napi_create_buffer_copy(env, chunk.size(), chunk.data(), nullptr, &items[1]),
                  "Failed to create buffer"));
  IPDEX_TRY(check(napi_create_array_with_length(env, 2, &out), "Failed to create napi Array"));
  for (uint32_t i = 0; i < 2; ++i) {
    IPDEX_TRY(check(napi_set_element(env, out, i, items[i]), "Failed to set array element"));
  }
  return Result();
}

// The typed text's writer, kept apart from the host-style one: the text it keeps of shared
// containers is typed text.
format::JsonWriter& typed_json_writer() {
  thread_local format::JsonWriter writer(format::JsonStyle::kTyped);
  return writer;
}

Result export_chunk(napi_env env, CursorState& cursor, uint32_t page_size,
                    format::ExportWriter& writer, napi_value& result) {
  if (page_size == 0) {
    return Result(napi_invalid_arg, "page size should be a positive 32-bit integer");
  }
  format::TextBuffer& chunk = chunk_buffer();
  chunk.clear();
  const format::ValidatedPath* path = cursor.path.has_value() ? &*cursor.path : nullptr;
  uint32_t count = 0;
  bool done = cursor.walk == nullptr;
  while (!done && count < page_size) {
    format::WalkItem item;
    format::Status walked = cursor.walk->next(item, done);
    if (walked.ok() && !done) walked = writer.add(cursor.walk->database(), item, path, chunk);
    if (!walked.ok()) return from_reader_error(walked, false);
    if (!done) ++count;
  }
  // As with pages, only an empty chunk gives up the walk.
  if (done && count == 0) cursor.end_walk(env);
  return chunk_result(env, count, chunk, result);
}

}  // namespace

Result NextExportChunkMember::convert(napi_env env, napi_value* argv, Args& args) {
  IPDEX_TRY(to_uint32(env, argv[0], args.page_size));
  IPDEX_TRY(to_bool(env, argv[1], args.csv));
  return to_string(env, argv[2], args.field);
}

Result NextExportChunkMember::run(napi_env env, CursorState& cursor, napi_value, Args& args,
                                  napi_value& result) {
  format::ExportWriter writer(thread_json_writer(),
                              args.csv ? format::ExportFormat::kCsv
                                       : format::ExportFormat::kJsonLines,
                              std::move(args.field));
  return export_chunk(env, cursor, args.page_size, writer, result);
}

Result NextTypedExportChunkMember::convert(napi_env env, napi_value* argv, Args& args) {
  IPDEX_TRY(to_uint32(env, argv[0], args.page_size));
  return to_string(env, argv[1], args.field);
}

Result NextTypedExportChunkMember::run(napi_env env, CursorState& cursor, napi_value,
                                       Args& args, napi_value& result) {
  format::ExportWriter writer(typed_json_writer(), format::ExportFormat::kJsonLines,
                              std::move(args.field));
  return export_chunk(env, cursor, args.page_size, writer, result);
}

}  // namespace ipdex
