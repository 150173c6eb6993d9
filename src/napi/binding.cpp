/*
 * Carries the shared ground between the host and the native classes: per-environment module data,
 * the wrapping of native state in script objects, class definition, and the conversion of
 * arguments. Wrapped states are registered by address together with a reference to their wrapper,
 * and a memo per class holds the last receiver so that a repeated call on the same object can be
 * recognised cheaply. Wrapping, finalizing and the memo must agree, because the memo borrows the
 * registry's references. The conversions turn host refusals into errors that name the expected and
 * the received type.
 */
#include "napi/binding.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace ipdex {
namespace {

// Kept per thread because environments may run on different threads, and one making an instance
// must not open the constructors of another.
thread_local bool g_native_construction = false;

Result mismatch(napi_env env, napi_status status, const char* expected, napi_value value) {
  // With an exception already pending, its own message counts, so none is composed here.
  if (status == napi_pending_exception) return Result(status, "");
  return Result(status,
                std::string("Expected ") + expected + ", received " + type_name(env, value));
}

}  // namespace

// Slots are numbered for the whole process, and the counter is atomic since environments on
// several threads may ask at once. Each call uses up a number, so a caller has to keep the one it
// got.
size_t next_state_slot() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1);
}

// The states are released while env is still at hand, and only then destroyed by clear(). An entry
// can be null, so it is tested first.
void release_environment_states(napi_env env, ModuleData& data) {
  for (std::unique_ptr<EnvironmentState>& state : data.states) {
    if (state != nullptr) state->release(env);
  }
  data.states.clear();
}

// Null when the lookup fails or no data has been set, so callers test the result.
ModuleData* module_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<ModuleData*>(data);
}

bool native_construction() { return g_native_construction; }

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached for a value that is none of the listed types.
  return "unknown";
}

const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "unknown";
  return type_name(type);
}

// Ties state to object in three steps: wrap, register by address, tag. On failure the caller still
// owns state; on success finalize does, and is expected to call forget_wrapped.
Result wrap_native(napi_env env, const ClassInfo& cls, napi_value object, void* state,
                   napi_finalize finalize) {
  ModuleData* data = module_data(env);
  if (data == nullptr) return Result(napi_generic_failure, "module data is missing");
  napi_ref ref = nullptr;
  IPDEX_TRY(check(napi_wrap(env, object, state, finalize, nullptr, &ref), "Failed to wrap object"));
  // try_emplace leaves an existing entry as it is. One found here holds the reference to an
  // earlier wrapper for the same address, so the memos that borrow it are cleared before it is
  // deleted and replaced.
  auto [it, inserted] = data->wrapped.try_emplace(state, ref);
  if (!inserted) {
    for (ReceiverMemo& memo : data->last_receiver) {
      if (memo.state == state) memo = ReceiverMemo{};
    }
    napi_delete_reference(env, it->second);
    it->second = ref;
  }
  napi_status status = napi_type_tag_object(env, object, &cls.tag);
  if (status != napi_ok) {
    // Undo the wrap so that the caller still owns the state and no finalizer runs for it.
    void* removed = nullptr;
    napi_remove_wrap(env, object, &removed);
    data->wrapped.erase(state);
    napi_delete_reference(env, ref);
    return Result(status, "Failed to tag object with class identity");
  }
  return Result();
}

// Makes an instance of a class that script cannot construct by itself, then wraps state in it. If
// any step fails, the caller keeps ownership of state.
Result new_native_instance(napi_env env, const ClassInfo& cls, void* state, napi_finalize finalize,
                           napi_value& out) {
  ModuleData* data = module_data(env);
  napi_value constructor = nullptr;
  if (data == nullptr || data->constructors[cls.index] == nullptr ||
      napi_get_reference_value(env, data->constructors[cls.index], &constructor) != napi_ok ||
      constructor == nullptr) {
    return Result(napi_invalid_arg,
                  std::string("Constructor of class `") + cls.name + "` is not registered");
  }
  // The flag covers just this one host call and is lowered before the status is looked at, so a
  // failed construction does not leave it raised for a later call from script.
  g_native_construction = true;
  napi_status status = napi_new_instance(env, constructor, 0, nullptr, &out);
  g_native_construction = false;
  IPDEX_TRY(check(status, "Failed to create instance"));
  return wrap_native(env, cls, out, state, finalize);
}

