/*
 * Kept records are found by the top bits of their offset and rebuilt by calling the stored
 * constructor on their span of one shared leaf list, while keep() adds the record that begin()
 * announced.
 */
#include "decode/record_replays.h"

namespace ipdex {

bool RecordReplays::replay(napi_env env, uint64_t offset, napi_value& out,
                           napi_status& status) const {
  status = napi_ok;
  if (slots_.empty()) return false;
  const Slot& slot = slots_[index(offset, shift_)];
  // Empty slots hold generation 0 and offset 0, so start_call() must have raised the generation
  // first, or offset 0 would match one.
  if (slot.generation != generation_ || slot.offset != offset) return false;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  status = napi_call_function(env, undefined, slot.constructor, slot.count,
                             leaves_.data() + slot.first, &out);
  return status == napi_ok;
}

void RecordReplays::keep(napi_value constructor, const napi_value* leaves, size_t count) {
  if (!decoding_) return;
  // Only the first keep() after a begin() counts.
  decoding_ = false;
  if (leaves_.size() + count > kMaxLeaves) return;
  // Slots of earlier calls are stale: a record takes their place, and growing leaves them behind.
  Slot& slot = claim_top_bits_slot(
      slots_, shift_, kFirstSlots, kSlots, pending_,
      [&](const Slot& taken) { return taken.generation == generation_; },
      [](const Slot& taken) { return taken.offset; });
  // The start is taken before the leaves are appended, and as an index, which survives
  // reallocation.
  slot = Slot{pending_, generation_, constructor, static_cast<uint32_t>(leaves_.size()),
              static_cast<uint32_t>(count)};
  leaves_.insert(leaves_.end(), leaves, leaves + count);
}

}  // namespace ipdex
