/*
 * Keeps one copy of each distinct record in heap chunks that stay put, so pointers to them remain
 * valid when the chunk list grows. intern looks the bytes up first and copies only on a miss.
 */
#include "writer/record_store.h"

#include <cstring>

namespace ipdex::writer {

const uint8_t* RecordStore::copy(const uint8_t* data, size_t size) {
  if (size > kChunkSize / 4) {
    // Large records get a chunk of their own, so the open chunk keeps its room.
    chunks_.emplace_back(new uint8_t[size]);
    held_ += size;
    uint8_t* own = chunks_.back().get();
    std::memcpy(own, data, size);
    return own;
  }
  // chunk_used_ starts at kChunkSize, so the first non-empty small record opens a chunk.
  if (kChunkSize - chunk_used_ < size) {
    chunks_.emplace_back(new uint8_t[kChunkSize]);
    held_ += kChunkSize;
    chunk_used_ = 0;
    open_chunk_ = chunks_.back().get();
  }
  uint8_t* at = open_chunk_ + chunk_used_;
  std::memcpy(at, data, size);
  chunk_used_ += size;
  return at;
}

uint32_t RecordStore::intern(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  if (const uint32_t* known = index_.find(data, length)) return *known;
  const uint8_t* kept = copy(data, size);
  const auto id = static_cast<uint32_t>(records_.size());
  records_.push_back(Span{kept, length});
  // The index keeps the pointer it is given, so it gets the stored copy, not the caller's buffer.
  index_.add(kept, length, id);
  return id;
}

}  // namespace ipdex::writer
