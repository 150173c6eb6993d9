#include "napi/host_calls.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
// Weak: null where the host does not export the call. (Windows binds the module's Node-API
// calls through the host's import library, where a weak reference cannot stand: it keeps to
// version 8.)
extern "C" napi_status NAPI_CDECL node_api_create_property_key_latin1(napi_env env,
                                                                      const char* str,
                                                                      size_t length,
                                                                      napi_value* result)
    __attribute__((weak));
#endif

namespace ipdex {
namespace {

// Whether the host is Bun (process.versions.bun is set), whose property keys cost more than
// names passed as text: measured, the plain builder took 1.5 times as long with them. Anything
// that cannot be read counts as Bun: the version-8 road is always right.
bool host_is_bun(napi_env env) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value versions = nullptr;
  bool has = true;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok) {
    return true;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, process, &type) != napi_ok || type != napi_object ||
      napi_get_named_property(env, process, "versions", &versions) != napi_ok ||
      napi_typeof(env, versions, &type) != napi_ok || type != napi_object ||
      napi_has_named_property(env, versions, "bun", &has) != napi_ok) {
    return true;
  }
  return has;
}

}  // namespace

void find_host_calls(napi_env env) {
  static std::once_flag once;
  std::call_once(once, [env] {
    const char* forced = std::getenv("IPDEX_NODE_API");
    if (forced != nullptr && std::strcmp(forced, "8") == 0) return;
    // A host that exports a call but reports an older version has not declared it.
    uint32_t version = 0;
    if (napi_get_version(env, &version) != napi_ok) return;
#if !defined(_WIN32)
    if (version >= 10 && !host_is_bun(env)) {
      host_calls_in_use.create_property_key_latin1 = &node_api_create_property_key_latin1;
    }
#endif
  });
}

}  // namespace ipdex
