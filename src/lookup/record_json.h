// Records (or the values paths select in them) as JSON text in host strings: the text is written
// by the core's JsonWriter into the thread's buffer and handed to the host in one call, so no
// host object is made for the record.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "format/open_database.h"
#include "format/path.h"
#include "napi/module_error.h"
#include "text/json_text.h"

namespace ipdex {

// The text of the record at data-section `offset`, or of the value `path` selects in it (null
// when the path leads nowhere); `path` may be null. Failures are those a decode of the same
// record reports.
Result record_json(napi_env env, const format::OpenDatabase& database, uint64_t offset,
                   const format::ValidatedPath* path, napi_value& out);

// The thread's JSON writer, whose stacks every call reuses.
format::JsonWriter& thread_json_writer();

}  // namespace ipdex
