/*
 * Defines the cursor class on the exports: a constructor that throws unless native code is making
 * the instance, and methods that run on the wrapped CursorState.
 */
#include "module/native_network_cursor.h"

namespace ipdex {
namespace {

// The class declares no constructor, so JavaScript cannot make instances with `new`.
napi_value JS_NativeNetworkCursor(napi_env env, napi_callback_info) {
  // new_native_instance raises this flag around its own construction call and wraps the cursor
  // state afterwards.
  if (!native_construction()) {
    napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  }
  return nullptr;
}

template <class Member>
MemberRecord method(const char* name) {
  // The null last field is the getter, so define_class makes a function of this entry.
  return {name, invoke_member<CursorState, Member>, nullptr};
}

}  // namespace

Result define_cursor_class(napi_env env, napi_value exports, ModuleData& data) {
  const MemberRecord members[] = {
      method<CursorCloseMember>("close"),
      method<NextPageMember>("nextPage"),
      method<NextJsonPageMember>("nextJsonPage"),
      method<NextExportChunkMember>("nextExportChunk"),
      method<NextTypedExportChunkMember>("nextTypedExportChunk"),
  };
  return export_class(env, exports, data, kCursorClass, JS_NativeNetworkCursor, members);
}

}  // namespace ipdex
