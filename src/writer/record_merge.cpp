/*
 * Merges two encoded records by copying byte ranges, so no value is decoded or re-encoded apart
 * from the header of each merged map. merge_records turns the mode into one call of merge_value,
 * which lists the entries of both maps, pairs equal keys, writes a new header and then appends
 * ranges from either side. In deep mode it calls itself for paired values. All calls share one
 * output vector, so pieces must be appended in their final order.
 */
#include "writer/record_merge.h"

#include <cstring>

#include "writer/data_encoder.h"
#include "writer/record_bytes.h"

namespace ipdex::writer {
namespace {

struct Entry {
  const uint8_t* key;       // the key's whole encoding
  const uint8_t* value;     // the value's whole encoding
  const uint8_t* end;
};

// The entries point into the record itself, so that record must stay in place while they are used.
// It can't live in the output vector, which may reallocate as it grows.
void entries_of(const uint8_t* map, std::vector<Entry>& out) {
  const Item item = read_item(map);
  const uint8_t* at = item.content;
  out.resize(item.size);
  for (uint32_t i = 0; i < item.size; ++i) {
    out[i].key = at;
    out[i].value = skip_value(at);
    out[i].end = at = skip_value(out[i].value);
  }
}

bool same_key(const Entry& a, const Entry& b) {
  // Lengths are compared first, so memcmp never reads past the shorter key.
  const size_t length = static_cast<size_t>(a.value - a.key);
  return length == static_cast<size_t>(b.value - b.key) && std::memcmp(a.key, b.key, length) == 0;
}

void append(const uint8_t* from, const uint8_t* to, std::vector<uint8_t>& out) {
  out.insert(out.end(), from, to);
}

void merge_value(const uint8_t* existing, const uint8_t* incoming, bool deep, std::vector<uint8_t>& out) {
  if (read_item(existing).type != DataType::kMap || read_item(incoming).type != DataType::kMap) {
    append(incoming, skip_value(incoming), out);
    return;
  }
  std::vector<Entry> old_entries;
  std::vector<Entry> new_entries;
  entries_of(existing, old_entries);
  entries_of(incoming, new_entries);
  // Each existing key takes the first incoming entry of the same key; the rest are appended.
  std::vector<size_t> match(old_entries.size(), new_entries.size());
  std::vector<bool> used(new_entries.size(), false);
  // The index new_entries.size() in match means no counterpart. Marking an entry used keeps a
  // repeated incoming key from being taken twice.
  for (size_t i = 0; i < old_entries.size(); ++i) {
    for (size_t j = 0; j < new_entries.size(); ++j) {
      if (!used[j] && same_key(old_entries[i], new_entries[j])) {
        match[i] = j;
        used[j] = true;
        break;
      }
    }
  }
  // The header comes before the entries, so the count must be known first. For {a, b} merged with
  // {b, c}, match is [2, 0], c stays unused, and the count is 2 + 1 = 3.
  uint32_t count = static_cast<uint32_t>(old_entries.size());
  for (bool taken : used) count += taken ? 0 : 1;
  DataEncoder(out).map(count);
  for (size_t i = 0; i < old_entries.size(); ++i) {
    const Entry& old = old_entries[i];
    append(old.key, old.value, out);
    if (match[i] == new_entries.size()) {
      append(old.value, old.end, out);
    } else if (deep) {
      // If either value is not a map, this call copies the incoming one whole.
      merge_value(old.value, new_entries[match[i]].value, true, out);
    } else {
      append(new_entries[match[i]].value, new_entries[match[i]].end, out);
    }
  }
  for (size_t j = 0; j < new_entries.size(); ++j) {
    if (!used[j]) append(new_entries[j].key, new_entries[j].end, out);
  }
}

}  // namespace

void merge_records(const uint8_t* existing, const uint8_t* incoming, MergeMode mode,
                   std::vector<uint8_t>& out) {
  if (mode == MergeMode::kReplace) {
    append(incoming, skip_value(incoming), out);
    return;
  }
  if (mode == MergeMode::kTopLevel) {
    // Top-level keys only: values are taken whole from one side.
    merge_value(existing, incoming, false, out);
    return;
  }
  merge_value(existing, incoming, true, out);
}

}  // namespace ipdex::writer