// out stays null when the script could not be compiled or kept, and script_function passes that on
// as a null function. The initial count of 1 makes the reference strong, so the function is not
// collected.
Result make_script_function(napi_env env, const char* source, napi_ref& out) {
  out = nullptr;
  napi_value text = nullptr;
  napi_value made = nullptr;
  napi_status status = napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text);
  if (status == napi_ok) status = napi_run_script(env, text, &made);
  if (status == napi_ok) status = napi_create_reference(env, made, 1, &out);
  // A host that cannot run the script is served the plain way; a pending exception (the stack
  // run out, the thread terminated) ends the registration.
  if (host_refused(status)) return Result(status, "");
  return Result();
}

napi_value script_function(napi_env env, napi_ref kept) {
  napi_value function = nullptr;
  if (kept == nullptr || napi_get_reference_value(env, kept, &function) != napi_ok) {
    return nullptr;
  }
  return function;
}

// Finalizers call this before they free the state. The memos go first, since they hold the same
// napi_ref that is deleted below. A state that is not registered is left at that.
void forget_wrapped(napi_env env, const void* state) {
  ModuleData* data = module_data(env);
  if (data == nullptr) return;
  for (ReceiverMemo& memo : data->last_receiver) {
    if (memo.state == state) memo = ReceiverMemo{};
  }
  auto it = data->wrapped.find(state);
  if (it == data->wrapped.end()) return;
  napi_delete_reference(env, it->second);
  data->wrapped.erase(it);
}

// The memo copies the registry's reference and does not own it. A state missing from the registry
// clears the memo, so that it cannot go on naming the previous receiver.
void remember_receiver(ModuleData& data, const ClassInfo& cls, const void* state) {
  ReceiverMemo& memo = data.last_receiver[cls.index];
  if (memo.state == state) return;
  auto it = data.wrapped.find(state);
  memo = it == data.wrapped.end() ? ReceiverMemo{} : ReceiverMemo{state, it->second};
}

// Returns the state if self is the very object last remembered for this class. Null means only
// that the memo cannot tell, not that self is a wrong receiver.
const void* remembered_receiver(napi_env env, const ModuleData& data, const ClassInfo& cls,
                                napi_value self) {
  const ReceiverMemo& memo = data.last_receiver[cls.index];
  if (memo.wrapper == nullptr) return nullptr;
  napi_value wrapper = nullptr;
  // A collected wrapper reads as null; its finalizer, still to run, clears the memo.
  if (napi_get_reference_value(env, memo.wrapper, &wrapper) != napi_ok || wrapper == nullptr) {
    return nullptr;
  }
  bool same = false;
  if (napi_strict_equals(env, wrapper, self, &same) != napi_ok || !same) return nullptr;
  return memo.state;
}

Result define_class(napi_env env, const char* name, napi_callback constructor,
                    const MemberRecord* members, size_t count, napi_value& out) {
  // Built once, because all the host calls below report the same failure.
  const std::string failure = std::string("Failed to define class `") + name + "`";
  IPDEX_TRY(
      check(napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, 0, nullptr, &out),
            failure.c_str()));
  // Methods declared through napi_define_class get a receiver signature, so the host would
  // refuse a foreign receiver with its own TypeError before the member's receiver checks could
  // report it. Plain functions set on the prototype leave those checks to the member.
  napi_value prototype = nullptr;
  IPDEX_TRY(check(napi_get_named_property(env, out, "prototype", &prototype), failure.c_str()));
  std::vector<napi_property_descriptor> properties;
  properties.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const MemberRecord& member = members[i];
    napi_property_descriptor property = {
        member.name, nullptr, nullptr, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr};
    // A getter makes the entry an accessor and its method is not used; without one a function is
    // created as the property's value.
    if (member.getter != nullptr) {
      property.getter = member.getter;
    } else {
      IPDEX_TRY(check(napi_create_function(env, member.name, NAPI_AUTO_LENGTH, member.method,
                                           nullptr, &property.value),
                      failure.c_str()));
    }
    properties.push_back(property);
  }
  return check(napi_define_properties(env, prototype, properties.size(), properties.data()),
               failure.c_str());
}

