/*
 * Stores values into arrays with few host calls by handing whole runs to small script functions.
 * Registration compiles two of them, a filler and a pair maker, and keeps them in the
 * environment's module data. ArrayFiller gathers values in a fixed buffer and flushes it when
 * full, while make_pair builds one two-element array. Where a script function is not to be had,
 * both fall back to one napi_set_element call per value.
 */
#include "napi/array_filler.h"

#include <string>

#include "napi/binding.h"

namespace ipdex {
namespace {

// Stores a run of values with ordinary assignment.
constexpr const char* kFillerSource = R"JS((() => {
  'use strict';
  return (array, at, ...items) => {
    for (let i = 0; i < items.length; i++) array[at + i] = items[i];
  };
})())JS";

// A new array of length 2 holding two values, stored with ordinary assignment: what
// napi_create_array_with_length and two napi_set_element calls make, in one host call. The
// constructor is the one the script saw at registration.
constexpr const char* kPairSource = R"JS(((MakeArray) => {
  'use strict';
  return (first, second) => {
    const pair = new MakeArray(2);
    pair[0] = first;
    pair[1] = second;
    return pair;
  };
})(Array))JS";

// A null return is no error; it makes flush() take the element-by-element path.
napi_value filler_function(napi_env env) {
  const ModuleData* data = module_data(env);
  return data == nullptr ? nullptr : script_function(env, data->array_filler);
}

}  // namespace

Result make_array_filler(napi_env env, ModuleData& data) {
  IPDEX_TRY(make_script_function(env, kFillerSource, data.array_filler));
  return make_script_function(env, kPairSource, data.pair_maker);
}

Result make_pair(napi_env env, napi_value first, napi_value second, napi_value& out) {
  const ModuleData* data = module_data(env);
  napi_value maker = data == nullptr ? nullptr : script_function(env, data->pair_maker);
  if (maker != nullptr) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    const napi_value items[2] = {first, second};
    return check(napi_call_function(env, undefined, maker, 2, items, &out),
                 "Failed to create napi Array");
  }
  IPDEX_TRY(check(napi_create_array_with_length(env, 2, &out), "Failed to create napi Array"));
  IPDEX_TRY(check(napi_set_element(env, out, 0, first), "Failed to set element with index `0`"));
  return check(napi_set_element(env, out, 1, second), "Failed to set element with index `1`");
}

// The array and the filler are held as plain handles, so the object must not outlive the handle
// scope it was made in.
ArrayFiller::ArrayFiller(napi_env env, napi_value array)
    : env_(env), filler_(filler_function(env)) {
  items_[0] = array;
}

// items_ doubles as the argument list: the array, the index of the run's first element, then the
// values. With 600 values the runs hold 256, 256 and 88 and start at 0, 256 and 512.
Result ArrayFiller::flush() {
  if (pending_ == 0) return Result();
  napi_status status = napi_ok;
  if (filler_ != nullptr) {
    status = napi_create_uint32(env_, stored_, &items_[1]);
    napi_value undefined = nullptr;
    napi_value ignored = nullptr;
    if (status == napi_ok) status = napi_get_undefined(env_, &undefined);
    if (status == napi_ok) {
      status = napi_call_function(env_, undefined, filler_, kHead + pending_, items_, &ignored);
    }
  } else {
    for (size_t i = 0; i < pending_ && status == napi_ok; ++i) {
      status = napi_set_element(env_, items_[0], static_cast<uint32_t>(stored_ + i),
                                items_[kHead + i]);
    }
  }
  if (status != napi_ok) {
    // Names the first index of the run, which need not be the element that failed.
    return Result(status, "Failed to set element with index `" + std::to_string(stored_) + "`");
  }
  // The counters move only after success, so stored_ is the next free index.
  stored_ += static_cast<uint32_t>(pending_);
  pending_ = 0;
  return Result();
}

}  // namespace ipdex
