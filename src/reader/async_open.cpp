// openReaderAsync: the file work runs on a host worker thread; everything that touches host
// values runs on the JavaScript thread.
#include <memory>
#include <optional>
#include <string>

#include "napi/module_error.h"
#include "napi/status_names.h"
#include "reader/async_open.h"
#include "reader/reader_members.h"
#include "reader/reader_object.h"

namespace ipdex {
namespace {

// State of one open, shared by both threads without a lock: execute fills database and error on
// the worker, and complete reads them only after execute has finished. JS_openReaderAsync owns the
// task until the work is queued; from then on complete does.
struct AsyncOpenTask {
  OpenArguments args;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  std::shared_ptr<const format::OpenDatabase> database;
  Result error;
};

// When the environment can no longer run JavaScript, settling counts as done.
bool settled(napi_status status) {
  return status == napi_ok || host_refused(status);
}

void execute(napi_env, void* data) {
  auto* task = static_cast<AsyncOpenTask*>(data);
  // A worker has no JavaScript caller to throw to, so failures and C++ exceptions are kept in the
  // task for settle to report.
  task->error = guard_exceptions(
      [&] { return open_database_file(task->args.path, task->args.mode, task->database); });
}

Result reject_with(napi_env env, napi_deferred deferred, napi_value value, const char* failure) {
  // A null value means the error object could not be made; the promise is then rejected with
  // undefined rather than left pending.
  if (value == nullptr) napi_get_undefined(env, &value);
  napi_status status = napi_reject_deferred(env, deferred, value);
  return settled(status) ? Result() : Result(status, failure);
}

Result settle(napi_env env, napi_status status, AsyncOpenTask& task) {
  // Cancelled work never ran execute, so there is no database or stored error to report and an
  // error is built here instead.
  if (status == napi_cancelled) {
    task.database.reset();
    napi_value code = nullptr;
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, "Cancelled", NAPI_AUTO_LENGTH, &code);
    napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &message);
    if (napi_create_error(env, code, message, &error) == napi_ok) {
      napi_set_named_property(env, error, "name", message);
    }
    return reject_with(env, task.deferred, error, "Reject AbortError failed");
  }
  std::unique_ptr<ReaderHandle> handle;
  // A non-null database is the sign that the open succeeded; the handle takes it over.
  if (task.database != nullptr) {
    handle = std::make_unique<ReaderHandle>(std::move(task.database), task.args.cache_size);
  }
  if (status != napi_ok) {
    handle.reset();
    return reject_with(env, task.deferred, to_js_error(env, ModuleError{status, ""}),
                       "Reject promise failed");
  }
  if (handle != nullptr) {
    napi_value reader = nullptr;
    Result created = new_reader_object(env, std::move(handle), reader);
    if (!created.ok()) {
      return reject_with(env, task.deferred, to_js_error(env, created.error()),
                         "Reject promise failed");
    }
    napi_status resolved = napi_resolve_deferred(env, task.deferred, reader);
    return settled(resolved) ? Result() : Result(resolved, "Resolve promise failed");
  }
  // Neither cancelled, failed by the host nor opened: the reason is the error that execute stored.
  return reject_with(env, task.deferred, to_js_error(env, task.error.error()),
                     "Reject promise failed");
}

void complete(napi_env env, napi_status status, void* data) {
  // Takes back the ownership released after queueing, so the task is freed on each way out.
  std::unique_ptr<AsyncOpenTask> task(static_cast<AsyncOpenTask*>(data));
  Result result = guard_exceptions([&] { return settle(env, status, *task); });
  // Deleted only after settling, and even if that failed. An earlier failure is kept in preference
  // to this one.
  if (napi_delete_async_work(env, task->work) != napi_ok && result.ok()) {
    result = Result(napi_generic_failure, "Delete async work failed");
  }
  if (!result.ok()) throw_error(env, result.error());
}

}  // namespace

napi_value JS_openReaderAsync(napi_env env, napi_callback_info info) {
  napi_value promise = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    size_t argc = 3;
    napi_value argv[3];
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
    auto task = std::make_unique<AsyncOpenTask>();
    IPDEX_TRY(convert_open_arguments(env, argv, /*mode_required=*/true, task->args));
    napi_value undefined = nullptr;
    IPDEX_TRY(check(napi_get_undefined(env, &undefined), "Failed to get undefined"));
    IPDEX_TRY(
        check(napi_create_promise(env, &task->deferred, &promise), "Failed to create promise"));
    // The work gets a plain pointer and owns nothing; if creation fails, the unique_ptr still
    // frees the task.
    IPDEX_TRY(check(
        napi_create_async_work(env, promise, undefined, execute, complete, task.get(), &task->work),
        "Failed to create async work"));
    napi_status queued = napi_queue_async_work(env, task->work);
    if (queued != napi_ok) {
      // complete will not run for work that was never queued, so the work is deleted here and the
      // task freed on return.
      napi_delete_async_work(env, task->work);
      return Result(queued, "Failed to queue async work");
    }
    // Releasing after queueing is early enough: complete runs on this same JavaScript thread, so
    // it cannot start before this function returns.
    task.release();
    return Result();
  });
  // Failures up to this point, bad arguments included, are thrown at the caller instead of
  // rejecting the promise.
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return promise;
}

}  // namespace ipdex
