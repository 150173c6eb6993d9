// Class NativeReader: registration, native construction, the JavaScript constructor and the
// exported open functions.
#pragma once

#include <node_api.h>

#include <memory>

#include "errors/module_error.h"
#include "lib/binding.h"
#include "lib/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

template <>
struct ClassTraits<ReaderHandle> {
  static const ClassInfo& info() { return kReaderClass; }
  static constexpr bool kExclusiveBorrow = false;
};

Result define_reader_class(napi_env env, napi_value exports, ModuleData& data);

// Wraps a new handle into a new NativeReader object; the object owns it from then on.
Result new_reader_object(napi_env env, std::unique_ptr<ReaderHandle> handle, napi_value& out);

napi_value JS_openReader(napi_env env, napi_callback_info info);
napi_value JS_openReaderAsync(napi_env env, napi_callback_info info);

}  // namespace ipdex
