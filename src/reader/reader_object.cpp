/*
 * Wraps a ReaderHandle in a JavaScript object and, when that object is finalized, releases what
 * the handle holds and deletes it.
 */
#include "reader/reader_object.h"

namespace ipdex {

const ClassInfo kReaderClass = {"NativeReader",
                                {0x6f1c2a7e93b04d51ULL, 0xa8e2d4c6b1f03957ULL},
                                0};

void finalize_reader(napi_env env, void* data, void*) {
  auto* handle = static_cast<ReaderHandle*>(data);
  forget_wrapped(env, handle);
  if (handle->record_cache != nullptr) {
    // A failed release is thrown, but the cleanup below still runs.
    Result released = handle->record_cache->release_all(env);
    if (!released.ok()) throw_error(env, released.error());
  }
  handle->shapes.clear(env);
  handle->database.reset();
  account_external_memory(env, *handle);
  delete handle;
}

Result new_reader_object(napi_env env, std::unique_ptr<ReaderHandle> handle, napi_value& out) {
  IPDEX_TRY(new_native_instance(env, kReaderClass, handle.get(), finalize_reader, out));
  // Ownership is given up only after wrapping succeeded; until then the unique_ptr frees the
  // handle.
  account_external_memory(env, *handle.release());
  return Result();
}

}  // namespace ipdex
