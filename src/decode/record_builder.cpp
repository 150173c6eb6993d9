/*
 * Turns the signature and leaves that a decode has stacked up into one host value. finish() hands
 * back a lone scalar as it is; otherwise it tries the structure's constructor, then a record
 * program, and last replay(), which walks the signature and makes the containers one by one.
 * take_shared() and end_shared() run earlier, during decoding, and put a single array leaf in
 * place of a shared container's leaves. Signature and leaves must stay in step, since the walk
 * takes one leaf for each leaf or shared item unchecked. A failed host call ends the build, while
 * an unfit value goes to replay().
 */
#include "decode/record_builder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "decode/record_program.h"

namespace ipdex {
namespace {

// Copied rather than read through a cast pointer, because a count follows a one-byte tag and may
// be unaligned.
uint32_t take_count(const uint8_t*& at) {
  uint32_t count;
  std::memcpy(&count, at, sizeof(count));
  at += sizeof(count);
  return count;
}

// Builds the value whose signature starts at `at` from the leaves at `leaf`, map by map, moving
// both past it. The signature is one the decoder wrote whole, so it is read unchecked.
bool replay_value(napi_env env, const StructureCache& structures, HostBuilder& builder,
                  const uint8_t*& at, const napi_value*& leaf, napi_value& out) {
  const uint8_t item = *at++;
  if (item == kSignatureLeaf) {
    out = *leaf++;
    return true;
  }
  const uint32_t count = take_count(at);
  if (item == kSignatureShared) {
    uint32_t index;
    std::memcpy(&index, at, sizeof(index));
    at += sizeof(index);
    size_t size = 0;
    const uint8_t* items = structures.interned(index, size);
    // The module's own array of the shared value's leaves: plain elements, read as they are.
    const napi_value array = *leaf++;
    std::vector<napi_value> leaves(count);
    for (uint32_t i = 0; i < count; ++i) {
      const napi_status status = napi_get_element(env, array, i, &leaves[i]);
      if (status != napi_ok) {
        park_host_error(status, "Failed to get array element");
        return false;
      }
    }
    // The interned items are walked with cursors of their own, so the caller's stay just past the
    // index and the one array leaf. No shared item is kept inside another, so this branch is not
    // entered again from here.
    const napi_value* inner = leaves.data();
    return replay_value(env, structures, builder, items, inner, out);
  }
  if (item == kSignatureArray) {
    HostBuilder::ArrayFrame frame;
    if (!builder.begin_array(count, count, frame)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      napi_value element = nullptr;
      // Returning early leaves the frame open; replay() then abandons back to the mark it took
      // before building.
      if (!replay_value(env, structures, builder, at, leaf, element) ||
          !builder.array_element(frame, i, element)) {
        return false;
      }
    }
    return builder.end_array(frame, out);
  }
  HostBuilder::MapFrame frame;
  if (!builder.begin_map(count, count, frame)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    napi_value value = nullptr;
    if (!replay_value(env, structures, builder, at, leaf, value)) return false;
    const uint8_t* key;
    uint32_t length;
    // A short key lies in the signature itself: "id" takes four bytes, the tag, the length 2 and
    // the two characters. A long key is only a pointer and a length, so the bytes it points to
    // must still be there when the value is replayed.
    if (*at == kSignatureKey) {
      length = at[1];
      key = at + 2;
      at += 2 + length;
    } else {
      std::memcpy(&key, at + 1, sizeof(key));
      std::memcpy(&length, at + 1 + sizeof(key), sizeof(length));
      at += 1 + sizeof(key) + sizeof(length);
    }
    if (!builder.map_entry(frame, key, length, value)) return false;
  }
  return builder.end_map(frame, out);
}

}  // namespace

// Takes the largest of double the capacity, the size needed and 4096: with 4090 of 4096 bytes
// used, asking for 9 gives 8192. The bytes move, so pointers got earlier from data(),
// mutable_data() or extend() are no longer valid.
void SignatureStack::grow(size_t n) {
  const size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
  std::unique_ptr<uint8_t[]> data(new uint8_t[capacity]);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

// Must follow a find_shared() that returned true for the same `at`, as the entry is used without a
// null check. The item is 9 bytes: tag, leaf count and index of the interned items.
bool RecordBuilder::take_shared(const uint8_t* at, Value& out) {
  const SharedValues::Entry* entry = shared_->shared().find(at);
  out = nullptr;
  // The container's inside is not decoded again, so its kept nesting stands in for the depth that
  // container() would have counted.
  if (depth_ + entry->nesting > StructureCache::kMaxDepth) fits_ = false;
  uint8_t* item = scratch_.signature.extend(9);
  item[0] = kSignatureShared;
  std::memcpy(item + 1, &entry->count, sizeof(entry->count));
  std::memcpy(item + 5, &entry->items, sizeof(entry->items));
  napi_value leaves = nullptr;
  if (!ok(napi_get_reference_value(env_, entry->leaves, &leaves), "Failed to get reference")) {
    return false;
  }
  scratch_.leaves.push_back(leaves);
  return true;
}

bool RecordBuilder::end_shared(const uint8_t* at, const format::SharedCharge& charge, Value& out) {
  recording_ = false;
  out = nullptr;
  const size_t count = scratch_.leaves.size() - shared_leaves_;
  // Skips the 5 bytes begin_shared() set aside, so that only the container's own items are
  // interned.
  const size_t start = shared_signature_ + 5;
  const size_t size = scratch_.signature.size() - start;
  uint8_t* signature = scratch_.signature.mutable_data();
  const int32_t items = shareable_ && fits_ && count > 0 && count <= SharedValues::kMaxLeaves &&
                                size <= SharedValues::kMaxItems
                            ? shared_->structures().intern(signature + start, size)
                            : -1;
  // The items slide down over those 5 bytes, hence memmove for the overlap: a mark of 20 and 12
  // bytes of items move from 25 to 20, and the stack ends at 32. The leaves stay as they are and
  // still match.
  if (items < 0) {
    // Not kept: the container's items stand in the signature as decoded.
    std::memmove(signature + shared_signature_, signature + start, size);
    scratch_.signature.resize_down(shared_signature_ + size);
    return true;
  }
  napi_status status = napi_ok;
  napi_value array = make_leaf_array(env_, scratch_.leaves.data() + shared_leaves_, count, status);
  napi_ref ref = nullptr;
  if (status == napi_ok) status = napi_create_reference(env_, array, 1, &ref);
  if (!ok(status, "Failed to create array")) return false;
  // The entry is replaced only once the array and its reference exist, so a failed host call
  // leaves the cache's entry as it was.
  SharedValues::Entry& entry = shared_->shared().replace(env_, at);
  entry.leaves = ref;
  entry.count = static_cast<uint32_t>(count);
  entry.items = static_cast<uint32_t>(items);
  // Nesting is relative to where the container began: started at depth 2 and reaching 5, it is 3,
  // which take_shared() adds to the depth of the place it is met again.
  entry.nesting = shared_peak_ - shared_depth_;
  entry.charge = charge;
  // The container's items give way to the reference to them.
  scratch_.signature.resize_down(shared_signature_);
  uint8_t* item = scratch_.signature.extend(9);
  item[0] = kSignatureShared;
  std::memcpy(item + 1, &entry.count, sizeof(entry.count));
  std::memcpy(item + 5, &entry.items, sizeof(entry.items));
  scratch_.leaves.resize(shared_leaves_);
  scratch_.leaves.push_back(array);
  return true;
}

bool RecordBuilder::finish(ShapeCache& shapes, Value& out) {
  const uint8_t* signature = scratch_.signature.data() + signature_mark_;
  const size_t size = scratch_.signature.size() - signature_mark_;
  const napi_value* leaves = scratch_.leaves.data() + leaf_mark_;
  const size_t count = scratch_.leaves.size() - leaf_mark_;
  // A value that is one scalar has no container to build, and its leaf is already the result.
  if (signature[0] == kSignatureLeaf) {
    out = leaves[0];
    return true;
  }
  if (!fits_) return replay(shapes.structures(), out);
  StructureCache& structures = shapes.structures();
  StructureCache::Structure* structure = structures.find(signature, size);
  napi_status status = napi_ok;
  if (structure != nullptr) {
    napi_value constructor = structures.constructor(env_, *structure, count, status);
    if (constructor != nullptr) {
      napi_value undefined = nullptr;
      napi_get_undefined(env_, &undefined);
      // The constructor's last parameter, the pair's second element, is given even when
      // undefined: a call with every declared argument is the cheaper one for the host.
      DecodeEnv& context = decode_env();
      // A mark of 0 means the signature stack was empty when this builder was made, so a decode
      // nested in one that has already written items does not take the pair's second element.
      const bool pair = context.pair_second != nullptr && signature_mark_ == 0;
      scratch_.leaves.push_back(pair ? context.pair_second : undefined);
      // The push may have moved the vector's storage, so the pointer is taken again. `count` still
      // leaves the extra argument out, hence count + 1 in the call.
      leaves = scratch_.leaves.data() + leaf_mark_;
      // A failed call leaves the host's exception (the stack run out, the thread terminated)
      // pending, and the member ends with it.
      if (!ok(napi_call_function(env_, undefined, constructor, count + 1, leaves, &out),
              "Failed to create object")) {
        return false;
      }
      if (pair) {
        // Cleared only after the call succeeded; the other routes leave it set, which shows that
        // `out` is the bare value and not the pair.
        context.pair_second = nullptr;
        return true;
      }
      // A record decoded for a call that keeps records (and not a decode nested in it).
      RecordReplays* replays = context.replays;
      if (replays != nullptr && !object_leaf_ && signature_mark_ == 0) {
        replays->keep(constructor, leaves, count + 1);
      }
      return true;
    }
    // A null constructor means a host failure if `status` is set, and otherwise just that there is
    // none to use, so the record program is tried.
    if (status != napi_ok) return ok(status, "Failed to create object");
    if (structure->program == StructureCache::ProgramState::kUnfit)
      return replay(shapes.structures(), out);
  }
  const int32_t* words;
  size_t word_count;
  const uint32_t* placeholders;
  size_t placeholder_count;
  if (structure != nullptr && structure->program == StructureCache::ProgramState::kKept) {
    words = structures.program(*structure);
    word_count = structure->program_size;
    placeholders = structures.placeholders(*structure);
    placeholder_count = structure->placeholders;
  } else {
    // Containers come after their contents: for {a: [x, y]} the words are take, take, array shape,
    // 2, map shape, 1.
    ProgramOutcome written = write_program(env_, shapes, signature, size, scratch_.program,
                                           scratch_.placeholders, status);
    if (written == ProgramOutcome::kFailed) return ok(status, "Failed to create object");
    if (written == ProgramOutcome::kUnfit) {
      // Remembered so that later values of this structure skip the attempt. A host failure,
      // handled above, is not recorded, as it says nothing about the structure.
      if (structure != nullptr) structure->program = StructureCache::ProgramState::kUnfit;
      return replay(shapes.structures(), out);
    }
    words = scratch_.program.data();
    word_count = scratch_.program.size();
    placeholders = scratch_.placeholders.data();
    placeholder_count = scratch_.placeholders.size();
    if (structure != nullptr) {
      structures.keep_program(*structure, words, word_count, placeholders, placeholder_count);
    }
  }
  switch (run_program(env_, shapes, words, word_count, placeholders, placeholder_count, leaves,
                      count, out, status)) {
    case ProgramOutcome::kDone:
      return true;
    case ProgramOutcome::kFailed:
      return ok(status, "Failed to create object");
    // Reached when the environment has no program function. The structure's state is left alone
    // and nothing has been called yet, so replaying starts afresh.
    case ProgramOutcome::kUnfit:
      break;
  }
  return replay(shapes.structures(), out);
}

// Only reads the stacks, so it can follow any route that gave up before making a value. The host
// mark is taken before the builder exists, so that a failure midway drops whatever the builder had
// begun.
bool RecordBuilder::replay(const StructureCache& structures, Value& out) {
  const uint8_t* at = scratch_.signature.data() + signature_mark_;
  const napi_value* leaf = scratch_.leaves.data() + leaf_mark_;
  const size_t mark = HostBuilder::mark();
  HostBuilder builder(env_, key_names_);
  if (replay_value(env_, structures, builder, at, leaf, out)) return true;
  HostBuilder::abandon(mark);
  return false;
}

}  // namespace ipdex
