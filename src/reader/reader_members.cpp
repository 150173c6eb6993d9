/*
 * Opens databases and swaps or drops the one a reader holds. A load or reload checks the reader,
 * opens the new database without holding the guard, then takes the guard exclusively to install
 * it, so a database that fails to open leaves the reader on its old one. Closing empties the same
 * caches and more, then drops the database. Each member returns a Result, and the guard it took is
 * released when it goes out of scope.
 */
#include "reader/reader_members.h"

#include <utility>

namespace ipdex {
namespace {

// Empties the caches and installs the new database; `database` is released on failure.
Result replace_database(napi_env env, ReaderHandle& reader,
                        std::shared_ptr<const format::OpenDatabase> database) {
  // The guard from check_replaceable has already been released, so both the guard and the closed
  // state are tested again here.
  GuardHold guard;
  IPDEX_TRY(guard.exclusive(reader));
  IPDEX_TRY(check_open(reader));
  // Cached records are keyed by data offset, which means nothing in another database. If a release
  // fails, the old database stays installed.
  if (reader.record_cache != nullptr) IPDEX_TRY(reader.record_cache->release_all(env));
  reader.key_names.clear();
  reader.shapes.shared().clear(env);
  // Must be read before the move below leaves `database` null.
  reader.ip_version = database->ip_version();
  // The old database goes now, unless cursors still hold it.
  reader.database = std::move(database);
  // Runs after the swap because it reports the difference: going from 60 MB held to 10 MB reports
  // minus 50 MB.
  account_external_memory(env, reader);
  return Result();
}

// Open members check the guard and the closed state before any file or byte work.
Result check_replaceable(ReaderHandle& reader) {
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  return check_open(reader);
}

}  // namespace

// `db` must not be null. The version is read from the member, which works because `database` is
// declared before `ip_version` and so is initialized first.
ReaderHandle::ReaderHandle(std::shared_ptr<const format::OpenDatabase> db,
                           std::optional<uint32_t> cache_size)
    : database(std::move(db)), ip_version(database->ip_version()) {
  // Absent and 0 both mean no cache: `record_cache` stays null, hence the null tests before each
  // use.
  if (cache_size.has_value() && *cache_size != 0) {
    record_cache = std::make_unique<RecordCache>(*cache_size);
  }
}

// Reads argv[0] to argv[2], so the array needs three slots even when the caller passed fewer
// arguments.
Result convert_open_arguments(napi_env env, napi_value* argv, bool mode_required,
                              OpenArguments& out) {
  IPDEX_TRY(to_string(env, argv[0], out.path));
  if (mode_required) {
    out.mode.emplace();
    IPDEX_TRY(to_string(env, argv[1], *out.mode));
  } else {
    IPDEX_TRY(to_optional_string(env, argv[1], out.mode));
  }
  return to_optional_uint32(env, argv[2], out.cache_size);
}

Result open_database_file(const std::string& path, const std::optional<std::string>& mode,
                          std::shared_ptr<const format::OpenDatabase>& out) {
  format::OpenMode open_mode = format::OpenMode::kMapped;
  if (mode.has_value()) {
    const std::string& text = *mode;
    // The match is exact and case-sensitive: "Memory" is refused.
    if (text == "memory" || text == "buffer") {
      open_mode = format::OpenMode::kMemory;
    } else if (text != "mmap" && text != "auto") {
      return Result(napi_invalid_arg, "Unsupported open mode: " + text);
    }
  }
  format::Status opened = format::OpenDatabase::open_file(path, open_mode, out);
  if (!opened.ok()) return from_reader_error(opened, true);
  return Result();
}

Result LoadMember::convert(napi_env env, napi_value* argv, Args& args) {
  return args.buffer.convert(env, argv[0]);
}

Result LoadMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args, napi_value&) {
  IPDEX_TRY(check_replaceable(reader));
  std::vector<uint8_t> bytes;
  IPDEX_TRY(args.buffer.copy(bytes));
  std::shared_ptr<const format::OpenDatabase> database;
  format::Status opened = format::OpenDatabase::open_bytes(std::move(bytes), database);
  if (!opened.ok()) return from_reader_error(opened, true);
  return replace_database(env, reader, std::move(database));
}

Result ReloadFromFileMember::convert(napi_env env, napi_value* argv, Args& args) {
  IPDEX_TRY(to_string(env, argv[0], args.path));
  return to_optional_string(env, argv[1], args.mode);
}

Result ReloadFromFileMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                 napi_value&) {
  IPDEX_TRY(check_replaceable(reader));
  std::shared_ptr<const format::OpenDatabase> database;
  IPDEX_TRY(open_database_file(args.path, args.mode, database));
  return replace_database(env, reader, std::move(database));
}

// There is no check_open here, so closing a closed reader is not refused.
Result CloseMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&, napi_value&) {
  GuardHold guard;
  IPDEX_TRY(guard.exclusive(reader));
  // A failure here returns with the database still in place, so the reader counts as open and can
  // be closed again.
  if (reader.record_cache != nullptr) IPDEX_TRY(reader.record_cache->release_all(env));
  reader.key_names.clear();
  // The closed state is final, so the map-shape functions would never be used again.
  reader.shapes.clear(env);
  reader.replays.release();
  reader.compiled_paths.clear();
  reader.database.reset();
  // With the database gone the held size is 0, so everything reported earlier is given back.
  account_external_memory(env, reader);
  return Result();
}

Result ClosedMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                         napi_value& result) {
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  return check(napi_get_boolean(env, reader.closed(), &result), "Failed to create boolean");
}

}  // namespace ipdex
