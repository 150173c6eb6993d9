// Record structures: a record's structure (the nesting of its maps and arrays, every key, and
// where its leaves go) is written as a signature while the record is decoded. Each structure
// seen is kept with its record program (see record_program.h), so that later records of the
// same structure are built without looking up a shape per map; the structures seen most often
// get a constructor function of their own as well, whose one call with the leaves as arguments
// builds the whole record. Constructors are kept for the frequent ones only: a function called
// rarely runs unoptimized, slower than the shared program function, and costs memory for its
// code. Bounded in structures, constructors, and bytes per structure and in all.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/slot_index.h"

namespace ipdex {

// Signature items, in decode order: a leaf; a map (then its count as 4 native-order bytes, and
// per entry the value's items followed by its key); an array (then its count, and the elements'
// items); a key of at most kMaxSignatureKey bytes (a length byte, then the bytes); a longer key
// (its address and length as native-order bytes; only valid during its decode); a shared
// container (see shared_values.h: then the number of its leaves and the index of the
// container's items among the cache's shared items, 4 native-order bytes each), whose leaves
// all come in one leaf, an array of them.
enum SignatureItem : uint8_t {
  kSignatureLeaf = 0,
  kSignatureMap = 1,
  kSignatureArray = 2,
  kSignatureKey = 3,
  kSignatureLongKey = 4,
  kSignatureShared = 5,
};

class StructureCache {
 public:
  static constexpr uint32_t kMaxStructures = 8192;
  static constexpr uint32_t kMaxConstructors = 256;
  // Sightings of a structure before it gets a constructor.
  static constexpr uint32_t kConstructorAfter = 64;
  static constexpr uint32_t kMaxLeaves = 256;
  static constexpr uint32_t kMaxSignatureBytes = 4096;
  // Signature bytes and program words kept in all.
  static constexpr size_t kMaxStoredBytes = size_t{4} << 20;
  static constexpr size_t kMaxStoredWords = size_t{1} << 20;
  static constexpr uint32_t kMaxSignatureKey = 64;
  // Records are shallow; a deep one would only strain the script parser with its literal.
  static constexpr uint32_t kMaxDepth = 32;

  enum class ProgramState : uint8_t { kUnknown, kKept, kUnfit };

  struct Structure {
    uint64_t hash;
    uint32_t signature_offset;  // into signatures_
    uint32_t signature_size;
    uint32_t hits;
    uint32_t program_offset;  // into words_: the program, then the placeholder positions
    uint32_t program_size;
    uint32_t placeholders;
    ProgramState program;
    napi_ref constructor;  // null until the structure is frequent
  };

  StructureCache() = default;
  StructureCache(const StructureCache&) = delete;
  StructureCache& operator=(const StructureCache&) = delete;

  // The structure of this signature (holding no long key), added on first sight and counted;
  // null when the signature is too long or the cache full.
  Structure* find(const uint8_t* signature, size_t size);

  // The structure's constructor, made once it is frequent; null when it has none (yet, or the
  // record has too many leaves for one, or code generation from strings is disallowed here,
  // which disabled() tells afterwards), with `status` the failed host call's when there was
  // one: the decode then ends with it.
  napi_value constructor(napi_env env, Structure& structure, size_t leaves, napi_status& status);

  // Keeps the structure's program and the positions of its placeholder leaves; false when
  // there is no room left (the program is then written anew for each record).
  bool keep_program(Structure& structure, const int32_t* program, size_t size,
                    const uint32_t* placeholders, size_t count);
  const int32_t* program(const Structure& structure) const {
    return words_.data() + structure.program_offset;
  }
  const uint32_t* placeholders(const Structure& structure) const {
    return reinterpret_cast<const uint32_t*>(program(structure) + structure.program_size);
  }

  // Keeps the signature items of a shared container once, for signatures to name by index;
  // -1 when there is no room left.
  int32_t intern(const uint8_t* items, size_t size);
  const uint8_t* interned(uint32_t index, size_t& size) const {
    size = pieces_[index].size;
    return pieces_bytes_.data() + pieces_[index].offset;
  }

  bool disabled() const { return disabled_; }
  size_t size() const { return structures_.size(); }
  size_t constructors() const { return constructors_; }
  // Deletes the references to the functions and frees every table; the environment must still
  // be alive.
  void clear(napi_env env);

 private:
  struct Piece {
    uint64_t hash;
    uint32_t offset;  // into pieces_bytes_
    uint32_t size;
  };
  static constexpr uint32_t kMaxPieces = 4096;
  static constexpr size_t kMaxPieceBytes = size_t{1} << 20;

  static uint64_t hash_signature(const uint8_t* signature, size_t size);
  void append_program(napi_env env, const uint8_t* items, size_t size, napi_value leaf,
                      std::vector<napi_value>& program, napi_status& status);
  bool matches(const Structure& structure, const uint8_t* signature, size_t size) const;
  napi_value make(napi_env env, Structure& structure, napi_status& status);

  SlotIndex table_{size_t{kMaxStructures} * 2};  // slot -> index into structures_
  std::vector<Structure> structures_;
  std::vector<uint8_t> signatures_;
  std::vector<int32_t> words_;
  SlotIndex piece_slots_{size_t{kMaxPieces} * 2};  // slot -> index into pieces_
  std::vector<Piece> pieces_;
  std::vector<uint8_t> pieces_bytes_;
  // The structure found last: records of one database often share a structure with the one
  // before, and a comparison with it spares hashing the signature.
  int32_t last_ = -1;
  size_t constructors_ = 0;
  bool disabled_ = false;
};

}  // namespace ipdex
