// openReaderAsync: opens a database on a host worker thread and settles a promise with the new
// reader.
#pragma once

#include <node_api.h>

namespace ipdex {

napi_value JS_openReaderAsync(napi_env env, napi_callback_info info);

}  // namespace ipdex
