// The NativeReader class's identity and the native construction of its objects, which the
// exported open functions (sync and async) share.
#pragma once

#include <node_api.h>

#include <memory>

#include "napi/binding.h"
#include "napi/member.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

extern const ClassInfo kReaderClass;

template <>
struct ClassTraits<ReaderHandle> {
  static const ClassInfo& info() { return kReaderClass; }
  static constexpr bool kExclusiveBorrow = false;
};

// The finalizer of a NativeReader's handle: gives back what the handle holds of the host.
void finalize_reader(napi_env env, void* data, void*);

// Wraps a new handle into a new NativeReader object; the object owns it from then on.
Result new_reader_object(napi_env env, std::unique_ptr<ReaderHandle> handle, napi_value& out);

}  // namespace ipdex
