// cacheStats and clearCache.
#pragma once

#include <node_api.h>

#include "napi/member.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

// Reports the record cache and its counters; works on a closed reader too.
struct CacheStatsMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// Drops every cached record; the cache keeps its capacity and counters.
struct ClearCacheMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
