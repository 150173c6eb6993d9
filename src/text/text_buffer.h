// A growable byte buffer for text that callers keep between calls, so that once it has grown to
// the largest text written nothing more is allocated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace ipdex::format {

class TextBuffer {
 public:
  size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  void clear() { size_ = 0; }
  void resize_down(size_t size) { size_ = size; }

  // Room for `n` more bytes at the end, counted as written; null when memory ran out.
  char* extend(size_t n) {
    if (capacity_ - size_ < n && !grow(n)) return nullptr;
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  bool append(const char* text, size_t n) {
    char* at = extend(n);
    if (at == nullptr) return false;
    if (n != 0) std::memcpy(at, text, n);
    return true;
  }
  bool push(char c) {
    if (size_ == capacity_ && !grow(1)) return false;
    data_[size_++] = c;
    return true;
  }
  char& back() { return data_[size_ - 1]; }

 private:
  bool grow(size_t n) {
    size_t capacity = capacity_ < 256 ? 256 : capacity_;
    while (capacity - size_ < n) {
      if (capacity > static_cast<size_t>(-1) / 2) return false;
      capacity *= 2;
    }
    std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
    if (data == nullptr) return false;
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
    return true;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace ipdex::format
