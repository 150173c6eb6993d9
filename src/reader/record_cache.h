// Per-reader two-segment LRU cache of the record objects lookups have built, keyed by the
// record's offset in the data section. Entries hold host references (count 1).
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "napi/module_error.h"

namespace ipdex {

struct RecordCacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t evictions = 0;
};

class RecordCache {
 public:
  explicit RecordCache(uint32_t capacity);
  ~RecordCache();
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // On a hit sets `out` to the cached object and counts the hit; on a miss leaves `out` null and
  // counts the miss.
  Result find(napi_env env, uint64_t offset, napi_value& out);
  // Stores a newly decoded value (objects only; other values are left out).
  Result store(napi_env env, uint64_t offset, napi_value value);
  // Releases every entry, from the probationary LRU end, then the protected one.
  Result release_all(napi_env env);

  uint32_t capacity() const { return capacity_; }
  uint64_t size() const;
  const RecordCacheCounters& counters() const { return counters_; }

 private:
  struct Segments;

  uint32_t capacity_;
  RecordCacheCounters counters_;
  std::unique_ptr<Segments> segments_;
};

}  // namespace ipdex
