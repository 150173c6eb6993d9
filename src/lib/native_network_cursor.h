// Class NativeNetworkCursor: no JavaScript constructor; made by NativeReader.networkCursor.
#pragma once

#include <node_api.h>

#include "cursor/cursor_members.h"
#include "errors/module_error.h"
#include "lib/binding.h"
#include "lib/member.h"

namespace ipdex {

template <>
struct ClassTraits<CursorState> {
  static const ClassInfo& info() { return kCursorClass; }
  static constexpr bool kExclusiveBorrow = true;
};

Result define_cursor_class(napi_env env, napi_value exports, ModuleData& data);

}  // namespace ipdex
