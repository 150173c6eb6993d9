// The native state of one NativeReader, and its in-use guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "decode/key_name_cache.h"
#include "decode/record_replays.h"
#include "decode/shape_cache.h"
#include "format/open_database.h"
#include "napi/binding.h"
#include "napi/module_error.h"
#include "reader/compiled_path_registry.h"
#include "reader/record_cache.h"

namespace ipdex {

inline constexpr const char* kInUseMessage = "MaxMind DB reader is already in use.";
inline constexpr const char* kClosedMessage = "Attempt to read from a closed MaxMind DB.";

struct ReaderHandle {
  ReaderHandle(std::shared_ptr<const format::OpenDatabase> db, std::optional<uint32_t> cache_size);

  BorrowState borrows;
  // In-use guard: a re-entrancy guard on the JavaScript thread, never a lock between threads.
  uint32_t shared_holders = 0;
  bool held_exclusively = false;

  std::shared_ptr<const format::OpenDatabase> database;  // none: closed
  uint16_t ip_version = 0;
  KeyNameCache key_names;
  ShapeCache shapes;
  CompiledPathRegistry compiled_paths;
  uint32_t next_path_id = 0;
  std::unique_ptr<RecordCache> record_cache;
  // For getMany without a record cache: addresses of one batch that share a record.
  RecordReplays replays;

  bool closed() const { return database == nullptr; }

  // Bytes of the current database held in memory, as last reported to the garbage collector.
  int64_t reported_external_bytes = 0;
};

// Tells the garbage collector how much memory the reader's database holds outside its heap, so
// that readers dropped without close() are collected as soon as their size warrants.
inline void account_external_memory(napi_env env, ReaderHandle& reader) {
  const int64_t held = reader.database != nullptr && reader.database->owns_bytes()
                           ? static_cast<int64_t>(reader.database->size())
                           : 0;
  if (held == reader.reported_external_bytes) return;
  int64_t total = 0;
  if (napi_adjust_external_memory(env, held - reader.reported_external_bytes, &total) == napi_ok) {
    reader.reported_external_bytes = held;
  }
}

// Holds the in-use guard for one member call; released on every exit path.
class GuardHold {
 public:
  GuardHold() = default;
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;
  ~GuardHold() { release(); }

  Result exclusive(ReaderHandle& reader) {
    if (reader.held_exclusively || reader.shared_holders > 0) {
      return Result(napi_generic_failure, kInUseMessage);
    }
    reader.held_exclusively = true;
    reader_ = &reader;
    exclusive_ = true;
    return Result();
  }

  Result shared(ReaderHandle& reader) {
    if (reader.held_exclusively) return Result(napi_generic_failure, kInUseMessage);
    ++reader.shared_holders;
    reader_ = &reader;
    exclusive_ = false;
    return Result();
  }

  void release() {
    if (reader_ == nullptr) return;
    if (exclusive_) {
      reader_->held_exclusively = false;
    } else {
      --reader_->shared_holders;
    }
    reader_ = nullptr;
  }

 private:
  ReaderHandle* reader_ = nullptr;
  bool exclusive_ = false;
};

inline Result check_open(const ReaderHandle& reader) {
  if (reader.closed()) return Result(napi_invalid_arg, kClosedMessage);
  return Result();
}

}  // namespace ipdex
