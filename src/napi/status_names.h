// Names of the Node-API statuses, used as the `code` of every error the module throws.
#pragma once

#include <node_api.h>

namespace ipdex {

// "Ok", "InvalidArg", ... for statuses 0 to 22; "Unknown" for anything else.
const char* status_name(napi_status status);

}  // namespace ipdex
