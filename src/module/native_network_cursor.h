// Class NativeNetworkCursor: no JavaScript constructor; made by NativeReader.networkCursor.
#pragma once

#include <node_api.h>

#include "cursor/cursor_members.h"
#include "napi/binding.h"
#include "napi/member.h"
#include "napi/module_error.h"

namespace ipdex {

Result define_cursor_class(napi_env env, napi_value exports, ModuleData& data);

}  // namespace ipdex
