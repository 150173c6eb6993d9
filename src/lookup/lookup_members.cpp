/*
 * Looks up addresses and returns their records as host objects, singly, with a prefix length,
 * through a bound function, or as a batch. Addresses are parsed before the reader's guard is
 * taken, and a DecodeEnvScope then lends the reader's key names and shapes to the decoding. Bound
 * functions share get_record with the plain member, so they still take the guard and check that
 * the reader is open. They also hold a count on the reader object's reference for as long as they
 * live.
 */
#include "lookup/lookup_members.h"

#include <string>

#include "decode/decode_env.h"
#include "lookup/address_argument.h"
#include "lookup/batch_lookups.h"
#include "lookup/materialize.h"
#include "napi/array_filler.h"

namespace ipdex {
namespace {

// Data of one bound function, which owns it. The counted reference keeps the reader object from
// being collected, and with it the handle behind the raw pointer.
struct BoundGet {
  napi_ref reader_ref;
  ReaderHandle* reader;
};

// The reader object may already be gone at environment teardown, when finalizers run in any
// order; its registry entry tells whether the reference is still ours to give back.
void finalize_bound_get(napi_env env, void* data, void*) {
  auto* bound = static_cast<BoundGet*>(data);
  if (ModuleData* module = module_data(env); module != nullptr) {
    auto it = module->wrapped.find(bound->reader);
    // The address alone does not prove it is the same reader, since a later handle can be
    // allocated at a freed one's address; the reference has to match too.
    if (it != module->wrapped.end() && it->second == bound->reader_ref) {
      uint32_t count = 0;
      napi_reference_unref(env, bound->reader_ref, &count);
    }
  }
  delete bound;
}

napi_value JS_boundGet(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    // On input the capacity of argv, on output the number of arguments passed, which may be larger
    // than 4.
    size_t argc = 4;
    napi_value argv[4];
    void* data = nullptr;
    IPDEX_TRY(
        check(napi_get_cb_info(env, info, &argc, argv, nullptr, &data), "napi_get_cb_info failed"));
    if (argc == 0) return Result(napi_invalid_arg, "There is no arguments");
    // More than four arguments: only the first is used, and it is already in argv[0].
    return get_record(env, *static_cast<BoundGet*>(data)->reader, argv[0], result);
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return result;
}

}  // namespace

Result get_record(napi_env env, ReaderHandle& reader, napi_value address, napi_value& result) {
  format::IpAddress ip;
  IPDEX_TRY(parse_address_argument(env, address, ip));
  GuardHold guard;
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  // Declared after the guard, so it is destroyed first and the reader's key names and shapes are
  // let go while the guard is still held.
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  format::LookupOutcome outcome;
  format::Status walked = format::lookup_address(*reader.database, ip, outcome);
  if (!walked.ok()) return from_reader_error(walked, false);
  return materialize_record(env, reader, outcome, result);
}

Result GetMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                      napi_value& result) {
  return get_record(env, reader, args.address, result);
}

Result GetWithPrefixLengthMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                                      napi_value& result) {
  format::IpAddress ip;
  IPDEX_TRY(parse_address_argument(env, args.address, ip));
  GuardHold guard;
  IPDEX_TRY(take_lookup_guard(guard, reader, ip));
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes);
  format::LookupOutcome outcome;
  format::Status walked = format::lookup_address(*reader.database, ip, outcome);
  if (!walked.ok()) return from_reader_error(walked, false);
  // The prefix length is reported without a record too, giving [null, prefix]. Its value has to
  // exist before decoding, because the record and the pair may be made in one step.
  const uint32_t prefix = format::reported_prefix_length(*reader.database, ip, outcome);
  napi_value prefix_value = nullptr;
  IPDEX_TRY(
      check(napi_create_uint32(env, prefix, &prefix_value), "Failed to create unsigned integer"));
  return materialize_pair(env, reader, outcome, prefix_value, result);
}

Result BindGetMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                          napi_value& result) {
  ModuleData* module = module_data(env);
  // The empty iterator only avoids reading through a null module; the test below checks the module
  // first and so never compares it.
  auto it =
      module == nullptr ? decltype(module->wrapped)::iterator{} : module->wrapped.find(&reader);
  if (module == nullptr || it == module->wrapped.end()) {
    return Result(napi_invalid_arg, "Class for Type " + address_text(&reader) + " not found");
  }
  uint32_t count = 0;
  // Counted before the function exists and given back on each failure below. Two bindGet calls on
  // one reader add two counts, and each function's finalizer takes one back.
  IPDEX_TRY(check(napi_reference_ref(env, it->second, &count), "Failed to ref napi reference"));
  auto* bound = new BoundGet{it->second, &reader};
  // The 3 is the length of the name "get". The finalizer added next takes over the ownership of
  // bound.
  napi_status status = napi_create_function(env, "get", 3, JS_boundGet, bound, &result);
  if (status == napi_ok)
    status = napi_add_finalizer(env, result, bound, finalize_bound_get, nullptr, nullptr);
  if (status != napi_ok) {
    napi_reference_unref(env, bound->reader_ref, &count);
    delete bound;
    return Result(status, "");
  }
  return Result();
}

Result GetManyMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                          napi_value& result) {
  std::vector<format::IpAddress> addresses;
  IPDEX_TRY(parse_address_list(env, args.array, args.length, addresses));
  GuardHold guard;
  // Runs for an empty list as well, so a closed reader fails rather than returning an empty array.
  IPDEX_TRY(check_address_list(guard, reader, addresses));
  // With a record cache, addresses sharing a record share its object anyway.
  RecordReplays* replays = reader.record_cache == nullptr ? &reader.replays : nullptr;
  if (replays != nullptr) replays->start_call();
  DecodeEnvScope scope(env, reader.key_names, &reader.shapes, replays);
  IPDEX_TRY(check(napi_create_array_with_length(env, addresses.size(), &result),
                  "Failed to create napi Array"));
  ArrayFiller filler(env, result);
  const BatchLookups lookups(*reader.database, addresses);
  // The list was built from a 32-bit length, so this index cannot wrap.
  for (uint32_t i = 0; i < addresses.size(); ++i) {
    format::LookupOutcome outcome;
    IPDEX_TRY(lookups.outcome(i, outcome));
    napi_value record = nullptr;
    IPDEX_TRY(materialize_record(env, reader, outcome, record));
    IPDEX_TRY(filler.add(record));
  }
  return filler.flush();
}

}  // namespace ipdex
