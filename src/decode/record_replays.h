// Records decoded earlier in the same member call, kept so that the next network or address
// with the same record gets a new object without decoding it again: the record's structure
// constructor is called once more with the same leaves. The objects are as distinct as two
// decodes would make them; the leaves are strings, numbers, booleans and BigInts, which cannot
// be told apart from new ones (records holding bytes values, whose Buffers are objects, are
// not kept). Host values live only as long as the call's handle scope, so every call starts
// afresh; the table itself is kept by its owner (a reader or a cursor) between calls. It starts
// small and doubles whenever a record of the call would take the slot of another one of the
// same call, up to kSlots, so it keeps what the full table would.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/slot_index.h"

namespace ipdex {

class RecordReplays {
 public:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kFirstSlots = 16;
  // Leaves kept per call, all records together (128 KB of handles, which the owner keeps for
  // its next call); past that, new records are not kept.
  static constexpr size_t kMaxLeaves = 1u << 14;

  // Forgets what earlier calls kept.
  void start_call() {
    ++generation_;
    leaves_.clear();
    decoding_ = false;
  }

  // The record at `offset`, built anew from what this call kept; false when nothing was kept
  // for it (then it is decoded) or the constructor failed, with `status` set (then the member
  // ends with the host's exception).
  bool replay(napi_env env, uint64_t offset, napi_value& out, napi_status& status) const;

  // Brackets the decode of the record at `offset`; keep() inside them keeps what built it.
  void begin(uint64_t offset) {
    pending_ = offset;
    decoding_ = true;
  }
  void end() { decoding_ = false; }
  void keep(napi_value constructor, const napi_value* leaves, size_t count);

  // Frees the table and the kept leaves, for an owner that will decode no more.
  void release() {
    start_call();
    std::vector<Slot>().swap(slots_);
    shift_ = 64;
    std::vector<napi_value>().swap(leaves_);
  }

 private:
  struct Slot {
    uint64_t offset = 0;
    uint64_t generation = 0;  // the call that kept it
    napi_value constructor = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  static size_t index(uint64_t offset, unsigned shift) { return top_bits_slot(offset, shift); }

  std::vector<Slot> slots_;
  unsigned shift_ = 64;  // 64 - log2 of the table's size
  std::vector<napi_value> leaves_;
  uint64_t generation_ = 0;
  uint64_t pending_ = 0;
  bool decoding_ = false;
};

}  // namespace ipdex
