// Constructor functions for whole records. A record's structure (the nesting of its maps and
// arrays, every key, and where its leaves go) is written as a signature while the record is
// decoded; one call of the structure's constructor, with the leaves as arguments, then builds
// the whole record, where building it map by map costs one host call per map. Bounded in
// structures, and in leaves and signature bytes per structure.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipdex {

// Signature items, in decode order: a leaf; a map (then its count as 4 native-order bytes, and
// per entry the value's items followed by its key); an array (then its count, and the elements'
// items); a key of at most kMaxSignatureKey bytes (a length byte, then the bytes); a longer key
// (its address and length as native-order bytes; only valid during its decode).
enum SignatureItem : uint8_t {
  kSignatureLeaf = 0,
  kSignatureMap = 1,
  kSignatureArray = 2,
  kSignatureKey = 3,
  kSignatureLongKey = 4,
};

class StructureCache {
 public:
  static constexpr uint32_t kMaxStructures = 256;
  static constexpr uint32_t kMaxLeaves = 256;
  static constexpr uint32_t kMaxSignatureBytes = 4096;
  static constexpr uint32_t kMaxSignatureKey = 64;
  // Records are shallow; a deep one would only strain the script parser with its literal.
  static constexpr uint32_t kMaxDepth = 32;

  StructureCache() = default;
  StructureCache(const StructureCache&) = delete;
  StructureCache& operator=(const StructureCache&) = delete;

  // The constructor for this signature (holding no long key), made on first use; null when the
  // record has to be built map by map (the cache full, the stack out for now, or code
  // generation from strings disallowed here, which disabled() tells afterwards), with `status`
  // the failed host call's when there was one: the decode then ends with it.
  napi_value find(napi_env env, const uint8_t* signature, size_t size, napi_status& status);

  bool disabled() const { return disabled_; }

  // Whether the next decode should collect its value for a structure. Collecting costs a
  // little more than building map by map when no structure applies, so while values mostly
  // have none (too many distinct ones for the bound, or values that cannot have one) decodes
  // skip it for a stretch, then try again.
  bool worth_collecting() {
    if (skip_left_ == 0) return true;
    --skip_left_;
    return false;
  }
  // Records whether a collected value was built by a structure.
  void note(bool built) {
    built_in_window_ += built ? 1 : 0;
    if (++window_ < kWindow) return;
    if (built_in_window_ * 3 < window_) skip_left_ = kSkip;
    window_ = 0;
    built_in_window_ = 0;
  }
  size_t size() const { return structures_.size(); }
  // Deletes the references to the functions; the environment must still be alive.
  void clear(napi_env env);

 private:
  struct Structure {
    uint64_t hash;
    uint32_t offset;  // into signatures_
    uint32_t size;
    napi_ref constructor;
  };

  static uint64_t hash_signature(const uint8_t* signature, size_t size);
  bool matches(const Structure& structure, const uint8_t* signature, size_t size) const;
  napi_value constructor_of(napi_env env, int32_t index, napi_status& status);
  napi_value make(napi_env env, const uint8_t* signature, size_t size, uint64_t hash, size_t slot,
                  napi_status& status);

  static constexpr uint32_t kWindow = 1024;
  static constexpr uint32_t kSkip = 32768;
  static constexpr size_t kSlots = kMaxStructures * 2;
  std::vector<int32_t> table_;  // slot -> index into structures_, -1 when empty
  std::vector<Structure> structures_;
  std::vector<uint8_t> signatures_;
  // The structure found last: records of one database mostly share a few structures, and a
  // comparison with it spares hashing the signature.
  int32_t last_ = -1;
  bool disabled_ = false;
  uint32_t window_ = 0;
  uint32_t built_in_window_ = 0;
  uint32_t skip_left_ = 0;
};

}  // namespace ipdex
