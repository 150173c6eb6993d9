// Laying out a database: the search tree in depth-first order, the records in the order the tree
// reaches them with shared values stored once and reached through pointers, then the metadata.
#include <cstring>
#include <limits>

#include "writer/data_encoder.h"
#include "writer/database_writer.h"
#include "writer/record_bytes.h"
#include "writer/span_table.h"

namespace ipdex::writer {
namespace {

// Goes between the data section and the metadata map, directly before the map's control byte.
constexpr uint8_t kMetadataMarker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
// Zero bytes between tree and data. Data records count them in, so offset 0 is written as
// node_count + 16.
constexpr size_t kSeparatorSize = 16;
// Means "no number yet" for nodes and "no offset yet" for records, so no real offset may equal it;
// add() refuses a section that grows this far.
constexpr uint32_t kUnplaced = std::numeric_limits<uint32_t>::max();

// The data section, built record by record. Every string, bytes value, container and wide number
// is entered by its encoding; a later equal value becomes a pointer to the first when that is
// shorter. Targets are always values, never pointers.
class DataSection {
 public:
  std::vector<uint8_t> bytes;

  // Places one record and sets `offset` to where its value can be read. For a record equal to a
  // value already in the section, even one nested in another record, that is the earlier copy.
  Status add(const uint8_t* record, uint32_t& offset) {
    if (bytes.size() >= kUnplaced) return too_large();
    emit(record);
    // Pointers carry 32 bits; offsets past them cannot be reached.
    if (bytes.size() >= kUnplaced) return too_large();
    offset = static_cast<uint32_t>(shared_offset_);
    return Status();
  }

 private:
  static Status too_large() {
    return Status(format::ErrorKind::kInvalidInput, "the data section grows past 4 GiB");
  }

  // Writes one value, children by recursion, so a repeated child can shrink to a pointer inside a
  // parent that is new. Lookups use the source bytes, not the bytes written: two equal containers
  // match even if the first was written with pointers inside.
  void emit(const uint8_t* at) {
    const Item item = read_item(at);
    const uint8_t* end = skip_value(at);
    const auto size = static_cast<uint32_t>(end - at);
    const size_t start = bytes.size();
    // Small values cost no more than the pointer that would replace them.
    const bool shareable = size > 2;
    if (shareable) {
      if (const uint32_t* known = table_.find(at, size)) {
        // Pointers get longer as targets grow. A target of 600000 takes 4 bytes, so a 4-byte value
        // first seen there is written out again.
        if (pointer_length(*known) < size) {
          DataEncoder(bytes).pointer(*known);
          shared_offset_ = *known;
          return;
        }
      }
    }
    if (item.type == DataType::kMap || item.type == DataType::kArray) {
      // Copies only the container's header. Its size stays right whatever happens to the children,
      // since a pointer takes the place of exactly one value.
      bytes.insert(bytes.end(), at, item.content);
      const uint8_t* p = item.content;
      const uint32_t parts = item.type == DataType::kMap ? item.size * 2 : item.size;
      for (uint32_t i = 0; i < parts; ++i) {
        // Steps through the source by source lengths; what emit() appends for the same child may
        // be shorter.
        const uint8_t* next = skip_value(p);
        emit(p);
        p = next;
      }
    } else {
      bytes.insert(bytes.end(), at, end);
    }
    // A value that was written again is not entered again, so the table keeps its first and lowest
    // offset, the one with the shortest pointer.
    if (shareable && start < kUnplaced && table_.find(at, size) == nullptr) {
      table_.add(at, size, static_cast<uint32_t>(start));
    }
    // Must come after the children, because each nested emit() sets this too; the caller needs the
    // start of this value, not of its last child.
    shared_offset_ = start;
  }

  SpanTable table_;
  size_t shared_offset_ = 0;
};

// Writes the two records of one node, high byte first, at byte `at` of a buffer that is already
// large enough. Bits above record_size are dropped silently, so write() checks that the values fit
// before it calls this.
void write_record(std::vector<uint8_t>& out, size_t at, uint16_t record_size, uint32_t left,
                  uint32_t right) {
  uint8_t* p = out.data() + at;
  switch (record_size) {
    case 24:
      p[0] = static_cast<uint8_t>(left >> 16);
      p[1] = static_cast<uint8_t>(left >> 8);
      p[2] = static_cast<uint8_t>(left);
      p[3] = static_cast<uint8_t>(right >> 16);
      p[4] = static_cast<uint8_t>(right >> 8);
      p[5] = static_cast<uint8_t>(right);
      break;
    case 28:
      p[0] = static_cast<uint8_t>(left >> 16);
      p[1] = static_cast<uint8_t>(left >> 8);
      p[2] = static_cast<uint8_t>(left);
      // The middle byte holds the top four bits of both records, left in the upper half: left
      // 0x1234567 and right 0x89ABCDE give 0x18.
      p[3] = static_cast<uint8_t>(((left >> 24) << 4) | ((right >> 24) & 0x0F));
      p[4] = static_cast<uint8_t>(right >> 16);
      p[5] = static_cast<uint8_t>(right >> 8);
      p[6] = static_cast<uint8_t>(right);
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(left >> (24 - 8 * i));
        p[4 + i] = static_cast<uint8_t>(right >> (24 - 8 * i));
      }
      break;
  }
}

void encode_metadata(const MetadataOptions& metadata, uint16_t ip_version, uint32_t node_count,
                     uint16_t record_size, std::vector<uint8_t>& out) {
  DataEncoder encoder(out);
  // Must equal the number of key and value pairs written below; adding a key means raising it.
  encoder.map(9);
  encoder.string("binary_format_major_version");
  encoder.uint(DataType::kUint16, 2);
  encoder.string("binary_format_minor_version");
  encoder.uint(DataType::kUint16, metadata.binary_format_minor_version);
  encoder.string("build_epoch");
  encoder.uint(DataType::kUint64, metadata.build_epoch);
  encoder.string("database_type");
  encoder.string(metadata.database_type);
  encoder.string("description");
  encoder.map(static_cast<uint32_t>(metadata.description.size()));
  for (const auto& [language, text] : metadata.description) {
    encoder.string(language);
    encoder.string(text);
  }
  encoder.string("ip_version");
  encoder.uint(DataType::kUint16, ip_version);
  encoder.string("languages");
  encoder.array(static_cast<uint32_t>(metadata.languages.size()));
  for (const std::string& language : metadata.languages) encoder.string(language);
  encoder.string("node_count");
  encoder.uint(DataType::kUint32, node_count);
  encoder.string("record_size");
  encoder.uint(DataType::kUint16, record_size);
}

}  // namespace

