// Builds a whole value with one host call: of its structure's constructor (see
// structure_cache.h), or, where the structure has none, of the record program (see
// record_program.h). While the value is decoded, scalars and strings are made at once and kept
// in order as leaves, and maps and arrays only write their part of the signature; finish() then
// makes the call with the leaves. A value neither can build (a long key, a map of many keys, an
// array of many elements, deep nesting) is replayed from the signature through a HostBuilder,
// which builds the same objects map by map.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/host_builder.h"
#include "decode/shape_cache.h"
#include "decode/shared_values.h"
#include "decode/structure_cache.h"

namespace ipdex {

// A growable byte stack whose growth leaves the new bytes unset, for the signature.
class SignatureStack {
 public:
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  uint8_t* mutable_data() { return data_.get(); }
  void resize_down(size_t size) { size_ = size; }
  uint8_t* extend(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }

 private:
  void grow(size_t n);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Copies a key of at most 64 bytes with fixed-size moves, which the compiler inlines where a
// library call of variable length would cost more than the copy; no byte outside the source
// range is read.
inline void copy_short(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

class RecordBuilder : public ScalarBuilder {
 public:
  struct MapFrame {};
  struct ArrayFrame {};

  RecordBuilder(napi_env env, KeyNameCache& key_names, ShapeCache* shared = nullptr)
      : ScalarBuilder(env, key_names),
        scratch_(scratch()),
        signature_mark_(scratch_.signature.size()),
        leaf_mark_(scratch_.leaves.size()),
        shared_(shared) {}
  // The stacks are the thread's, shared with any decode this one is nested in.
  ~RecordBuilder() {
    scratch_.signature.resize_down(signature_mark_);
    scratch_.leaves.resize(leaf_mark_);
  }
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  bool string(const uint8_t* bytes, size_t length, Value& out) {
    return leaf(ScalarBuilder::string(bytes, length, out), out);
  }
  bool bytes(const uint8_t* bytes, size_t length, Value& out) {
    object_leaf_ = true;
    shareable_ = false;
    return leaf(ScalarBuilder::bytes(bytes, length, out), out);
  }
  bool f64(double v, Value& out) { return leaf(ScalarBuilder::f64(v, out), out); }
  bool f32(float v, Value& out) { return leaf(ScalarBuilder::f32(v, out), out); }
  bool u32(uint32_t v, Value& out) { return leaf(ScalarBuilder::u32(v, out), out); }
  bool i32(int32_t v, Value& out) { return leaf(ScalarBuilder::i32(v, out), out); }
  bool u64(uint64_t v, Value& out) { return leaf(ScalarBuilder::u64(v, out), out); }
  bool u128(uint64_t high, uint64_t low, Value& out) {
    return leaf(ScalarBuilder::u128(high, low, out), out);
  }
  bool boolean(bool v, Value& out) { return leaf(ScalarBuilder::boolean(v, out), out); }

  bool begin_map(uint32_t count, size_t, MapFrame&) {
    if (count > ShapeCache::kMaxKeys) fits_ = false;
    if (count == 0) shareable_ = false;
    container(kSignatureMap, count);
    return true;
  }
  bool map_entry(MapFrame&, const uint8_t* key, size_t key_length, Value) {
    if (key_length <= StructureCache::kMaxSignatureKey) {
      uint8_t* at = scratch_.signature.extend(2 + key_length);
      at[0] = kSignatureKey;
      at[1] = static_cast<uint8_t>(key_length);
      copy_short(at + 2, key, key_length);
    } else {
      fits_ = false;
      uint8_t* at = scratch_.signature.extend(1 + sizeof(key) + sizeof(uint32_t));
      const auto length = static_cast<uint32_t>(key_length);
      at[0] = kSignatureLongKey;
      std::memcpy(at + 1, &key, sizeof(key));
      std::memcpy(at + 1 + sizeof(key), &length, sizeof(length));
    }
    return true;
  }
  bool end_map(MapFrame&, Value& out) {
    --depth_;
    out = nullptr;
    return true;
  }
  bool begin_array(uint32_t count, size_t, ArrayFrame&) {
    if (count == 0) shareable_ = false;
    container(kSignatureArray, count);
    return true;
  }
  bool array_element(ArrayFrame&, uint32_t, Value) { return true; }
  bool end_array(ArrayFrame&, Value& out) {
    --depth_;
    out = nullptr;
    return true;
  }

  // Containers reached through pointers (see shared_values.h and the decoder's notes). One is
  // kept at a time: those inside it are decoded as part of it.
  bool find_shared(const uint8_t* at, format::SharedCharge& charge) {
    if (shared_ == nullptr || recording_ || !fits_) return false;
    const SharedValues::Entry* entry = shared_->shared().find(at);
    if (entry == nullptr) return false;
    charge = entry->charge;
    return true;
  }
  bool take_shared(const uint8_t* at, Value& out);
  bool begin_shared(const uint8_t*) {
    if (shared_ == nullptr || recording_ || !fits_) return false;
    recording_ = true;
    shareable_ = true;
    shared_signature_ = scratch_.signature.size();
    shared_leaves_ = scratch_.leaves.size();
    shared_depth_ = depth_;
    shared_peak_ = depth_;
    *scratch_.signature.extend(5) = kSignatureShared;
    return true;
  }
  bool end_shared(const uint8_t* at, const format::SharedCharge& charge, Value& out);

  // Builds the decoded value into `out`; false when a host call failed (its error is parked).
  bool finish(ShapeCache& shapes, Value& out);

 private:
  // The thread's stacks, reached through one thread-local lookup per decode.
  struct Scratch {
    SignatureStack signature;
    std::vector<napi_value> leaves;
    // A record program being written (see record_program.h).
    std::vector<int32_t> program;
    std::vector<uint32_t> placeholders;
  };
  static Scratch& scratch() {
    thread_local Scratch stacks;
    return stacks;
  }

  // `value` by reference: it is set by the call that makes the other argument.
  bool leaf(bool made, const Value& value) {
    if (!made) return false;
    scratch_.leaves.push_back(value);
    *scratch_.signature.extend(1) = kSignatureLeaf;
    return true;
  }
  void container(SignatureItem item, uint32_t count) {
    if (++depth_ > StructureCache::kMaxDepth) fits_ = false;
    if (depth_ > shared_peak_) shared_peak_ = depth_;
    uint8_t* at = scratch_.signature.extend(1 + sizeof(count));
    at[0] = item;
    std::memcpy(at + 1, &count, sizeof(count));
  }
  bool replay(const StructureCache& structures, Value& out);

  Scratch& scratch_;
  const size_t signature_mark_;
  const size_t leaf_mark_;
  // Whether the value may be built by one call: no long key, no map of too many keys, and not
  // nested too deeply.
  bool fits_ = true;
  uint32_t depth_ = 0;
  // A Buffer among the leaves: the value cannot be built again from them.
  bool object_leaf_ = false;

  // Where shared containers are kept (see shared_values.h); none: they are decoded each time.
  ShapeCache* shared_;
  // The shared container being decoded: where its items and leaves start, the depth it started
  // at and the deepest it went, and whether it can be kept.
  bool recording_ = false;
  bool shareable_ = false;
  size_t shared_signature_ = 0;
  size_t shared_leaves_ = 0;
  uint32_t shared_depth_ = 0;
  uint32_t shared_peak_ = 0;
};

}  // namespace ipdex
