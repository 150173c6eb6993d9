// Node-API calls newer than version 8, which the module is built for, taken where the host
// process has them. The module refers to each one weakly, so the loader binds it where the host
// exports it (Node 22, 24 and 26 export those of version 10) and leaves it null where not (Node
// 20, or a later host that drops it): one binary serves every runtime, and each road that uses
// a call keeps its version-8 form for hosts without it. A call is taken only where the host
// reports the Node-API version that brings it, and only where it was measured to pay (not on
// Bun). Only calls of released versions are named here, never experimental ones. Setting
// IPDEX_NODE_API=8 in the environment keeps the module to version 8 everywhere.
#pragma once

#include <node_api.h>

#include <cstddef>

namespace ipdex {

struct HostCalls {
  // Version 10: a string as the host's own property key (internalized), which defining a
  // property takes as it is, where a name passed as text is converted on every definition.
  napi_status (*create_property_key_latin1)(napi_env env, const char* text, size_t length,
                                            napi_value* result) = nullptr;
};

// The calls in use: facts of the host process, the same for every environment, set when the
// module is first registered and never changed after.
inline HostCalls host_calls_in_use;

// Finds the calls (once per process; later calls return at once).
void find_host_calls(napi_env env);

}  // namespace ipdex
