#include "cursor/cursor_members.h"

namespace ipdex {

void finalize_cursor(napi_env env, void* data, void*) {
  forget_wrapped(env, data);
  delete static_cast<CursorState*>(data);
}

}  // namespace ipdex
