#include "lookup/materialize.h"

#include "decode/decode_value.h"

namespace ipdex {

Result materialize_record(napi_env env, ReaderHandle& reader, const format::LookupOutcome& outcome,
                          napi_value& out) {
  if (!outcome.has_data) return make_null(env, out);
  RecordCache* cache = reader.record_cache.get();
  if (cache == nullptr) return decode_record(*reader.database, outcome.data_offset, out);
  out = nullptr;
  IPDEX_TRY(cache->find(env, outcome.data_offset, out));
  if (out != nullptr) return Result();
  IPDEX_TRY(decode_record(*reader.database, outcome.data_offset, out));
  return cache->store(env, outcome.data_offset, out);
}

}  // namespace ipdex