// Reads the text in two passes: the first asks for the length in UTF-8 bytes, the second copies.
// The size given is length + 1 because the host also writes a NUL, which lands on the string's own
// terminator: a single é has length 2 and needs 3 bytes.
Result to_string(napi_env env, napi_value value, std::string& out) {
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return mismatch(env, status, "a string", value);
  out.resize(length);
  status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  if (status != napi_ok) return mismatch(env, status, "a string", value);
  return Result();
}

Result to_uint32(napi_env env, napi_value value, uint32_t& out) {
  // Some hosts convert any value here instead of refusing what is not a number.
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status == napi_ok && type != napi_number) status = napi_number_expected;
  // The host wraps numbers out of range instead of refusing them: -1 arrives as 4294967295. Limits
  // such as the merge mode's are therefore checked by the caller.
  if (status == napi_ok) status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return mismatch(env, status, "a number (unsigned 32-bit integer)", value);
  return Result();
}

// Takes real booleans; 1 or a non-empty string is refused and not read as true.
Result to_bool(napi_env env, napi_value value, bool& out) {
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return mismatch(env, status, "a boolean", value);
  return Result();
}

Result BufferArgument::convert(napi_env env, napi_value value) {
  env_ = env;
  // The strong reference is taken before the pointer is, so that the Buffer is not collected while
  // data_ points into it.
  IPDEX_TRY(
      check(napi_create_reference(env, value, 1, &ref_), "Failed to create reference from Buffer"));
  void* bytes = nullptr;
  bool is_buffer = false;
  napi_status status = napi_is_buffer(env, value, &is_buffer);
  // Sets a failing status for a value of another kind, so that the pointer lookup is skipped and
  // the shared check below reports it.
  if (status == napi_ok && !is_buffer) status = napi_invalid_arg;
  if (status == napi_ok) status = napi_get_buffer_info(env, value, &bytes, &length_);
  IPDEX_TRY(check(status, "Failed to get Buffer pointer and length"));
  data_ = static_cast<const uint8_t*>(bytes);
  return Result();
}

Result BufferArgument::copy(std::vector<uint8_t>& out) const {
  // Growing the vector can throw when memory runs out, so the copy runs under guard_exceptions.
  return guard_exceptions([&] {
    out.assign(data_, data_ + length_);
    return Result();
  });
}

Result to_buffer_copy(napi_env env, napi_value value, std::vector<uint8_t>& out) {
  BufferArgument buffer;
  IPDEX_TRY(buffer.convert(env, value));
  return buffer.copy(out);
}

Result is_absent(napi_env env, napi_value value, bool& absent) {
  napi_valuetype type = napi_undefined;
  IPDEX_TRY(check(napi_typeof(env, value, &type), "Failed to get the type of an optional value"));
  // Null counts as left out just like undefined, while 0, false and an empty string are values.
  absent = type == napi_undefined || type == napi_null;
  return Result();
}

Result to_optional_string(napi_env env, napi_value value, std::optional<std::string>& out) {
  bool absent = false;
  IPDEX_TRY(is_absent(env, value, absent));
  if (absent) {
    out.reset();
    return Result();
  }
  // The string is put in place before the conversion, so after a failure out holds a value that
  // must not be used.
  out.emplace();
  return to_string(env, value, *out);
}

Result to_optional_uint32(napi_env env, napi_value value, std::optional<uint32_t>& out) {
  bool absent = false;
  IPDEX_TRY(is_absent(env, value, absent));
  if (absent) {
    out.reset();
    return Result();
  }
  // Converted into a local first, so a failure leaves out as it was.
  uint32_t number = 0;
  IPDEX_TRY(to_uint32(env, value, number));
  out = number;
  return Result();
}

// An absent value sets out to false instead of keeping what the caller had in it.
Result to_optional_bool(napi_env env, napi_value value, bool& out) {
  bool absent = false;
  IPDEX_TRY(is_absent(env, value, absent));
  if (absent) {
    out = false;
    return Result();
  }
  return to_bool(env, value, out);
}

std::string address_text(const void* pointer) {
  // Room for 0x, sixteen digits and the NUL, 19 bytes in all. Shorter values are padded with
  // zeros, so the text has the same length for any pointer.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

}  // namespace ipdex
