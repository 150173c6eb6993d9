// cacheStats and clearCache.
#pragma once

#include "lib/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

inline constexpr char kCacheStatsName[] = "cacheStats";
inline constexpr char kClearCacheName[] = "clearCache";

using CacheStatsMember = NotAvailableMember<kCacheStatsName>;
using ClearCacheMember = NotAvailableMember<kClearCacheName>;

}  // namespace ipdex
