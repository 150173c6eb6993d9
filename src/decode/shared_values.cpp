#include "decode/shared_values.h"

namespace ipdex {

static_assert(SharedValues::kSlots == size_t{1} << 12, "index() keeps the top 12 bits");

SharedValues::Entry& SharedValues::replace(napi_env env, const uint8_t* at) {
  if (slots_.empty()) slots_.resize(kSlots);
  Entry& entry = slots_[index(at)];
  if (entry.leaves != nullptr) napi_delete_reference(env, entry.leaves);
  entry.leaves = nullptr;
  entry.at = at;
  return entry;
}

void SharedValues::clear(napi_env env) {
  for (Entry& entry : slots_) {
    if (entry.leaves != nullptr) napi_delete_reference(env, entry.leaves);
  }
  // The table is large (160 KB); clear() alone would keep it for as long as a closed reader
  // lives, and finalizers run only when the event loop turns.
  std::vector<Entry>().swap(slots_);
}

}  // namespace ipdex
