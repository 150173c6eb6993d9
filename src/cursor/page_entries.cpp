#include "cursor/page_entries.h"

#include <memory>
#include <string>

#include "napi/binding.h"

namespace ipdex {
namespace {

// The entries go to the page with ordinary assignment, the same [[Set]] napi_set_element makes.
// Each entry is the rest parameter of `entry`, not an array literal: a literal's allocation site
// would soon have V8 allocate entries in the old generation, as a page of them is alive at every
// scavenge, where walks would pile them up until a full collection (hundreds of MB).
constexpr const char* kFillerSource = R"JS((function () {
  'use strict';
  const entry = (...pair) => pair;
  return function fillPage(page, at, ...items) {
    for (let i = 0; i < items.length; i += 2) page[at++] = entry(items[i], items[i + 1]);
  };
})())JS";

Result set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  napi_status status = napi_set_element(env, array, index, value);
  if (status == napi_ok) return Result();
  return Result(status, "Failed to set element with index `" + std::to_string(index) + "`");
}

// The script function that stores runs of page entries.
struct PageFillerState final : EnvironmentState {
  napi_ref page_filler = nullptr;
  void release(napi_env env) override {
    if (page_filler != nullptr) napi_delete_reference(env, page_filler);
    page_filler = nullptr;
  }
};

napi_value page_filler(napi_env env) {
  const PageFillerState* state = environment_state<PageFillerState>(env);
  return state == nullptr ? nullptr : script_function(env, state->page_filler);
}

}  // namespace

Result make_page_filler(napi_env env, ModuleData& data) {
  PageFillerState& state = keep_environment_state(env, data, std::make_unique<PageFillerState>());
  return make_script_function(env, kFillerSource, state.page_filler);
}

PageEntries::PageEntries(napi_env env, napi_value page)
    : env_(env), page_(page), filler_(page_filler(env)) {
  items_[0] = page;
}

Result PageEntries::flush() {
  if (pending_ == 0) return Result();
  IPDEX_TRY(check(napi_create_uint32(env_, stored_, &items_[1]), "Failed to create unsigned integer"));
  napi_value undefined = nullptr;
  napi_get_undefined(env_, &undefined);
  napi_value ignored = nullptr;
  const napi_status status =
      napi_call_function(env_, undefined, filler_, kHead + 2 * pending_, items_, &ignored);
  if (status != napi_ok) {
    return Result(status, "Failed to set element with index `" + std::to_string(stored_) + "`");
  }
  stored_ += static_cast<uint32_t>(pending_);
  pending_ = 0;
  return Result();
}

Result PageEntries::store_one(napi_value network, napi_value value) {
  napi_value entry = nullptr;
  IPDEX_TRY(check(napi_create_array_with_length(env_, 2, &entry), "Failed to create napi Array"));
  IPDEX_TRY(set_element(env_, entry, 0, network));
  IPDEX_TRY(set_element(env_, entry, 1, value));
  IPDEX_TRY(set_element(env_, page_, stored_, entry));
  ++stored_;
  return Result();
}

}  // namespace ipdex
