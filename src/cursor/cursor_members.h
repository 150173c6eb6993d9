// The network cursor: NativeReader.networkCursor and the NativeNetworkCursor members.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cursor/page_share_table.h"
#include "decode/key_name_cache.h"
#include "decode/record_replays.h"
#include "decode/shape_cache.h"
#include "format/network_walk.h"
#include "format/path.h"
#include "napi/binding.h"
#include "napi/member.h"
#include "napi/module_error.h"
#include "paths/path_argument.h"
#include "reader/reader_handle.h"

namespace ipdex {

extern const ClassInfo kCursorClass;

// The native state of one NativeNetworkCursor. It refers to its database only through the walk,
// never through the reader it was made from, so it outlives close and reloads of that reader.
struct CursorState {
  BorrowState borrows;
  std::optional<format::ValidatedPath> path;
  // The cursor's own, so decoding never touches (or races the clearing of) the reader's cache.
  KeyNameCache key_names;
  // Like the key names, the cursor's own; its references are deleted when the walk ends.
  ShapeCache shapes;
  // Fixed when the cursor is made: whether the reader had a record cache then.
  bool share_page_records = false;
  // None once the walk is found exhausted or the cursor is closed; dropping it releases the
  // cursor's reference to the database.
  std::unique_ptr<format::NetworkWalk> walk;
  PageShareTable page_records;
  // Without sharing, networks of one page with the same record get objects built from one
  // decode.
  RecordReplays replays;

  // Ends the walk (closed or exhausted) and frees what decoding kept, host references included:
  // a cursor that is done may stay referenced for long.
  void end_walk(napi_env env);
};

template <>
struct ClassTraits<CursorState> {
  static const ClassInfo& info() { return kCursorClass; }
  static constexpr bool kExclusiveBorrow = true;
};

// networkCursor(cidr?, reportAliases?, reportUnassigned?, skipEmptyRecords?, path?)
struct NetworkCursorMember {
  static constexpr size_t kArgs = 5;
  struct Args {
    std::optional<std::string> cidr;
    format::NetworkWalkOptions options;
    std::optional<PathArgument> path;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct PageSizeArgs {
  static constexpr size_t kArgs = 1;
  struct Args {
    uint32_t page_size;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
};

// nextPage(pageSize)
struct NextPageMember : PageSizeArgs {
  static Result run(napi_env env, CursorState& cursor, napi_value self, Args& args,
                    napi_value& result);
};

// nextJsonPage(pageSize): nextPage with each record (or selected value) as its JSON text.
struct NextJsonPageMember : PageSizeArgs {
  static Result run(napi_env env, CursorState& cursor, napi_value self, Args& args,
                    napi_value& result);
};

// nextExportChunk(pageSize, csv, field): the lines `ipdex export` writes for the next networks
// (at most pageSize), as [count, buffer]; a failure fails the whole chunk, as it fails a page.
struct NextExportChunkMember {
  static constexpr size_t kArgs = 3;
  struct Args {
    uint32_t page_size;
    bool csv;
    std::string field;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, CursorState& cursor, napi_value self, Args& args,
                    napi_value& result);
};

// nextTypedExportChunk(pageSize, field): as nextExportChunk in JSON Lines, each value written
// with its exact type (see format::JsonStyle::kTyped), as `ipdex export --typed` writes it.
struct NextTypedExportChunkMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    uint32_t page_size;
    std::string field;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, CursorState& cursor, napi_value self, Args& args,
                    napi_value& result);
};

struct CursorCloseMember : NoArgs {
  static Result run(napi_env env, CursorState& cursor, napi_value self, Args& args,
                    napi_value& result);
};

// Releases a cursor state when its object is collected.
void finalize_cursor(napi_env env, void* data, void* hint);

}  // namespace ipdex
