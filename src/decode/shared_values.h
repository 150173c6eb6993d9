// Containers records share, kept as built: writers store a value many records hold (a country,
// a continent, their names) once and reach it through pointers, so a reader sees the same few
// containers again and again. Each one is kept, at the address of its first entry, as the index
// of its structure's signature items (kept once in the structure cache, for all containers
// of the same structure) and a host array of its leaves: a record that reaches it
// again takes the array as one leaf, and the record's constructor or program reads the leaves
// from it, so the container is neither decoded nor are its strings made again. The arrays are
// the module's own and never reach a script; strings and numbers cannot be told from new ones.
// Containers holding bytes values (Buffers are objects, which must not be shared), empty
// containers or long keys are not kept. The table maps each address to one slot (a newer
// container takes the slot of an older one), and starts small: it doubles whenever a container
// would take an occupied slot, up to kSlots, so it holds as many containers as the full table
// would, and a reader or cursor that met few holds a small table.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/slot_index.h"
#include "format/decoder.h"

namespace ipdex {

class SharedValues {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kFirstSlots = 32;
  static constexpr uint32_t kMaxLeaves = 128;
  static constexpr uint32_t kMaxItems = 2048;  // signature bytes of one container

  struct Entry {
    const uint8_t* at = nullptr;
    napi_ref leaves = nullptr;
    uint32_t count = 0;
    uint32_t nesting = 0;  // container levels inside, the container's own included
    uint32_t items = 0;    // index of its signature items in the structure cache
    format::SharedCharge charge;
  };

  SharedValues() = default;
  SharedValues(const SharedValues&) = delete;
  SharedValues& operator=(const SharedValues&) = delete;

  const Entry* find(const uint8_t* at) const {
    if (slots_.empty()) return nullptr;
    const Entry& entry = slots_[index(at, shift_)];
    return entry.at == at && entry.leaves != nullptr ? &entry : nullptr;
  }
  // The slot for `at`, its earlier entry released.
  Entry& replace(napi_env env, const uint8_t* at);

  // Forgets every container (the database they were read from is no longer the reader's) and
  // frees the table.
  void clear(napi_env env);

 private:
  static size_t index(const uint8_t* at, unsigned shift) {
    return top_bits_slot(reinterpret_cast<uintptr_t>(at), shift);
  }

  std::vector<Entry> slots_;
  unsigned shift_ = 64;  // 64 - log2 of the table's size
};

}  // namespace ipdex
