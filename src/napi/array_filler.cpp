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

napi_value filler_function(napi_env env) {
  const ModuleData* data = module_data(env);
  return data == nullptr ? nullptr : script_function(env, data->array_filler);
}

}  // namespace

Result make_array_filler(napi_env env, ModuleData& data) {
  return make_script_function(env, kFillerSource, data.array_filler);
}

ArrayFiller::ArrayFiller(napi_env env, napi_value array)
    : env_(env), filler_(filler_function(env)) {
  items_[0] = array;
}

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
    return Result(status, "Failed to set element with index `" + std::to_string(stored_) + "`");
  }
  stored_ += static_cast<uint32_t>(pending_);
  pending_ = 0;
  return Result();
}

}  // namespace ipdex
