#include "decode/shared_values.h"

namespace ipdex {

static_assert((SharedValues::kSlots & (SharedValues::kSlots - 1)) == 0 &&
              (SharedValues::kFirstSlots & (SharedValues::kFirstSlots - 1)) == 0);

void SharedValues::grow() {
  double_top_bits_table(
      slots_, shift_, kFirstSlots, [](const Entry& entry) { return entry.leaves != nullptr; },
      [](const Entry& entry) { return reinterpret_cast<uintptr_t>(entry.at); });
}

SharedValues::Entry& SharedValues::replace(napi_env env, const uint8_t* at) {
  if (slots_.empty()) grow();
  while (slots_.size() < kSlots) {
    const Entry& taken = slots_[index(at, shift_)];
    if (taken.leaves == nullptr || taken.at == at) break;
    grow();
  }
  Entry& entry = slots_[index(at, shift_)];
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
