/*
 * Answers lookups with each record's JSON text instead of a host object. An address is parsed,
 * checked and walked under the guard, and the text is then written straight from the database
 * while the guard is still held. The batch form checks its whole list first, then lets fill_batch
 * do the walks and collect one entry per address.
 */
#include "lookup/json_lookups.h"

#include <vector>

#include "lookup/address_argument.h"
#include "lookup/batch_lookups.h"
#include "lookup/materialize.h"
#include "lookup/record_json.h"
#include "napi/array_filler.h"

namespace ipdex {
namespace {

// The record's text, or null without a record. The record cache is neither read nor filled: it
// holds host objects, which the text does not need.
Result outcome_json(napi_env env, const ReaderHandle& reader, const format::LookupOutcome& outcome,
                    napi_value& out) {
  if (!outcome.has_data) return make_null(env, out);
  // The null path asks for the whole record rather than a part of it.
  return record_json(env, *reader.database, outcome.data_offset, nullptr, out);
}

// [text | null, prefixLength]
Result with_prefix(napi_env env, napi_value text, uint32_t prefix, napi_value& out) {
  napi_value prefix_value = nullptr;
  IPDEX_TRY(
      check(napi_create_uint32(env, prefix, &prefix_value), "Failed to create unsigned integer"));
  return make_pair(env, text, prefix_value, out);
}

}  // namespace

Result GetJsonMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                          napi_value& result) {
  format::IpAddress ip;
  GuardHold guard;
  format::LookupOutcome outcome;
  IPDEX_TRY(look_up_argument(env, args.address, guard, reader, ip, outcome));
  return outcome_json(env, reader, outcome, result);
}

Result GetManyJsonMember::convert(napi_env env, napi_value* argv, Args& args) {
  args.array = argv[0];
  IPDEX_TRY(read_address_array_length(env, args.array, args.length));
  return to_optional_bool(env, argv[1], args.with_prefix_length);
}

Result GetManyJsonMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                              napi_value& result) {
  std::vector<format::IpAddress> addresses;
  GuardHold guard;
  IPDEX_TRY(take_address_list(env, args.array, args.length, guard, reader, addresses));
  // fill_batch passes on the outcome but not its address, so this counter pairs them up. It relies
  // on the entry function running once per address, in list order.
  uint32_t next = 0;
  return fill_batch(
      env, reader, addresses,
      [&](const format::LookupOutcome& outcome, napi_value& value) -> Result {
        IPDEX_TRY(outcome_json(env, reader, outcome, value));
        const format::IpAddress& address = addresses[next++];
        if (!args.with_prefix_length) return Result();
        const uint32_t prefix = format::reported_prefix_length(*reader.database, address, outcome);
        // The text goes in by value and the pair comes out by reference, so the same variable can
        // serve as both.
        return with_prefix(env, value, prefix, value);
      },
      result);
}

}  // namespace ipdex
