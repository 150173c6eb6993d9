/*
 * Stores each distinct record signature once and finds it again by hash and full byte comparison,
 * counting sightings up to a threshold. A structure that reaches it has its signature replayed as
 * a literal program, from which a constructor is made and held by reference. Signatures, shared
 * pieces and record programs lie end to end in flat vectors and are named by offset or index,
 * since appending can move the storage. Pointers handed out therefore last only until the next
 * addition or clear().
 */
#include "decode/structure_cache.h"

#include <cstring>

#include "decode/host_builder.h"
#include "decode/literal_factory.h"

namespace ipdex {

uint64_t StructureCache::hash_signature(const uint8_t* signature, size_t size) {
  // A hit is confirmed by comparing the whole signature and the table is bounded, so a crafted
  // file can cost a few comparisons at worst: an unkeyed word-at-a-time hash is enough.
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ size;
  // Whole words first, then the 0 to 7 bytes left, padded with zeros: 20 bytes make two words and
  // a tail of 4. Mixing the size into the seed sets apart inputs that differ only in trailing zero
  // bytes.
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, signature + i, 8);
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, signature + i, size - i);
  hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ULL;
  return hash ^ (hash >> 29);
}

bool StructureCache::matches(const Structure& structure, const uint8_t* signature,
                             size_t size) const {
  return structure.signature_size == size &&
         std::memcmp(signatures_.data() + structure.signature_offset, signature, size) == 0;
}

StructureCache::Structure* StructureCache::find(const uint8_t* signature, size_t size) {
  if (size == 0 || size > kMaxSignatureBytes) return nullptr;
  Structure* found = nullptr;
  if (last_ >= 0 && matches(structures_[last_], signature, size)) {
    found = &structures_[last_];
  } else {
    const uint64_t hash = hash_signature(signature, size);
    const int32_t index = table_.find(hash, [&](int32_t i) {
      return structures_[i].hash == hash && matches(structures_[i], signature, size);
    });
    if (index >= 0) {
      found = &structures_[index];
    } else {
      if (structures_.size() >= kMaxStructures || signatures_.size() + size > kMaxStoredBytes) {
        return nullptr;
      }
      // The new entry's index is the current count, so this comes before the push_back. With 16
      // entries in 32 slots, the 17th doubles the table to 64 and places the first 16 again by
      // their stored hashes.
      table_.insert(structures_.size(), hash, [&](size_t i) { return structures_[i].hash; });
      structures_.push_back(Structure{hash, static_cast<uint32_t>(signatures_.size()),
                                      static_cast<uint32_t>(size), 0, 0, 0, 0,
                                      ProgramState::kUnknown, nullptr});
      signatures_.insert(signatures_.end(), signature, signature + size);
      found = &structures_.back();
    }
    last_ = static_cast<int32_t>(found - structures_.data());
  }
  // The count stops at kConstructorAfter and so cannot overflow. The first sighting counts too, so
  // the 64th find makes a structure eligible.
  if (found->hits < kConstructorAfter) ++found->hits;
  return found;
}

napi_value StructureCache::constructor(napi_env env, Structure& structure, size_t leaves,
                                       napi_status& status) {
  status = napi_ok;
  napi_value constructor = nullptr;
  // An existing constructor is returned before the limits below are looked at; they only govern
  // making new ones.
  if (structure.constructor != nullptr) {
    status = napi_get_reference_value(env, structure.constructor, &constructor);
    return status == napi_ok ? constructor : nullptr;
  }
  if (disabled_ || structure.hits < kConstructorAfter || leaves > kMaxLeaves ||
      constructors_ >= kMaxConstructors) {
    // Null with napi_ok: the record is built another way, and the decode goes on.
    return nullptr;
  }
  return make(env, structure, status);
}

void StructureCache::append_program(napi_env env, const uint8_t* items, size_t size,
                                    napi_value leaf, std::vector<napi_value>& program,
                                    napi_status& status) {
  for (size_t at = 0; at < size && status == napi_ok;) {
    const uint8_t item = items[at];
    napi_value value = leaf;
    if (item == kSignatureLeaf) {
      at += 1;
      program.push_back(value);
    } else if (item == kSignatureMap || item == kSignatureArray) {
      uint32_t count;
      // Counts sit at any byte offset in the signature, so they are copied out rather than read
      // through a cast pointer.
      std::memcpy(&count, items + at + 1, 4);
      at += 5;
      const uint32_t token = item == kSignatureMap ? program_map(count) : program_array(count);
      status = napi_create_uint32(env, token, &value);
      program.push_back(value);
    } else if (item == kSignatureShared) {
      uint32_t count;
      uint32_t index;
      std::memcpy(&count, items + at + 1, 4);
      std::memcpy(&index, items + at + 5, 4);
      at += 9;
      status = napi_create_uint32(env, program_shared(count), &value);
      program.push_back(value);
      size_t piece_size = 0;
      const uint8_t* piece = interned(index, piece_size);
      // The container's own items follow its token at once, in the same program. Nothing is
      // interned during the replay, so `piece` stays valid through the recursion.
      append_program(env, piece, piece_size, leaf, program, status);
    } else {
      // Whatever is left is taken as a short key, so a long key, laid out differently, must not
      // get here. A 3-byte key takes 5 bytes: item, length, then the text.
      const uint8_t length = items[at + 1];
      status = create_string(env, items + at + 2, length, &value);
      at += 2 + length;
      program.push_back(value);
    }
  }
}

