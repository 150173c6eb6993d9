// The value of a lookup: null without a record; else the record, from the reader's record cache
// when it has one.
#pragma once

#include <node_api.h>

#include "format/tree_walk.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

Result materialize_record(napi_env env, ReaderHandle& reader, const format::LookupOutcome& outcome,
                          napi_value& out);

// [record, second], the pair getWithPrefixLength answers with. Without a record cache, the
// record's structure constructor, where it has one, makes the pair in the same call.
Result materialize_pair(napi_env env, ReaderHandle& reader, const format::LookupOutcome& outcome,
                        napi_value second, napi_value& out);

inline Result make_null(napi_env env, napi_value& out) {
  return check(napi_get_null(env, &out), "Failed to create napi null value");
}

}  // namespace ipdex
