/*
 * Reports on and empties the record cache a reader may have. Both members take the reader's guard
 * first, shared for reading the numbers and exclusive for dropping records, and neither requires
 * the reader to be open. A reader without a cache is a normal case, not an error.
 */
#include "lookup/cache_members.h"

#include <cstdint>

namespace ipdex {
namespace {

Result set_count(napi_env env, napi_value object, const char* name, uint64_t count) {
  napi_value value = nullptr;
  // Exact up to 2^53, far beyond any count a reader reaches.
  IPDEX_TRY(check(napi_create_double(env, static_cast<double>(count), &value),
                  "Failed to create double"));
  return check(napi_set_named_property(env, object, name, value), "");
}

}  // namespace

Result CacheStatsMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                             napi_value& result) {
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  const RecordCache* cache = reader.record_cache.get();
  // Without a cache the counters are value-initialised, so the object has the same properties
  // either way, with enabled false and size and capacity 0.
  const RecordCacheCounters counters = cache != nullptr ? cache->counters() : RecordCacheCounters{};

  napi_value object = nullptr;
  IPDEX_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  napi_value enabled = nullptr;
  IPDEX_TRY(check(napi_get_boolean(env, cache != nullptr, &enabled), "Failed to create boolean"));
  IPDEX_TRY(check(napi_set_named_property(env, object, "enabled", enabled), ""));
  IPDEX_TRY(set_count(env, object, "size", cache != nullptr ? cache->size() : 0));
  IPDEX_TRY(set_count(env, object, "capacity", cache != nullptr ? cache->capacity() : 0));
  IPDEX_TRY(set_count(env, object, "hits", counters.hits));
  IPDEX_TRY(set_count(env, object, "misses", counters.misses));
  IPDEX_TRY(set_count(env, object, "inserts", counters.inserts));
  IPDEX_TRY(set_count(env, object, "evictions", counters.evictions));
  // Handed over only once each property is set, so a failure above leaves the caller's result
  // untouched.
  result = object;
  return Result();
}

Result ClearCacheMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                             napi_value& result) {
  GuardHold guard;
  IPDEX_TRY(guard.exclusive(reader));
  // The cached records are host objects, so letting them go needs the environment. Without a cache
  // there is nothing to drop and the call still succeeds.
  if (reader.record_cache != nullptr) IPDEX_TRY(reader.record_cache->release_all(env));
  return check(napi_get_undefined(env, &result), "Failed to create undefined");
}

}  // namespace ipdex
