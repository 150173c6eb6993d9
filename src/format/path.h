// Paths of map keys and array indexes, and the walk that follows one over a record's bytes,
// skipping everything beside it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "format/decoder.h"
#include "format/status.h"

namespace ipdex::format {

enum class StepKind : uint8_t { kKey, kIndex, kIndexFromEnd };

struct PathStep {
  StepKind kind;
  // Index operand; for keys, where the key's bytes start in the path's key storage.
  uint64_t operand;
  uint32_t key_length;
};

// A validated path. Up to kInlineSteps steps and kInlineKeyBytes bytes of keys are held inline,
// so the common short path costs no heap allocation.
class ValidatedPath {
 public:
  static constexpr size_t kInlineSteps = 8;
  static constexpr size_t kInlineKeyBytes = 128;

  ValidatedPath() = default;
  ValidatedPath(ValidatedPath&& other) noexcept { *this = std::move(other); }
  ValidatedPath& operator=(ValidatedPath&& other) noexcept {
    if (this == &other) return *this;
    step_count_ = other.step_count_;
    key_bytes_ = other.key_bytes_;
    std::memcpy(inline_steps_, other.inline_steps_, sizeof(inline_steps_));
    std::memcpy(inline_keys_, other.inline_keys_, sizeof(inline_keys_));
    heap_steps_ = std::move(other.heap_steps_);
    heap_keys_ = std::move(other.heap_keys_);
    other.step_count_ = 0;
    other.key_bytes_ = 0;
    return *this;
  }
  ValidatedPath(const ValidatedPath&) = delete;
  ValidatedPath& operator=(const ValidatedPath&) = delete;

  size_t size() const { return step_count_; }
  bool empty() const { return step_count_ == 0; }
  const PathStep& step(size_t i) const {
    return step_count_ <= kInlineSteps ? inline_steps_[i] : heap_steps_[i];
  }
  const uint8_t* key(const PathStep& step) const { return keys() + step.operand; }

  void add_key(const uint8_t* bytes, size_t length) {
    const size_t offset = key_bytes_;
    if (heap_keys_.empty() && offset + length <= kInlineKeyBytes) {
      if (length > 0) std::memcpy(inline_keys_ + offset, bytes, length);
    } else {
      if (heap_keys_.empty()) heap_keys_.assign(inline_keys_, inline_keys_ + offset);
      heap_keys_.insert(heap_keys_.end(), bytes, bytes + length);
    }
    key_bytes_ += length;
    push(PathStep{StepKind::kKey, offset, static_cast<uint32_t>(length)});
  }

  // Adds an index step; false when the number is not a finite safe integer.
  bool add_index(double number) {
    if (!std::isfinite(number) || std::trunc(number) != number ||
        std::fabs(number) > 9007199254740991.0) {
      return false;
    }
    if (number >= 0) {  // -0 compares equal to 0 and lands here
      push(PathStep{StepKind::kIndex, static_cast<uint64_t>(number), 0});
    } else {
      push(PathStep{StepKind::kIndexFromEnd, static_cast<uint64_t>(-1.0 - number), 0});
    }
    return true;
  }

 private:
  const uint8_t* keys() const { return heap_keys_.empty() ? inline_keys_ : heap_keys_.data(); }

  void push(const PathStep& step) {
    if (step_count_ < kInlineSteps) {
      inline_steps_[step_count_] = step;
    } else {
      if (step_count_ == kInlineSteps) heap_steps_.assign(inline_steps_, inline_steps_ + kInlineSteps);
      heap_steps_.push_back(step);
    }
    ++step_count_;
  }

  size_t step_count_ = 0;
  size_t key_bytes_ = 0;
  PathStep inline_steps_[kInlineSteps] = {};
  uint8_t inline_keys_[kInlineKeyBytes] = {};
  std::vector<PathStep> heap_steps_;
  std::vector<uint8_t> heap_keys_;
};

// Walks `path` from the value at the decoder's position. On success `found` tells whether the
// path leads to a value; if so the decoder is positioned at it, with its limits counted so far.
// A step of the wrong kind for the data fails as a decoding error.
Status select_path(DataSectionDecoder& decoder, const ValidatedPath& path, bool& found);

}  // namespace ipdex::format
