/*
 * Carries a failure from the format reader out to JavaScript. A failed reader status becomes a
 * Result with a generic-failure status, its text picked by error kind, and at the member's
 * boundary throw_error has to_js_error build an Error from the stored status and reason and throws
 * it. No state is kept between calls.
 */
#include "napi/module_error.h"

#include "napi/status_names.h"

namespace ipdex {

Result from_reader_error(const format::Status& status, bool opening) {
  const format::Error& error = status.error();
  switch (error.kind) {
    case format::ErrorKind::kInvalidDatabase:
    case format::ErrorKind::kDecoding:
    case format::ErrorKind::kLimitExceeded:
      return Result(napi_generic_failure, kBadDataMessage);
    case format::ErrorKind::kIo:
      // With the message "x", opening gives "x" and a later read gives "i/o error: x".
      return Result(napi_generic_failure, opening ? error.message : "i/o error: " + error.message);
    case format::ErrorKind::kMemoryMap:
      return Result(napi_generic_failure, "memory map error: " + error.message);
    case format::ErrorKind::kInvalidNetwork:
      return Result(napi_generic_failure, "invalid network: " + error.message);
    case format::ErrorKind::kInvalidInput:
      return Result(napi_generic_failure, "invalid input: " + error.message);
  }
  // Reached when the kind matches no case, so such an error still fails with a fixed text.
  return Result(napi_generic_failure, kBadDataMessage);
}

napi_value to_js_error(napi_env env, const ModuleError& error) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  if (napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

void throw_error(napi_env env, const ModuleError& error) {
  // Tested first because after a refusal not even the query below may be made.
  if (host_refused(error.status)) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  napi_value value = to_js_error(env, error);
  // When the error value could not be built, nothing is thrown here.
  if (value != nullptr) napi_throw(env, value);
}

}  // namespace ipdex
