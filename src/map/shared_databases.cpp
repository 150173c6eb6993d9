/*
 * Lets one thread open a database that a reader on another thread already holds. `shareDatabase`
 * enters the reader's database in a process-wide table and returns its serial; `openSharedReader`
 * looks the serial up and builds a new reader on the same `OpenDatabase`. Sharing must come first,
 * and some owner must still hold the database when the second call is made.
 */
#include "map/shared_databases.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "reader/reader_object.h"

namespace ipdex {
namespace {

class SharedDatabases {
 public:
  void share(const std::shared_ptr<const format::OpenDatabase>& database) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Those no reader holds any more go first, so the table stays as small as the databases
    // that are open.
    for (auto it = table_.begin(); it != table_.end();) {
      // `erase` returns the iterator after the removed entry, so the loop advances either way and
      // never steps from an erased one.
      it = it->second.expired() ? table_.erase(it) : std::next(it);
    }
    table_[database->serial()] = database;
  }

  std::shared_ptr<const format::OpenDatabase> find(uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(serial);
    // An unknown serial and an expired entry both give null. `lock()` yields an owning pointer in
    // one step, so a database found here cannot go away before the new reader takes it.
    return it == table_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::weak_ptr<const format::OpenDatabase>> table_;
};

SharedDatabases& shared_databases() {
  // Never destroyed: worker threads may still use it while the process exits.
  static SharedDatabases* table = new SharedDatabases();
  return *table;
}

}  // namespace

Result ShareDatabaseMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                                napi_value& result) {
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  IPDEX_TRY(check_open(reader));
  shared_databases().share(reader.database);
  // Serials count opens in this process: far below 2^53.
  return check(napi_create_double(env, static_cast<double>(reader.database->serial()), &result),
               "Failed to create number");
}

napi_value JS_openSharedReader(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    size_t argc = 1;
    napi_value argv[1];
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
    double serial = 0;
    // Written as `!(serial >= 1)` so that NaN is refused too. 1.5 fails the `floor` test and
    // infinity the upper bound, 2^53 - 1, so the cast to uint64_t below is exact.
    if (argc < 1 || napi_get_value_double(env, argv[0], &serial) != napi_ok || !(serial >= 1) ||
        serial != std::floor(serial) || serial > 9007199254740991.0) {
      return Result(napi_invalid_arg, "serial must be the number shareDatabase() gave");
    }
    std::shared_ptr<const format::OpenDatabase> database =
        shared_databases().find(static_cast<uint64_t>(serial));
    if (database == nullptr) {
      return Result(napi_invalid_arg, "No reader holds the database of that serial any more");
    }
    // The handle is given no cache size, whatever the sharing reader was opened with.
    return new_reader_object(env, std::make_unique<ReaderHandle>(std::move(database), std::nullopt),
                             result);
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return result;
}

}  // namespace ipdex
