// The distinct records of a database being written, each stored once under a dense id. Records
// are found by their bytes, so inserting the same record twice yields the same id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "writer/span_table.h"

namespace ipdex::writer {

class RecordStore {
 public:
  // The id of the record, stored now if it is new. The bytes must already be checked.
  uint32_t intern(const uint8_t* data, size_t size);

  size_t count() const { return records_.size(); }
  const uint8_t* data(uint32_t id) const { return records_[id].data; }
  uint32_t size(uint32_t id) const { return records_[id].size; }
  // Bytes held, for the caller's memory accounting.
  size_t held_bytes() const { return held_; }

 private:
  struct Span {
    const uint8_t* data;
    uint32_t size;
  };
  static constexpr size_t kChunkSize = size_t{1} << 22;

  const uint8_t* copy(const uint8_t* data, size_t size);

  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  uint8_t* open_chunk_ = nullptr;
  size_t chunk_used_ = kChunkSize;
  size_t held_ = 0;
  std::vector<Span> records_;
  SpanTable index_;
};

}  // namespace ipdex::writer
