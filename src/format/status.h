// The error value of the database core. It knows nothing of Node: the host layer turns it into
// a module error once, at the boundary of the member that called into the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ipdex::format {

// Kinds of reader errors; the numbers are fixed because the host layer maps them by kind.
enum class ErrorKind : uint8_t {
  kInvalidDatabase = 0,
  kIo = 1,
  kMemoryMap = 2,
  kDecoding = 3,
  kLimitExceeded = 4,
  kInvalidNetwork = 5,
  kInvalidInput = 6,
};

struct Error {
  ErrorKind kind;
  std::string message;
  bool has_offset = false;
  uint64_t offset = 0;
};

// Success is a null pointer, so passing a Status up costs one word and allocates only on failure.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ErrorKind kind, std::string message)
      : error_(new Error{kind, std::move(message), false, 0}) {}
  Status(ErrorKind kind, std::string message, uint64_t offset)
      : error_(new Error{kind, std::move(message), true, offset}) {}

  static Status Ok() { return Status(); }

  bool ok() const { return error_ == nullptr; }
  const Error& error() const { return *error_; }
  ErrorKind kind() const { return error_->kind; }
  const std::string& message() const { return error_->message; }

 private:
  std::unique_ptr<Error> error_;
};

}  // namespace ipdex::format

// Passes a failed status (of the core or of the module) up unchanged.
#define IPDEX_TRY(expr)                   \
  do {                                    \
    auto ipdex_try_status_ = (expr);      \
    if (!ipdex_try_status_.ok()) {        \
      return ipdex_try_status_;           \
    }                                     \
  } while (0)
