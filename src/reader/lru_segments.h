// A two-segment LRU over 64-bit keys, free of Node-API so that it can be reasoned about (and
// tested) on its own. Entries live in one array and are linked by index: two intrusive recency
// lists (probationary, protected) and an index-chained hash table. The storage grows by doubling
// as entries arrive, never beyond the capacity, so a huge capacity costs nothing until it fills;
// which entry goes where does not depend on how much storage is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

namespace ipdex {

template <class Value>
class SegmentedLru {
  // Growth moves entries with memcpy.
  static_assert(std::is_trivially_copyable_v<Value>);

 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  enum Segment : uint8_t { kProbationary = 0, kProtected = 1 };

  // Storage the first insert allocates; enough that small caches never grow.
  static constexpr uint32_t kInitialSlots = 1024;

  // `protected_capacity` 0 gives a plain LRU of `capacity` entries.
  SegmentedLru(uint32_t capacity, uint32_t protected_capacity)
      : capacity_(capacity), list_capacity_{capacity - protected_capacity, protected_capacity} {}

  uint32_t capacity() const { return capacity_; }
  bool has_protected() const { return list_capacity_[kProtected] != 0; }
  uint64_t size() const { return uint64_t{lists_[kProbationary].size} + lists_[kProtected].size; }
  uint32_t segment_size(Segment segment) const { return lists_[segment].size; }
  uint32_t allocated() const { return allocated_; }

  // The entry holding `key`, or kNone.
  uint32_t find(uint64_t key) const {
    if (buckets_ == nullptr) return kNone;
    uint32_t index = buckets_[bucket_of(key)];
    while (index != kNone && entries_[index].key != key) index = entries_[index].chain;
    return index;
  }

  Segment segment_of(uint32_t index) const { return entries_[index].segment; }
  Value& value(uint32_t index) { return entries_[index].value; }

  // Moves the entry to the MRU end of its own segment.
  void touch(uint32_t index) {
    List& list = lists_[entries_[index].segment];
    if (list.head == index) return;
    unlink(index);
    push_front(entries_[index].segment, index);
  }

  // Moves a probationary entry to the protected MRU end; a full protected segment hands its LRU
  // entry back to the probationary MRU end.
  void promote(uint32_t index) {
    unlink(index);
    if (lists_[kProtected].size == list_capacity_[kProtected]) {
      const uint32_t demoted = lists_[kProtected].tail;
      unlink(demoted);
      push_front(kProbationary, demoted);
    }
    push_front(kProtected, index);
  }

  // Makes sure the next insert needs no allocation. False when memory cannot be had; nothing
  // changes then.
  bool reserve_slot() {
    if (lists_[kProbationary].size == list_capacity_[kProbationary]) return true;  // evicts
    if (free_ != kNone || used_ < allocated_) return true;
    return grow();
  }

  // Inserts at the probationary MRU end (after reserve_slot succeeded). When that segment was
  // full, its LRU entry leaves and its value is returned.
  std::optional<Value> insert(uint64_t key, const Value& value) {
    std::optional<Value> evicted;
    uint32_t index;
    if (lists_[kProbationary].size == list_capacity_[kProbationary]) {
      index = lists_[kProbationary].tail;
      evicted = entries_[index].value;
      unlink(index);
      unchain(index);
    } else if (free_ != kNone) {
      index = free_;
      free_ = entries_[index].next;
    } else {
      index = used_++;
    }
    Entry& entry = entries_[index];
    entry.key = key;
    entry.value = value;
    chain(index);
    push_front(kProbationary, index);
    return evicted;
  }

  // Takes out the probationary LRU entry, else the protected one; false when empty.
  bool pop_lru(Value& out) {
    const Segment segment = lists_[kProbationary].size != 0 ? kProbationary : kProtected;
    const uint32_t index = lists_[segment].tail;
    if (index == kNone) return false;
    out = entries_[index].value;
    unlink(index);
    unchain(index);
    entries_[index].next = free_;
    free_ = index;
    return true;
  }

