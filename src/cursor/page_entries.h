// Stores a page's [network, value] entries. Through the environment's page filler, a script
// function that stores a run of entries per call, each entry an array literal: that spares
// three host calls an entry (make the array, set both elements). Without a filler (its script
// could not be made), each entry is made and stored by host calls.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "napi/module_error.h"

namespace ipdex {

struct ModuleData;

// Makes the environment's page filler, once, at registration.
Result make_page_filler(napi_env env, ModuleData& data);

class PageEntries {
 public:
  PageEntries(napi_env env, napi_value page);

  // Adds the entry at the next index; it may reach the page only at the next add or flush.
  Result add(napi_value network, napi_value value) {
    if (filler_ == nullptr) return store_one(network, value);
    items_[kHead + 2 * pending_] = network;
    items_[kHead + 2 * pending_ + 1] = value;
    if (++pending_ == kRun) return flush();
    return Result();
  }
  // Stores the entries still pending; call before the page is returned.
  Result flush();

 private:
  static constexpr size_t kRun = 128;
  static constexpr size_t kHead = 2;  // the page and the first index of the run

  Result store_one(napi_value network, napi_value value);

  napi_env env_;
  napi_value page_;
  napi_value filler_;
  uint32_t stored_ = 0;
  size_t pending_ = 0;
  napi_value items_[kHead + 2 * kRun];
};

}  // namespace ipdex
