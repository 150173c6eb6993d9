#include "format/prefix_table.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <new>

#include "format/open_database.h"

namespace ipdex::format {
namespace {

struct Pending {
  uint32_t value;
  uint32_t depth;
  uint32_t prefix;  // the bits fixed so far, in the top `depth` of the table's
};

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void AlignedFree::operator()(uint32_t* entries) const {
  ::operator delete(entries, std::align_val_t{alignment});
}

PrefixTable::PrefixTable(unsigned bits, bool packed) : bits_(bits) {
  if (packed) {
    // A table of a huge page or more is laid on huge pages where the system allows it: its
    // reads land anywhere in it, and with small pages most of them also miss the TLB.
    const size_t bytes = (size_t{1} << bits) * sizeof(uint32_t);
    const bool huge = bytes >= kHugePage;
    const size_t alignment = huge ? kHugePage : size_t{64};
    void* entries = ::operator new(bytes, std::align_val_t{alignment});
#if defined(MADV_HUGEPAGE)
    if (huge) madvise(entries, bytes, MADV_HUGEPAGE);
#endif
    packed_ = std::unique_ptr<uint32_t[], AlignedFree>(static_cast<uint32_t*>(entries),
                                                      AlignedFree{alignment});
  } else {
    entries_.reset(new PrefixEntry[size_t{1} << bits]);
  }
}

std::unique_ptr<PrefixTable> PrefixTable::build(const OpenDatabase& database, uint32_t start,
                                                unsigned bits, bool packed) {
  std::unique_ptr<PrefixTable> table(new PrefixTable(bits, packed));
  const uint32_t node_count = database.node_count();
  // Depth-first, at most one pending sibling a level: the stack never holds more than bits + 1.
  Pending stack[kWideBits + 1];
  size_t size = 0;
  stack[size++] = Pending{start, 0, 0};
  while (size > 0) {
    const Pending item = stack[--size];
    if (item.depth < bits && item.value < node_count) {
      const uint32_t bit = 1u << (bits - 1 - item.depth);
      stack[size++] =
          Pending{database.read_record(item.value, 1), item.depth + 1, item.prefix | bit};
      stack[size++] = Pending{database.read_record(item.value, 0), item.depth + 1, item.prefix};
      continue;
    }
    // A walk that stops above the last level covers every prefix that shares its bits.
    const uint32_t span = 1u << (bits - item.depth);
    for (uint32_t i = 0; i < span; ++i) table->set(item.prefix + i, item.value, item.depth);
  }
  return table;
}

}  // namespace ipdex::format