napi_value StructureCache::make(napi_env env, Structure& structure, napi_status& status) {
  const uint8_t* signature = signatures_.data() + structure.signature_offset;
  const size_t size = structure.signature_size;
  // The literal program: its form, then at most one item per signature byte (shared
  // containers' items included).
  std::vector<napi_value> program;
  program.reserve(size + 1);
  napi_value leaf = nullptr;
  status = napi_create_uint32(env, kProgramLeaf, &leaf);
  if (status != napi_ok) return nullptr;
  // The program's first item names its form; because the two values are equal, the leaf's number
  // can serve for it.
  static_assert(kLiteralPositional == kProgramLeaf);
  program.push_back(leaf);
  append_program(env, signature, size, leaf, program, status);
  if (status != napi_ok) return nullptr;
  bool refused = false;
  napi_ref ref = make_literal_ref(env, program.data(), program.size(), refused, status);
  if (ref == nullptr) {
    // Only a refusal of code generation turns constructors off for good; after another failure a
    // later record may try again.
    disabled_ = refused;
    return nullptr;
  }
  napi_value constructor = nullptr;
  status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    // The structure does not own the reference yet, so clear() would never delete it.
    napi_delete_reference(env, ref);
    return nullptr;
  }
  structure.constructor = ref;
  ++constructors_;
  return constructor;
}

// Equal items get the same index, so signatures naming that index still compare equal byte for
// byte. Indexes hold until clear().
int32_t StructureCache::intern(const uint8_t* items, size_t size) {
  const uint64_t hash = hash_signature(items, size);
  const auto is_piece = [&](int32_t i) {
    const Piece& piece = pieces_[i];
    return piece.hash == hash && piece.size == size &&
           std::memcmp(pieces_bytes_.data() + piece.offset, items, size) == 0;
  };
  const int32_t found = piece_slots_.find(hash, is_piece);
  if (found >= 0) return found;
  if (pieces_.size() >= kMaxPieces || pieces_bytes_.size() + size > kMaxPieceBytes) return -1;
  piece_slots_.insert(pieces_.size(), hash, [&](size_t i) { return pieces_[i].hash; });
  pieces_.push_back(
      Piece{hash, static_cast<uint32_t>(pieces_bytes_.size()), static_cast<uint32_t>(size)});
  pieces_bytes_.insert(pieces_bytes_.end(), items, items + size);
  return static_cast<int32_t>(pieces_.size() - 1);
}

bool StructureCache::keep_program(Structure& structure, const int32_t* program, size_t size,
                                  const uint32_t* placeholders, size_t count) {
  // Checked before anything is written, so a false return leaves the structure as it was.
  if (words_.size() + size + count > kMaxStoredWords) return false;
  structure.program_offset = static_cast<uint32_t>(words_.size());
  structure.program_size = static_cast<uint32_t>(size);
  structure.placeholders = static_cast<uint32_t>(count);
  words_.insert(words_.end(), program, program + size);
  // Placeholders follow the program directly: 10 program words at offset 100 put them from 110 on,
  // where placeholders() looks. The cast keeps their bits, which are read back as unsigned.
  for (size_t i = 0; i < count; ++i) words_.push_back(static_cast<int32_t>(placeholders[i]));
  structure.program = ProgramState::kKept;
  return true;
}

// The references go first, as the structures hold the only handles to them. `disabled_` is kept,
// so a refusal outlasts the clearing.
void StructureCache::clear(napi_env env) {
  for (const Structure& structure : structures_) {
    if (structure.constructor != nullptr) napi_delete_reference(env, structure.constructor);
  }
  // Swapped out rather than cleared, which would keep their storage.
  std::vector<Structure>().swap(structures_);
  std::vector<uint8_t>().swap(signatures_);
  std::vector<int32_t>().swap(words_);
  table_.release();
  piece_slots_.release();
  std::vector<Piece>().swap(pieces_);
  std::vector<uint8_t>().swap(pieces_bytes_);
  // A stale index would make the next find() read past the emptied vector.
  last_ = -1;
  constructors_ = 0;
}

}  // namespace ipdex