Status DatabaseWriter::write(const MetadataOptions& metadata, std::vector<uint8_t>& out) const {
  if (metadata.record_size != 0 && metadata.record_size != 24 && metadata.record_size != 28 &&
      metadata.record_size != 32) {
    return Status(format::ErrorKind::kInvalidInput, "record size must be 24, 28 or 32");
  }
  NetworkTrie trie = trie_;
  if (options_.join_networks) trie.join_equal_siblings();
  if (options_.ip_version == 6 && options_.ipv4_aliases) {
    const uint8_t zero[16] = {};
    const uint32_t ipv4 = trie.entry_at(zero, 96);
    // An alias fills a block no network was inserted into (networks written there stay), over
    // what a wider network left there; a block that already answers as the IPv4 part (all of
    // it under one network, such as ::/0) stays as it is. `ipv4` may be a record: all of the
    // IPv4 space inserted as one network.
    auto alias = [&](const uint8_t* block, uint32_t prefix, bool wanted, bool taken) {
      if (!wanted || taken || ipv4 == NetworkTrie::kEmpty || trie.entry_at(block, prefix) == ipv4) return;
      trie.assign(block, prefix, ipv4);
    };
    alias(kMappedBlock, kMappedPrefix, options_.mapped_alias, mapped_taken_);
    alias(kSixToFourBlock, kSixToFourPrefix, options_.six_to_four_alias, six_to_four_taken_);
  }

  // Number the nodes depth-first, placing each record the first time the walk meets it.
  std::vector<uint32_t> number(trie.node_count() + 1024, kUnplaced);
  std::vector<uint32_t> order;
  std::vector<uint32_t> record_offset(records_.count(), kUnplaced);
  DataSection data;
  std::vector<uint32_t> pending{trie.root()};
  while (!pending.empty()) {
    const uint32_t node = pending.back();
    pending.pop_back();
    if (node >= number.size()) number.resize(node + 1024, kUnplaced);
    if (number[node] != kUnplaced) continue;
    number[node] = static_cast<uint32_t>(order.size());
    order.push_back(node);
    for (unsigned bit = 0; bit < 2; ++bit) {
      const uint32_t entry = trie.child(node, bit);
      if (entry == NetworkTrie::kEmpty) continue;
      if (!NetworkTrie::is_leaf(entry)) continue;
      const uint32_t id = NetworkTrie::record_id(entry);
      if (record_offset[id] == kUnplaced) IPDEX_TRY(data.add(records_.data(id), record_offset[id]));
    }
    const uint32_t right = trie.child(node, 1);
    const uint32_t left = trie.child(node, 0);
    if (!NetworkTrie::is_leaf(right)) pending.push_back(right);
    if (!NetworkTrie::is_leaf(left)) pending.push_back(left);
  }
  const auto node_count = static_cast<uint32_t>(order.size());
  const uint64_t largest = uint64_t{node_count} + kSeparatorSize + data.bytes.size();
  uint16_t record_size = metadata.record_size;
  if (record_size == 0) {
    record_size = largest <= (uint64_t{1} << 24) ? 24 : largest <= (uint64_t{1} << 28) ? 28 : 32;
  }
  if (largest > (uint64_t{1} << record_size)) {
    return Status(format::ErrorKind::kInvalidInput,
                  "the tree and data do not fit records of " + std::to_string(record_size) + " bits");
  }

  const size_t node_bytes = record_size / 4;
  const size_t tree_size = size_t{node_count} * node_bytes;
  out.clear();
  out.resize(tree_size + kSeparatorSize, 0);
  auto value_of = [&](uint32_t entry) -> uint32_t {
    if (entry == NetworkTrie::kEmpty) return node_count;
    if (NetworkTrie::is_leaf(entry)) {
      return node_count + static_cast<uint32_t>(kSeparatorSize) + record_offset[NetworkTrie::record_id(entry)];
    }
    return number[entry];
  };
  for (uint32_t i = 0; i < node_count; ++i) {
    const uint32_t node = order[i];
    write_record(out, size_t{i} * node_bytes, record_size, value_of(trie.child(node, 0)),
                 value_of(trie.child(node, 1)));
  }
  out.insert(out.end(), data.bytes.begin(), data.bytes.end());
  out.insert(out.end(), std::begin(kMetadataMarker), std::end(kMetadataMarker));
  encode_metadata(metadata, options_.ip_version, node_count, record_size, out);
  return Status();
}

}  // namespace ipdex::writer
