/*
 * Makes a network cursor from an open reader and later takes it apart. Arguments are converted
 * first, then the CIDR and path are checked, and only then is the walk started and its state
 * handed to a host object. Close, exhaustion and collection share one teardown, which can run more
 * than once on the same state.
 */
#include "cursor/cursor_members.h"

#include <string>
#include <utility>

namespace ipdex {

const ClassInfo kCursorClass = {"NativeNetworkCursor",
                                {0x3d9b5e1fa2c84e07ULL, 0x92c7f0a1e6d35b48ULL},
                                1};
namespace {

Result invalid_cidr(const std::string& text) {
  return Result(napi_invalid_arg, "Invalid network CIDR '" + text + "': invalid address: " + text);
}

}  // namespace

Result NetworkCursorMember::convert(napi_env env, napi_value* argv, Args& args) {
  IPDEX_TRY(to_optional_string(env, argv[0], args.cidr));
  IPDEX_TRY(to_optional_bool(env, argv[1], args.options.report_aliases));
  IPDEX_TRY(to_optional_bool(env, argv[2], args.options.report_unassigned));
  IPDEX_TRY(to_optional_bool(env, argv[3], args.options.skip_empty_records));
  bool absent = true;
  IPDEX_TRY(is_absent(env, argv[4], absent));
  if (absent) return Result();
  return convert_path(env, argv[4], args.path.emplace());
}

Result NetworkCursorMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                napi_value& result) {
  format::Network block;
  if (args.cidr.has_value() &&
      !format::parse_network(args.cidr->data(), args.cidr->size(), block)) {
    return invalid_cidr(*args.cidr);
  }

  auto cursor = std::make_unique<CursorState>();
  if (args.path.has_value()) {
    IPDEX_TRY(args.path->validate());
    cursor->path = std::move(args.path->path);
  }

  {
    // One shared hold covers the open check, the start of the walk and the look at the record
    // cache, so all three concern the same reader state. It ends before the host object is made.
    GuardHold guard;
    IPDEX_TRY(guard.shared(reader));
    IPDEX_TRY(check_open(reader));
    format::Status started = format::NetworkWalk::start(
        reader.database, args.cidr.has_value() ? &block : nullptr, args.options, cursor->walk);
    if (!started.ok()) return from_reader_error(started, false);
    cursor->share_page_records = reader.record_cache != nullptr;
  }

  IPDEX_TRY(new_native_instance(env, kCursorClass, cursor.get(), finalize_cursor, result));
  // The host object's finalizer deletes the state from here on; on every earlier return the
  // unique_ptr still frees it.
  cursor.release();
  return Result();
}

// The null walk left here makes later page calls return empty results.
void CursorState::end_walk(napi_env env) {
  walk.reset();
  key_names.clear();
  shapes.clear(env);
  replays.release();
  page_records.release();
}

Result CursorCloseMember::run(napi_env env, CursorState& cursor, napi_value, Args&,
                              napi_value&) {
  cursor.end_walk(env);
  return Result();
}

void finalize_cursor(napi_env env, void* data, void*) {
  auto* cursor = static_cast<CursorState*>(data);
  forget_wrapped(env, cursor);
  // Deleting host references needs env, which the destructor does not get.
  cursor->end_walk(env);
  delete cursor;
}

}  // namespace ipdex
