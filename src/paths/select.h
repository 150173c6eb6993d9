// Selecting the value a validated path leads to in one record, as a host value. Runs inside the
// DecodeEnvScope of the calling member; failures follow the reporting contract of decode_value.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "format/open_database.h"
#include "format/path.h"
#include "format/tree_walk.h"
#include "napi/module_error.h"

namespace ipdex {

// The value `path` selects in the record at data-section `offset`, decoded with fresh limits
// shared by the walk and the final decode; null when the path leads nowhere.
Result select_at(napi_env env, const format::OpenDatabase& database, uint64_t offset,
                 const format::ValidatedPath& path, napi_value& out);

// As select_at for the record a lookup found; null when it found none.
Result select_value(napi_env env, const format::OpenDatabase& database,
                    const format::LookupOutcome& outcome, const format::ValidatedPath& path,
                    napi_value& out);

}  // namespace ipdex
