// Registration: the four exported functions and the two reader classes, then the writer class,
// once per environment.
#include <node_api.h>

#include "cursor/page_entries.h"
#include "decode/literal_factory.h"
#include "decode/record_program.h"
#include "map/shared_databases.h"
#include "module/native_network_cursor.h"
#include "module/native_reader.h"
#include "module/native_writer.h"
#include "napi/array_filler.h"
#include "napi/binding.h"
#include "napi/host_calls.h"
#include "napi/module_error.h"
#include "reader/async_open.h"

namespace ipdex {
namespace {

// A failed call leaves `version` null, which the host hands to script as undefined.
napi_value JS_nativeVersion(napi_env env, napi_callback_info) {
  napi_value version = nullptr;
  napi_create_string_utf8(env, "0.5.0", NAPI_AUTO_LENGTH, &version);
  return version;
}

// Run by the host when the environment ends, with the `ModuleData` that `register_module` set.
// Registration may have stopped halfway, so a reference can still be null and is tested before it
// is deleted. The environment states are released while `*module` still exists; the delete has to
// stay last.
void finalize_module_data(napi_env env, void* data, void*) {
  auto* module = static_cast<ModuleData*>(data);
  for (napi_ref constructor : module->constructors) {
    if (constructor != nullptr) napi_delete_reference(env, constructor);
  }
  if (module->array_filler != nullptr) napi_delete_reference(env, module->array_filler);
  if (module->pair_maker != nullptr) napi_delete_reference(env, module->pair_maker);
  release_environment_states(env, *module);
  // Wrapped objects still alive at teardown are finalized by the host on their own; their
  // registry references die with the environment.
  delete module;
}

// `name` serves twice: as the function's own `name` and as the key on `exports`.
Result export_function(napi_env env, napi_value exports, const char* name, napi_callback callback,
                       const char* failure) {
  napi_value function = nullptr;
  IPDEX_TRY(check(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function),
                  failure));
  return check(napi_set_named_property(env, exports, name, function), failure);
}

// Fills one environment's `ModuleData` and exports. The instance data is set before the steps that
// store references in it, so if a later step fails the finalizer still finds and releases what was
// made so far.
Result register_module(napi_env env, napi_value exports) {
  find_host_calls(env);
  auto* data = new ModuleData();
  napi_status status = napi_set_instance_data(env, data, finalize_module_data, nullptr);
  // The environment did not take the data, so it is freed here. After a success the finalizer owns
  // it, and the returns further down must not delete it.
  if (status != napi_ok) {
    delete data;
    return Result(status, "Failed to set module instance data");
  }
  IPDEX_TRY(export_function(env, exports, "openReader", JS_openReader,
                            "Failed to register function `open_reader`"));
  IPDEX_TRY(export_function(env, exports, "nativeVersion", JS_nativeVersion,
                            "Failed to register function `native_version`"));
  IPDEX_TRY(export_function(env, exports, "openReaderAsync", JS_openReaderAsync,
                            "Failed to register function `open_reader_async`"));
  IPDEX_TRY(export_function(env, exports, "openSharedReader", JS_openSharedReader,
                            "Failed to register function `open_shared_reader`"));
  // The script helpers are made before any application code can change the globals and
  // prototypes they rely on.
  IPDEX_TRY(make_array_filler(env, *data));
  IPDEX_TRY(make_literal_factory(env, *data));
  IPDEX_TRY(make_page_filler(env, *data));
  IPDEX_TRY(make_record_program(env, *data));
  IPDEX_TRY(define_reader_class(env, exports, *data));
  IPDEX_TRY(define_cursor_class(env, exports, *data));
  return define_writer_class(env, exports, *data);
}

}  // namespace
}  // namespace ipdex

// The host runs this again for another environment, such as a worker thread, which then gets its
// own `ModuleData`. A C++ exception must not cross the host's C frames, so the work runs inside
// `guard_exceptions` and a failure becomes a pending script exception.
NAPI_MODULE_INIT() {
  ipdex::Result result =
      ipdex::guard_exceptions([&] { return ipdex::register_module(env, exports); });
  if (!result.ok()) {
    ipdex::throw_error(env, result.error());
    return nullptr;
  }
  return exports;
}
