/*
 * Answers path queries for one address and keeps a reader's compiled paths. Each member works in
 * two steps: convert reads the JavaScript arguments into Args, then run does the work from what
 * convert stored. The queries parse the address, take a guard, open a decode scope, walk the
 * database once and pass the outcome to the selection code. compilePath stores a path in the
 * reader's registry under a fresh id, which getCompiledPath looks up and releasePath removes.
 */
#include "paths/path_members.h"

#include <limits>
#include <string>

#include "decode/decode_env.h"
#include "lookup/address_argument.h"
#include "lookup/materialize.h"
#include "paths/select.h"

namespace ipdex {
namespace {

// The lookup every single-address path member makes once its guard and scope are in place.
Result lookup(const ReaderHandle& reader, const format::IpAddress& ip,
              format::LookupOutcome& outcome) {
  format::Status walked = format::lookup_address(*reader.database, ip, outcome);
  if (!walked.ok()) return from_reader_error(walked, false);
  return Result();
}

}  // namespace

Result select_paths(napi_env env, const format::OpenDatabase& database,
                    const format::LookupOutcome& outcome, const std::vector<PathArgument>& paths,
                    napi_value& out) {
  // The count must fit the uint32_t that Node-API array calls take; without this test 4294967296
  // paths would be cast to 0 and give an empty array.
  if (paths.size() > std::numeric_limits<uint32_t>::max()) {
    return Result(napi_generic_failure, "too many paths");
  }
  const uint32_t count = static_cast<uint32_t>(paths.size());
  IPDEX_TRY(check(napi_create_array_with_length(env, count, &out), "Failed to create napi Array"));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value value = nullptr;
    // Without a record nothing is decoded, yet each slot is still written, so results match the
    // paths by position: three paths give [null, null, null].
    if (outcome.has_data) {
      IPDEX_TRY(select_at(env, database, outcome.data_offset, paths[i].path, value));
    } else {
      IPDEX_TRY(make_null(env, value));
    }
    if (napi_status status = napi_set_element(env, out, i, value); status != napi_ok) {
      return Result(status, "Failed to set element with index `" + std::to_string(i) + "`");
    }
  }
  return Result();
}

Result find_compiled_path(const ReaderHandle& reader, uint32_t id,
                          const format::ValidatedPath*& out) {
  // The pointer leads into the registry itself, not to a copy, so it must not be used once that id
  // is erased.
  out = reader.compiled_paths.find(id);
  if (out == nullptr) {
    return Result(napi_invalid_arg, "Invalid compiled path id: " + std::to_string(id));
  }
  return Result();
}

Result GetPathMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.address = argv[0];
  return convert_path(env, argv[1], args.path);
}

Result GetPathMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                          napi_value& result) {
  format::IpAddress ip;
  IPDEX_TRY(parse_address_argument(env, args.address, ip));
  // convert lets a refused index through with only a flag set, so this has to run before the path
  // is used.
  IPDEX_TRY(args.path.validate());
  GuardHold guard;
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  // Declared after the guard and so destroyed before it: the decode scope ends while the guard is
  // still held.
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  format::LookupOutcome outcome;
  IPDEX_TRY(lookup(reader, ip, outcome));
  return select_value(env, *reader.database, outcome, args.path.path, result);
}

Result GetPathsMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.address = argv[0];
  return convert_path_list(env, argv[1], args.paths);
}

Result GetPathsMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                           napi_value& result) {
  format::IpAddress ip;
  IPDEX_TRY(parse_address_argument(env, args.address, ip));
  IPDEX_TRY(validate_paths(args.paths));
  GuardHold guard;
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  format::LookupOutcome outcome;
  // One tree walk serves the whole list; only the selection is repeated per path.
  IPDEX_TRY(lookup(reader, ip, outcome));
  return select_paths(env, *reader.database, outcome, args.paths, result);
}

Result CompilePathMember::convert(napi_env env, napi_value* argv, Args& args) {
  return convert_path(env, argv[0], args.path);
}

Result CompilePathMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                              napi_value& result) {
  GuardHold guard;
  // Exclusive, since both the registry and the id counter change below.
  IPDEX_TRY(guard.exclusive(reader));
  IPDEX_TRY(check_open(reader));
  IPDEX_TRY(args.path.validate());
  // The largest id is one below the counter's end, so the counter itself never wraps.
  if (reader.next_path_id == std::numeric_limits<uint32_t>::max()) {
    return Result(napi_generic_failure, kTooManyCompiledPathsMessage);
  }
  const uint32_t id = reader.next_path_id;
  // The id value is made before anything is stored, so a failure here leaves the registry and
  // the counter as they were.
  IPDEX_TRY(check(napi_create_uint32(env, id, &result), "Failed to create unsigned integer"));
  reader.compiled_paths.insert(id, std::move(args.path.path));
  // The counter only moves up here, so releasing an id does not free it for reuse. Once 4294967294
  // is stored the counter stands at 4294967295 and the next call is refused.
  reader.next_path_id = id + 1;
  return Result();
}

Result GetCompiledPathMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.address = argv[0];
  return to_uint32(env, argv[1], args.id);
}

Result GetCompiledPathMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                  napi_value& result) {
  format::IpAddress ip;
  IPDEX_TRY(parse_address_argument(env, args.address, ip));
  GuardHold guard;
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  const format::ValidatedPath* path = nullptr;
  // Searched only with the guard held, which lasts until the return, because releasePath erases
  // entries under an exclusive hold on the reader.
  IPDEX_TRY(find_compiled_path(reader, args.id, path));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  format::LookupOutcome outcome;
  IPDEX_TRY(lookup(reader, ip, outcome));
  return select_value(env, *reader.database, outcome, *path, result);
}

Result ReleasePathMember::convert(napi_env env, napi_value* argv, Args& args) {
  return to_uint32(env, argv[0], args.id);
}

Result ReleasePathMember::run(napi_env, ReaderHandle& reader, napi_value, Args& args, napi_value&) {
  GuardHold guard;
  IPDEX_TRY(guard.exclusive(reader));
  // Erasing an unknown or already released id does nothing and still succeeds.
  reader.compiled_paths.erase(args.id);
  return Result();
}

}  // namespace ipdex
