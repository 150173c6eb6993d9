// The sequence every class member runs: fetch the arguments, convert them, unwrap and check the
// receiver, borrow its native state, run the body, throw the error if there was one. Member
// bodies contain only their own logic.
//
// A member is a struct with:
//   static constexpr size_t kArgs;       number of argument slots fetched
//   struct Args;                         the converted arguments
//   static Result convert(napi_env, napi_value* argv, Args&);
//   static Result run(napi_env, State&, napi_value self, Args&, napi_value& result);
#pragma once

#include <node_api.h>

#include <string>

#include "napi/binding.h"
#include "napi/module_error.h"

namespace ipdex {

// Native state types declare how they are borrowed: readers shared, cursors exclusively.
template <class State>
struct ClassTraits;

template <class State>
Result unwrap_checked(napi_env env, napi_value self, State*& out) {
  const ClassInfo& cls = ClassTraits<State>::info();
  ModuleData* data = module_data(env);
  if (data != nullptr) {
    if (const void* known = remembered_receiver(env, *data, cls, self)) {
      out = static_cast<State*>(const_cast<void*>(known));
      return Result();
    }
  }
  void* native = nullptr;
  napi_status status = napi_unwrap(env, self, &native);
  if (status != napi_ok || native == nullptr) {
    return Result(status == napi_ok ? napi_invalid_arg : status,
                  std::string("Failed to unwrap exclusive reference of `") + cls.name +
                      "` type from napi value");
  }
  bool tagged = false;
  status = napi_check_object_type_tag(env, self, &cls.tag, &tagged);
  if (status != napi_ok) return Result(status, "type tag check failed");
  if (!tagged) {
    return Result(napi_invalid_arg,
                  std::string("Value is not an instance of class `") + cls.name + "`");
  }
  out = static_cast<State*>(native);
  if (data != nullptr) remember_receiver(*data, cls, native);
  return Result();
}

// Holds a borrow of a native object for the length of one call.
class Borrow {
 public:
  Borrow() = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (state_ == nullptr) return;
    if (exclusive_) {
      state_->exclusive = false;
    } else {
      --state_->shared;
    }
  }

  Result acquire(BorrowState& state, bool exclusive) {
    if (state.exclusive || (exclusive && state.shared > 0)) {
      return Result(napi_invalid_arg,
                    "The same native value cannot be borrowed mutably while another borrow is "
                    "active");
    }
    if (exclusive) {
      state.exclusive = true;
    } else {
      ++state.shared;
    }
    state_ = &state;
    exclusive_ = exclusive;
    return Result();
  }

 private:
  BorrowState* state_ = nullptr;
  bool exclusive_ = false;
};

template <class State, class Member>
napi_value invoke_member(napi_env env, napi_callback_info info) {
  napi_value result = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    constexpr size_t kSlots = Member::kArgs > 0 ? Member::kArgs : 1;
    napi_value argv[kSlots];
    size_t argc = Member::kArgs;
    napi_value self = nullptr;
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, &self, nullptr),
                    "Failed to initialize napi function call."));
    // Slots past the passed arguments already read as undefined.
    typename Member::Args args{};
    IPDEX_TRY(Member::convert(env, argv, args));
    State* state = nullptr;
    IPDEX_TRY(unwrap_checked(env, self, state));
    Borrow borrow;
    IPDEX_TRY(borrow.acquire(state->borrows, ClassTraits<State>::kExclusiveBorrow));
    return Member::run(env, *state, self, args, result);
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  if (result == nullptr) napi_get_undefined(env, &result);
  return result;
}

// A member with no arguments to convert.
struct NoArgs {
  static constexpr size_t kArgs = 0;
  struct Args {};
  static Result convert(napi_env, napi_value*, Args&) { return Result(); }
};

}  // namespace ipdex

namespace ipdex {

// A member whose subsystem has not landed yet: it says so instead of pretending to work.
template <const char* Name>
struct NotAvailableMember : NoArgs {
  template <class State>
  static Result run(napi_env, State&, napi_value, Args&, napi_value&) {
    return Result(napi_generic_failure, std::string(Name) + " is not available yet");
  }
};

}  // namespace ipdex
