// Class NativeReader: registration, native construction, the JavaScript constructor and the
// exported open functions.
#pragma once

#include <node_api.h>

#include <memory>

#include "napi/binding.h"
#include "napi/member.h"
#include "napi/module_error.h"
#include "reader/reader_object.h"

namespace ipdex {

Result define_reader_class(napi_env env, napi_value exports, ModuleData& data);

napi_value JS_openReader(napi_env env, napi_callback_info info);

}  // namespace ipdex
