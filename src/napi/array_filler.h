// Stores values into a new array in runs, one host call a run, with ordinary assignment (the
// same [[Set]] napi_set_element makes, element by element, through the host's runtime).
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "napi/module_error.h"

namespace ipdex {

struct ModuleData;

// Makes the environment's filler function, once, at registration. Fails only with an exception
// pending; where the script cannot run, values are stored one call each.
Result make_array_filler(napi_env env, ModuleData& data);

// A new two-element array [first, second], as napi_create_array_with_length and napi_set_element
// make it.
Result make_pair(napi_env env, napi_value first, napi_value second, napi_value& out);

class ArrayFiller {
 public:
  static constexpr size_t kRun = 256;

  ArrayFiller(napi_env env, napi_value array);
  ArrayFiller(const ArrayFiller&) = delete;
  ArrayFiller& operator=(const ArrayFiller&) = delete;

  Result add(napi_value value) {
    items_[kHead + pending_++] = value;
    return pending_ == kRun ? flush() : Result();
  }
  // Stores what is pending; call once after the last add().
  Result flush();

 private:
  static constexpr size_t kHead = 2;  // the array and the index of the run's first element

  napi_env env_;
  napi_value filler_;
  uint32_t stored_ = 0;
  size_t pending_ = 0;
  napi_value items_[kHead + kRun];
};

}  // namespace ipdex
