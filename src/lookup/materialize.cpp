/*
 * Turns a lookup outcome into the host value that callers receive, using the reader's record cache
 * if there is one. Records are cached by data offset, so addresses that lead to the same record
 * share one entry.
 */
#include "lookup/materialize.h"

#include <utility>

#include "decode/decode_env.h"
#include "decode/decode_value.h"
#include "napi/array_filler.h"

namespace ipdex {

Result materialize_record(napi_env env, ReaderHandle& reader, const format::LookupOutcome& outcome,
                          napi_value& out) {
  if (!outcome.has_data) return make_null(env, out);
  RecordCache* cache = reader.record_cache.get();
  if (cache == nullptr) return decode_record(*reader.database, outcome.data_offset, out);
  // A null handle after find means a miss, so a value left by the caller must be cleared first.
  out = nullptr;
  IPDEX_TRY(cache->find(env, outcome.data_offset, out));
  if (out != nullptr) return Result();
  IPDEX_TRY(decode_record(*reader.database, outcome.data_offset, out));
  return cache->store(env, outcome.data_offset, out);
}

Result materialize_pair(napi_env env, ReaderHandle& reader, const format::LookupOutcome& outcome,
                        napi_value second, napi_value& out) {
  napi_value record = nullptr;
  // With a cache, the record has to be decoded alone, since a pair would otherwise be stored in
  // its place.
  if (outcome.has_data && reader.record_cache == nullptr) {
    DecodeEnv& context = decode_env();
    context.pair_second = second;
    Result decoded = decode_record(*reader.database, outcome.data_offset, record);
    // Decoding clears pair_second when it has used it, and record is then already the finished
    // pair. The field is reset before a decoding error is returned, so no stale handle reaches a
    // later decode.
    const bool paired = context.pair_second == nullptr;
    context.pair_second = nullptr;
    IPDEX_TRY(std::move(decoded));
    if (paired) {
      out = record;
      return Result();
    }
  } else {
    IPDEX_TRY(materialize_record(env, reader, outcome, record));
  }
  return make_pair(env, record, second, out);
}

}  // namespace ipdex
