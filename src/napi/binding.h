// The host binding layer: per-environment state, argument conversions, wrapping and type tags,
// borrow tracking and native construction. A thin layer over the Node-API C interface.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <unordered_map>
#include <vector>

#include "napi/module_error.h"

namespace ipdex {

// The receiver a class's member last accepted: its wrapper (through the registry's weak
// reference) and native state. Wraps and type tags never change once set, so a receiver that
// is this very object passes the full check again and can skip it.
struct ReceiverMemo {
  const void* state = nullptr;
  napi_ref wrapper = nullptr;
};

inline constexpr size_t kClassCount = 3;

// State that one subsystem keeps per environment (its script functions, say). The binding layer
// holds it in a slot of the environment's ModuleData and releases it with the environment,
// knowing nothing of what it is.
class EnvironmentState {
 public:
  virtual ~EnvironmentState() = default;
  // Gives back the state's host references; called once, before the state is deleted.
  virtual void release(napi_env env) = 0;
};

// A slot index for each kind of state, the same in every environment.
size_t next_state_slot();
template <class State>
size_t state_slot() {
  static const size_t slot = next_state_slot();
  return slot;
}

// Per-environment state, kept as the environment's instance data so that every worker thread
// that loads the module has its own.
struct ModuleData {
  // Each class's constructor (indexed by ClassInfo::index), kept for the instances the module
  // makes itself.
  napi_ref constructors[kClassCount] = {};
  // Wrapped native state -> the reference napi_wrap returned (count 0 unless someone holds it).
  std::unordered_map<const void*, napi_ref> wrapped;
  ReceiverMemo last_receiver[kClassCount];
  // The script function that stores runs of values into an array (see napi/array_filler.h).
  napi_ref array_filler = nullptr;
  // The script function that makes two-element arrays (see napi/array_filler.h).
  napi_ref pair_maker = nullptr;
  // Subsystems' state, by state_slot<State>(); empty slots are null.
  std::vector<std::unique_ptr<EnvironmentState>> states;
};

ModuleData* module_data(napi_env env);

// Set only while the module instantiates one of its own classes.
bool native_construction();

// The environment's state of kind `State`, or null when it has none.
template <class State>
State* environment_state(const ModuleData& data) {
  const size_t slot = state_slot<State>();
  return slot < data.states.size() ? static_cast<State*>(data.states[slot].get()) : nullptr;
}
template <class State>
State* environment_state(napi_env env) {
  const ModuleData* data = module_data(env);
  return data == nullptr ? nullptr : environment_state<State>(*data);
}
// Puts `state` in its slot (at registration), releasing what was there.
template <class State>
State& keep_environment_state(napi_env env, ModuleData& data, std::unique_ptr<State> state) {
  const size_t slot = state_slot<State>();
  if (data.states.size() <= slot) data.states.resize(slot + 1);
  if (data.states[slot] != nullptr) data.states[slot]->release(env);
  data.states[slot] = std::move(state);
  return *static_cast<State*>(data.states[slot].get());
}
// Releases and deletes every subsystem's state (when the environment's data goes).
void release_environment_states(napi_env env, ModuleData& data);

// Classes and their type tags. Each class is defined beside its native state, with its own
// index below kClassCount.
struct ClassInfo {
  const char* name;
  napi_type_tag tag;
  size_t index;
};

// Borrow counts of one native object, kept in the object itself.
struct BorrowState {
  uint32_t shared = 0;
  bool exclusive = false;
};

// Creates an instance of `cls` without running its JavaScript constructor body, wraps `state`
// with `finalize`, enters it in the registry and tags it. On failure the caller keeps `state`.
Result new_native_instance(napi_env env, const ClassInfo& cls, void* state, napi_finalize finalize,
                           napi_value& out);
// Wraps `state` into `object`, enters it in the registry and tags it.
Result wrap_native(napi_env env, const ClassInfo& cls, napi_value object, void* state,
                   napi_finalize finalize);
// Removes `state` from the registry (finalizers call it).
void forget_wrapped(napi_env env, const void* state);
// Notes `state`, just found wrapped in `self` with the class's tag, as the class's last receiver.
void remember_receiver(ModuleData& data, const ClassInfo& cls, const void* state);
// The state of `self` when it is the class's last receiver, else null.
const void* remembered_receiver(napi_env env, const ModuleData& data, const ClassInfo& cls,
                                napi_value self);

// One prototype member of a class: a method, or an accessor with a getter and no setter.
struct MemberRecord {
  const char* name;
  napi_callback method;
  napi_callback getter;
};

// Defines a class whose prototype carries `members`, in order, each writable (methods only),
// enumerable and configurable.
Result define_class(napi_env env, const char* name, napi_callback constructor,
                    const MemberRecord* members, size_t count, napi_value& out);

// define_class, then the constructor kept by a strong reference (for the instances the module
// makes itself) and set on `exports` under the class's name.
template <size_t N>
Result export_class(napi_env env, napi_value exports, ModuleData& data, const ClassInfo& cls,
                    napi_callback constructor, const MemberRecord (&members)[N]) {
  napi_value defined = nullptr;
  IPDEX_TRY(define_class(env, cls.name, constructor, members, N, defined));
  IPDEX_TRY(check(napi_create_reference(env, defined, 1, &data.constructors[cls.index]),
                  "Failed to create reference"));
  const std::string failure = std::string("Failed to set class `") + cls.name + "`";
  return check(napi_set_named_property(env, exports, cls.name, defined), failure.c_str());
}

// Runs `source`, a script whose value is a function, and keeps the function by a reference
// (count 1) in `out`; null when the host could not run it. Fails only when the host refused
// the call with an exception pending, which stays pending.
Result make_script_function(napi_env env, const char* source, napi_ref& out);

// The function `kept` refers to; null when there is none.
napi_value script_function(napi_env env, napi_ref kept);

// Argument conversions.
Result to_string(napi_env env, napi_value value, std::string& out);
Result to_uint32(napi_env env, napi_value value, uint32_t& out);
Result to_bool(napi_env env, napi_value value, bool& out);
// A Buffer argument, kept alive by a host reference until the member has copied its bytes.
class BufferArgument {
 public:
  BufferArgument() = default;
  BufferArgument(const BufferArgument&) = delete;
  BufferArgument& operator=(const BufferArgument&) = delete;
  ~BufferArgument() {
    if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  }

  Result convert(napi_env env, napi_value value);
  // A private copy of the bytes, so later changes to the Buffer reach nothing.
  Result copy(std::vector<uint8_t>& out) const;

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Converts and copies at once.
Result to_buffer_copy(napi_env env, napi_value value, std::vector<uint8_t>& out);
// `undefined` and `null` are absent.
Result is_absent(napi_env env, napi_value value, bool& absent);
Result to_optional_string(napi_env env, napi_value value, std::optional<std::string>& out);
Result to_optional_uint32(napi_env env, napi_value value, std::optional<uint32_t>& out);
Result to_optional_bool(napi_env env, napi_value value, bool& out);

// "string", "number", ... for messages about a value of the wrong type.
const char* type_name(napi_env env, napi_value value);
const char* type_name(napi_valuetype type);

// Writes "0x" and 16 hexadecimal digits of the address.
std::string address_text(const void* pointer);

}  // namespace ipdex