  // Gives the storage back; only when empty.
  void release_storage() {
    if (size() != 0) return;
    entries_.reset();
    buckets_.reset();
    allocated_ = used_ = 0;
    bucket_shift_ = 64;
    free_ = kNone;
  }

 private:
  struct Entry {
    uint64_t key;
    Value value;
    uint32_t prev;   // towards MRU
    uint32_t next;   // towards LRU; also the free-list link
    uint32_t chain;  // next entry in the same hash bucket
    Segment segment;
  };

  struct List {
    uint32_t head = kNone;  // MRU
    uint32_t tail = kNone;  // LRU
    uint32_t size = 0;
  };

  // Fibonacci hashing: the top bits of the product spread consecutive offsets over all buckets.
  size_t bucket_of(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> bucket_shift_);
  }

  void unlink(uint32_t index) {
    Entry& entry = entries_[index];
    List& list = lists_[entry.segment];
    if (entry.prev != kNone)
      entries_[entry.prev].next = entry.next;
    else
      list.head = entry.next;
    if (entry.next != kNone)
      entries_[entry.next].prev = entry.prev;
    else
      list.tail = entry.prev;
    --list.size;
  }

  void push_front(Segment segment, uint32_t index) {
    Entry& entry = entries_[index];
    List& list = lists_[segment];
    entry.segment = segment;
    entry.prev = kNone;
    entry.next = list.head;
    if (list.head != kNone)
      entries_[list.head].prev = index;
    else
      list.tail = index;
    list.head = index;
    ++list.size;
  }

  void chain(uint32_t index) {
    uint32_t& bucket = buckets_[bucket_of(entries_[index].key)];
    entries_[index].chain = bucket;
    bucket = index;
  }

  void unchain(uint32_t index) {
    uint32_t* link = &buckets_[bucket_of(entries_[index].key)];
    while (*link != index) link = &entries_[*link].chain;
    *link = entries_[index].chain;
  }

  // Doubles the entry array (capped at the capacity) and, when the table would pass one entry
  // per bucket, doubles the buckets too and rehashes the live entries.
  bool grow() {
    if (allocated_ == capacity_) return false;  // cannot happen while reserve_slot is obeyed
    const uint64_t wanted = allocated_ == 0 ? kInitialSlots : uint64_t{allocated_} * 2;
    const uint32_t slots = static_cast<uint32_t>(wanted < capacity_ ? wanted : capacity_);
    std::unique_ptr<Entry[]> entries(new (std::nothrow) Entry[slots]);
    if (entries == nullptr) return false;
    unsigned bits = 3;
    while ((uint64_t{1} << bits) < slots) ++bits;
    if (64 - bits != bucket_shift_) {
      const size_t count = size_t{1} << bits;
      std::unique_ptr<uint32_t[]> buckets(new (std::nothrow) uint32_t[count]);
      if (buckets == nullptr) return false;
      std::memset(buckets.get(), 0xff, count * sizeof(uint32_t));  // every bucket kNone
      if (used_ != 0) std::memcpy(entries.get(), entries_.get(), used_ * sizeof(Entry));
      entries_ = std::move(entries);
      buckets_ = std::move(buckets);
      bucket_shift_ = 64 - bits;
      for (Segment segment : {kProbationary, kProtected}) {
        for (uint32_t i = lists_[segment].head; i != kNone; i = entries_[i].next) chain(i);
      }
    } else {
      if (used_ != 0) std::memcpy(entries.get(), entries_.get(), used_ * sizeof(Entry));
      entries_ = std::move(entries);
    }
    allocated_ = slots;
    return true;
  }

  uint32_t capacity_;
  uint32_t list_capacity_[2];
  List lists_[2];
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<uint32_t[]> buckets_;
  uint32_t allocated_ = 0;  // slots in entries_
  uint32_t used_ = 0;       // slots ever handed out; the rest are fresh
  uint32_t free_ = kNone;   // slots given back by pop_lru
  unsigned bucket_shift_ = 64;
};

}  // namespace ipdex
