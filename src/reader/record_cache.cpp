#include "reader/record_cache.h"

#include <cstdio>

#include "reader/lru_segments.h"

namespace ipdex {
namespace {

// Above this size one pass over distinct records cannot flush a useful share of the cache, so
// the protected segment would only cost promotions.
constexpr uint32_t kSegmentedUpTo = 10000;

uint32_t protected_capacity(uint32_t capacity) {
  return capacity <= kSegmentedUpTo ? capacity / 5 : 0;
}

// An abandoned reference keeps its object alive for the life of the environment; say so, since
// nothing else will.
void warn_leak() {
  std::fputs("ipdex: a napi reference was not released and counts as a memory leak\n", stderr);
}

Result release(napi_env env, napi_ref ref) {
  uint32_t count = 0;
  if (napi_status status = napi_reference_unref(env, ref, &count); status != napi_ok) {
    warn_leak();
    return Result(status, "unref Ref failed");
  }
  if (napi_status status = napi_delete_reference(env, ref); status != napi_ok) {
    warn_leak();
    return Result(status, "delete Ref failed");
  }
  return Result();
}

}  // namespace

struct RecordCache::Segments : SegmentedLru<napi_ref> {
  using SegmentedLru::SegmentedLru;
};

RecordCache::RecordCache(uint32_t capacity)
    : capacity_(capacity),
      segments_(std::make_unique<Segments>(capacity, protected_capacity(capacity))) {}

RecordCache::~RecordCache() = default;

uint64_t RecordCache::size() const { return segments_->size(); }

Result RecordCache::find(napi_env env, uint64_t offset, napi_value& out) {
  out = nullptr;
  Segments& lru = *segments_;
  const uint32_t index = lru.find(offset);
  if (index == Segments::kNone) {
    ++counters_.misses;
    return Result();
  }
  if (lru.has_protected() && lru.segment_of(index) == Segments::kProbationary) {
    // Fetched before the move, so a failure leaves the cache as it was.
    napi_value value = nullptr;
    IPDEX_TRY(check(napi_get_reference_value(env, lru.value(index), &value),
                    "Failed to get reference value"));
    lru.promote(index);
    ++counters_.hits;
    out = value;
    return Result();
  }
  lru.touch(index);
  ++counters_.hits;
  return check(napi_get_reference_value(env, lru.value(index), &out),
               "Failed to get reference value");
}

Result RecordCache::store(napi_env env, uint64_t offset, napi_value value) {
  napi_valuetype type = napi_undefined;
  IPDEX_TRY(check(napi_typeof(env, value, &type), ""));
  if (type != napi_object) return Result();
  Segments& lru = *segments_;
  // Room first, so that a failed allocation leaves no reference behind.
  if (!lru.reserve_slot()) {
    return Result(napi_generic_failure, "Failed to allocate record cache entries");
  }
  napi_ref ref = nullptr;
  IPDEX_TRY(check(napi_create_reference(env, value, 1, &ref), "Failed to create reference"));
  ++counters_.inserts;
  const std::optional<napi_ref> evicted = lru.insert(offset, ref);
  if (!evicted.has_value()) return Result();
  ++counters_.evictions;
  return release(env, *evicted);
}

Result RecordCache::release_all(napi_env env) {
  Segments& lru = *segments_;
  napi_ref ref = nullptr;
  while (lru.pop_lru(ref)) IPDEX_TRY(release(env, ref));
  // An emptied cache may stay unused for long (a closed reader keeps it): free its storage.
  lru.release_storage();
  return Result();
}

}  // namespace ipdex
