/*
 * Connects the script class for readers to the native `ReaderHandle`. A reader comes about in two
 * ways: script calls the constructor with a Buffer, or `JS_openReader` opens a file and has
 * `new_reader_object` make the object. Either way an open database is moved into a handle before
 * the object is given out. The method table then routes each script call through `invoke_member`,
 * which is instantiated with the handle type and the member's own struct.
 */
#include "module/native_reader.h"

#include <optional>
#include <string>
#include <vector>

#include "cursor/cursor_members.h"
#include "lookup/json_lines.h"
#include "lookup/json_lookups.h"
#include "lookup/lookup_members.h"
#include "map/map_member.h"
#include "map/shared_databases.h"
#include "metadata/metadata_member.h"
#include "paths/path_members.h"
#include "reader/reader_members.h"
#include "reader/reader_object.h"
#include "summary/summary_member.h"

namespace ipdex {
namespace {

// Called with `new` from JavaScript: (buffer, cacheSize?). Native construction skips the body.
napi_value JS_NativeReader(napi_env env, napi_callback_info info) {
  // Set by the lambda through its reference capture and returned at the end, so the constructor
  // answers with the object that `new` made.
  napi_value self = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    size_t argc = 2;
    // The host fills slots for arguments that were not passed with undefined, so both can be read
    // without looking at `argc`.
    napi_value argv[2];
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, &self, nullptr),
                    "Failed to initialize napi function call."));
    // Must come before the arguments are read, since native construction brings no Buffer to
    // convert.
    if (native_construction()) return Result();
    std::vector<uint8_t> bytes;
    IPDEX_TRY(to_buffer_copy(env, argv[0], bytes));
    std::optional<uint32_t> cache_size;
    IPDEX_TRY(to_optional_uint32(env, argv[1], cache_size));
    std::shared_ptr<const format::OpenDatabase> database;
    // The vector is moved in, so `bytes` is not to be used after this line.
    format::Status opened = format::OpenDatabase::open_bytes(std::move(bytes), database);
    if (!opened.ok()) return from_reader_error(opened, true);
    auto handle = std::make_unique<ReaderHandle>(std::move(database), cache_size);
    // Until the wrap succeeds the unique_ptr owns the handle, and a failed wrap frees it on
    // return. Afterwards the object owns it through `finalize_reader`, so `release()` on the next
    // line gives up ownership without deleting.
    IPDEX_TRY(wrap_native(env, kReaderClass, self, handle.get(), finalize_reader));
    account_external_memory(env, *handle.release());
    return Result();
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return self;
}

// The last field is the getter slot. It stays null for methods, while `closed` in the table below
// fills it and leaves the method slot null, so script reads `closed` as a property.
template <class Member>
MemberRecord method(const char* name) {
  return {name, invoke_member<ReaderHandle, Member>, nullptr};
}

}  // namespace

// Script sees exactly the names listed here: a new member struct needs its row, and a renamed row
// changes the interface that script calls.
Result define_reader_class(napi_env env, napi_value exports, ModuleData& data) {
  // Alphabetical, as the class declares them, then the later additions; `constructor` supplies
  // the constructor callback.
  const MemberRecord members[] = {
      method<BindGetMember>("bindGet"),
      method<CacheStatsMember>("cacheStats"),
      method<ClearCacheMember>("clearCache"),
      method<CloseMember>("close"),
      {"closed", nullptr, invoke_member<ReaderHandle, ClosedMember>},
      method<CompilePathMember>("compilePath"),
      method<GetMember>("get"),
      method<GetCompiledPathMember>("getCompiledPath"),
      method<GetManyMember>("getMany"),
      method<GetManyCompiledPathMember>("getManyCompiledPath"),
      method<GetManyPathMember>("getManyPath"),
      method<GetManyPathsMember>("getManyPaths"),
      method<GetPathMember>("getPath"),
      method<GetPathsMember>("getPaths"),
      method<GetWithPrefixLengthMember>("getWithPrefixLength"),
      method<LoadMember>("load"),
      method<MetadataMember>("metadata"),
      method<NetworkCursorMember>("networkCursor"),
      method<ReleasePathMember>("releasePath"),
      method<ReloadFromFileMember>("reloadFromFile"),
      method<GetJsonMember>("getJson"),
      method<GetManyJsonMember>("getManyJson"),
      method<GetManyJsonLinesMember>("getManyJsonLines"),
      method<InspectMember>("inspect"),
      method<MapPixelsMember>("mapPixels"),
      method<ShareDatabaseMember>("shareDatabase"),
  };
  return export_class(env, exports, data, kReaderClass, JS_NativeReader, members);
}

// The database is opened before any script object exists, so a bad argument or a file that fails
// to open throws without leaving a half-made reader behind.
napi_value JS_openReader(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    size_t argc = 3;
    napi_value argv[3];
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
    OpenArguments args;
    IPDEX_TRY(convert_open_arguments(env, argv, /*mode_required=*/false, args));
    std::shared_ptr<const format::OpenDatabase> database;
    IPDEX_TRY(open_database_file(args.path, args.mode, database));
    // The database moves into the handle and the handle into `new_reader_object`, so neither local
    // may be used after this statement.
    return new_reader_object(
        env, std::make_unique<ReaderHandle>(std::move(database), args.cache_size), result);
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return result;
}

}  // namespace ipdex
