#include "decode/shared_values.h"

namespace ipdex {

static_assert((SharedValues::kSlots & (SharedValues::kSlots - 1)) == 0 &&
              (SharedValues::kFirstSlots & (SharedValues::kFirstSlots - 1)) == 0);

SharedValues::Entry& SharedValues::replace(napi_env env, const uint8_t* at) {
  Entry& entry = claim_top_bits_slot(
      slots_, shift_, kFirstSlots, kSlots, reinterpret_cast<uintptr_t>(at),
      [](const Entry& taken) { return taken.leaves != nullptr; },
      [](const Entry& taken) { return reinterpret_cast<uintptr_t>(taken.at); });
  if (entry.leaves != nullptr) napi_delete_reference(env, entry.leaves);
  entry.leaves = nullptr;
  entry.at = at;
  return entry;
}

void SharedValues::clear(napi_env env) {
  for (Entry& entry : slots_) {
    if (entry.leaves != nullptr) napi_delete_reference(env, entry.leaves);
  }
  // Freed, not only emptied: a full table is large (160 KB), and clear() alone would keep it
  // for as long as a closed reader lives, while finalizers run only when the event loop turns.
  std::vector<Entry>().swap(slots_);
  shift_ = 64;
}

}  // namespace ipdex
