// The module's one error value, passed up from every operation and turned into a JavaScript
// exception (or a promise rejection) exactly once, at the boundary of the member that failed.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <utility>

#include "format/status.h"

namespace ipdex {

struct ModuleError {
  napi_status status;
  std::string reason;
};

class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(napi_status status, std::string reason)
      : error_(new ModuleError{normalize(status), std::move(reason)}) {}

  static Result Ok() { return Result(); }

  bool ok() const { return error_ == nullptr; }
  const ModuleError& error() const { return *error_; }
  napi_status status() const { return error_->status; }
  const std::string& reason() const { return error_->reason; }

 private:
  // Statuses outside the known range are kept as an unknown one, named "Unknown".
  static napi_status normalize(napi_status status) {
    return static_cast<unsigned>(status) <= napi_no_external_buffers_allowed
               ? status
               : static_cast<napi_status>(napi_no_external_buffers_allowed + 1);
  }

  std::unique_ptr<ModuleError> error_;
};

// The text every invalid-database, decoding and resource-limit failure shows to JavaScript.
inline constexpr const char* kBadDataMessage =
    "The MaxMind DB file's data section contains bad data (unknown data type or corrupt data)";

// Returned instead of napi_pending_exception to modules that declare a newer Node-API version
// when the environment can no longer run JavaScript.
inline constexpr napi_status kCannotRunJs = static_cast<napi_status>(23);

// Whether the host refused a call because an exception is pending (the script's own, or the
// termination of a worker) or because it runs no more JavaScript. Such a failure ends the member
// at once: nothing may clear the exception, run script or build values after it.
inline bool host_refused(napi_status status) {
  return status == napi_pending_exception || status == kCannotRunJs;
}

// A failed Node-API call as an error with the call's status and the caller's fixed text.
inline Result check(napi_status status, const char* text) {
  if (status == napi_ok) return Result();
  return Result(status, text);
}

// Converts a reader error. While opening, i/o errors show the system's text without a prefix.
Result from_reader_error(const format::Status& status, bool opening);

// A plain Error with `code` = the status name and `message` = the reason; null if it cannot be
// made.
napi_value to_js_error(napi_env env, const ModuleError& error);

// Throws the error unless the host refused a call or a JavaScript exception is already pending:
// that one reaches the host untouched, a worker's termination included.
void throw_error(napi_env env, const ModuleError& error);

// Runs `body`, turning any C++ exception (std::bad_alloc above all) into a GenericFailure.
template <class Body>
Result guard_exceptions(Body&& body) noexcept;

}  // namespace ipdex

#include <exception>
#include <new>

namespace ipdex {

template <class Body>
Result guard_exceptions(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Result(napi_generic_failure, "out of memory");
  } catch (const std::exception& e) {
    try {
      return Result(napi_generic_failure, e.what());
    } catch (...) {
      return Result(napi_generic_failure, "");
    }
  } catch (...) {
    return Result(napi_generic_failure, "");
  }
}

}  // namespace ipdex
