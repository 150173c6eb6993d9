// getManyPath, getManyPaths and getManyCompiledPath: the batch address convention of getMany
// combined with path selection. Every argument and address is checked before the first lookup,
// and a failure anywhere fails the whole batch.
#include <string>
#include <vector>

#include "decode/decode_env.h"
#include "lookup/address_argument.h"
#include "lookup/batch_lookups.h"
#include "paths/path_members.h"
#include "paths/select.h"

namespace ipdex {

// Runs before the receiver is unwrapped and borrowed. Only the array's length is read here; its
// elements wait for run. As the length comes first, a bad address array is reported ahead of a bad
// path.
Result GetManyPathMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.addresses = argv[0];
  IPDEX_TRY(read_address_array_length(env, args.addresses, args.length));
  return convert_path(env, argv[1], args.path);
}

Result GetManyPathMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                              napi_value& result) {
  std::vector<format::IpAddress> addresses;
  IPDEX_TRY(parse_address_list(env, args.addresses, args.length, addresses));
  // Must precede the use of args.path.path below, which is handed to the selection as a validated
  // path. Address parsing errors win over path errors because the list is parsed first.
  IPDEX_TRY(args.path.validate());
  // Declared at function level so that it lives through fill_batch; locals die in reverse order,
  // so the decode scope ends before it.
  GuardHold guard;
  IPDEX_TRY(check_address_list(guard, reader, addresses));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  const format::OpenDatabase& database = *reader.database;
  const format::ValidatedPath& path = args.path.path;
  // The callback captures by reference locals of this call and parts of args, so it must not be
  // kept after run returns.
  return fill_batch(
      env, reader, addresses,
      [&](const format::LookupOutcome& outcome, napi_value& value) {
        return select_value(env, database, outcome, path, value);
      },
      result);
}

Result GetManyPathsMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.addresses = argv[0];
  IPDEX_TRY(read_address_array_length(env, args.addresses, args.length));
  return convert_path_list(env, argv[1], args.paths);
}

// Same order of steps as the single-path member, but the whole path list is validated up front and
// each callback call passes all of it to select_paths, giving one value per outcome.
Result GetManyPathsMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                               napi_value& result) {
  std::vector<format::IpAddress> addresses;
  IPDEX_TRY(parse_address_list(env, args.addresses, args.length, addresses));
  IPDEX_TRY(validate_paths(args.paths));
  GuardHold guard;
  IPDEX_TRY(check_address_list(guard, reader, addresses));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  const format::OpenDatabase& database = *reader.database;
  return fill_batch(
      env, reader, addresses,
      [&](const format::LookupOutcome& outcome, napi_value& value) {
        return select_paths(env, database, outcome, args.paths, value);
      },
      result);
}

// The second argument is a number naming a path compiled earlier, so there is no path to convert
// here; whether the id exists is settled in run, where the reader is at hand.
Result GetManyCompiledPathMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.addresses = argv[0];
  IPDEX_TRY(read_address_array_length(env, args.addresses, args.length));
  return to_uint32(env, argv[1], args.id);
}

Result GetManyCompiledPathMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                      napi_value& result) {
  std::vector<format::IpAddress> addresses;
  IPDEX_TRY(parse_address_list(env, args.addresses, args.length, addresses));
  GuardHold guard;
  IPDEX_TRY(check_address_list(guard, reader, addresses));
  const format::ValidatedPath* path = nullptr;
  // Looked up after the address checks, so a bad address is reported before an unknown id. A
  // failure returns here, which keeps the callback from dereferencing a null path. No validate
  // step is needed, since the result is already a ValidatedPath.
  IPDEX_TRY(find_compiled_path(reader, args.id, path));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  const format::OpenDatabase& database = *reader.database;
  return fill_batch(
      env, reader, addresses,
      [&](const format::LookupOutcome& outcome, napi_value& value) {
        return select_value(env, database, outcome, *path, value);
      },
      result);
}

}  // namespace ipdex
