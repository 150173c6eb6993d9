#include "format/open_database.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "format/metadata.h"

namespace ipdex::format {
namespace {

// The gzip failure travels as kIo because the module shows kIo messages without a prefix, which
// is exactly how this fixed text must reach the caller; it has no error number of its own.
Status gzip_error() {
  return Status(ErrorKind::kIo,
                "Looks like you are passing in a file in gzip format, please use mmdb database "
                "instead.");
}

bool is_gzip(const uint8_t* bytes, size_t size) {
  return size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); these
// overloads accept whichever the C library declares.
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

// "{description} (os error {number})", thread-safe because opening runs on worker threads too.
std::string os_error_text(int error) {
  char buffer[256];
  buffer[0] = '\0';
  std::string text = error_text(strerror_r(error, buffer, sizeof buffer), buffer);
  text += " (os error ";
  text += std::to_string(error);
  text += ')';
  return text;
}

// Closes the descriptor on every path out of the open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) {
      // Not retried on EINTR: on Linux the descriptor is released even then.
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// Reads up to `length` bytes, retrying interrupted calls; -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* into, size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, into, length);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

Status open_mapped(int fd, std::unique_ptr<DatabaseSource>& out) {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    return Status(ErrorKind::kMemoryMap, os_error_text(errno));
  }
  if (info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) > std::numeric_limits<size_t>::max()) {
    return Status(ErrorKind::kMemoryMap, os_error_text(EFBIG));
  }
  const size_t size = static_cast<size_t>(info.st_size);
  // mmap refuses a length of 0; an empty file still gets a map, whose logical length stays 0.
  const size_t map_length = std::max<size_t>(size, 1);
  void* map = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    return Status(ErrorKind::kMemoryMap, os_error_text(errno));
  }
  try {
    out = DatabaseSource::mapped(map, map_length, size);
  } catch (...) {
    ::munmap(map, map_length);
    throw;
  }
  if (is_gzip(out->data(), out->size())) {
    out.reset();
    return gzip_error();
  }
  return Status();
}

Status read_whole(int fd, std::vector<uint8_t>& bytes) {
  // The first two bytes alone, so that a gzip file is refused before the rest is read.
  uint8_t head[2];
  ssize_t got = read_some(fd, head, 2);
  if (got < 0) {
    return Status(ErrorKind::kIo, os_error_text(errno));
  }
  if (got == 1) {
    const ssize_t more = read_some(fd, head + 1, 1);
    if (more < 0) {
      return Status(ErrorKind::kIo, os_error_text(errno));
    }
    got += more;
  }
  if (got == 2 && is_gzip(head, 2)) {
    return gzip_error();
  }

  struct stat info;
  size_t expected = static_cast<size_t>(got);
  if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) <= bytes.max_size()) {
    expected = std::max(expected, static_cast<size_t>(info.st_size));
  }
  bytes.reserve(expected);
  bytes.assign(head, head + got);

  for (;;) {
    if (bytes.size() == bytes.capacity()) {
      // Full as sized by fstat: probe with a small read so that reaching the end does not force
      // a reallocation; only a file that grew meanwhile pays for one.
      uint8_t probe[4096];
      const ssize_t n = read_some(fd, probe, sizeof probe);
      if (n < 0) {
        return Status(ErrorKind::kIo, os_error_text(errno));
      }
      if (n == 0) {
        return Status();
      }
      bytes.insert(bytes.end(), probe, probe + n);
      continue;
    }
    const size_t used = bytes.size();
    bytes.resize(bytes.capacity());
    const ssize_t n = read_some(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      const int error = errno;
      bytes.resize(used);
      return Status(ErrorKind::kIo, os_error_text(error));
    }
    bytes.resize(used + static_cast<size_t>(n));
    if (n == 0) {
      return Status();
    }
  }
}

}  // namespace

DatabaseSource::~DatabaseSource() {
  if (map_ != nullptr) {
    ::munmap(map_, map_length_);
  }
}

std::unique_ptr<DatabaseSource> DatabaseSource::owned(std::vector<uint8_t> bytes) {
  std::unique_ptr<DatabaseSource> source(new DatabaseSource());
  source->owned_ = std::move(bytes);
  source->data_ = source->owned_.data();
  source->size_ = source->owned_.size();
  return source;
}

std::unique_ptr<DatabaseSource> DatabaseSource::mapped(void* map, size_t map_length, size_t size) {
  std::unique_ptr<DatabaseSource> source(new DatabaseSource());
  source->map_ = map;
  source->map_length_ = map_length;
  source->data_ = static_cast<const uint8_t*>(map);
  source->size_ = size;
  return source;
}

Status OpenDatabase::open_file(const std::string& path, OpenMode mode,
                               std::shared_ptr<const OpenDatabase>& out) {
  if (path.find('\0') != std::string::npos) {
    return Status(ErrorKind::kIo, "file name contained an unexpected NUL byte");
  }
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) {
    return Status(ErrorKind::kIo, os_error_text(errno));
  }
  FileDescriptor fd(raw_fd);

  if (mode == OpenMode::kMemory) {
    std::vector<uint8_t> bytes;
    IPDEX_TRY(read_whole(fd.get(), bytes));
    fd.close();
    return open_bytes(std::move(bytes), out);
  }

  std::shared_ptr<OpenDatabase> database(new OpenDatabase());
  IPDEX_TRY(open_mapped(fd.get(), database->source_));
  // On failure the database, and with it the map, goes when `database` does.
  IPDEX_TRY(database->prepare());
  out = std::move(database);
  return Status();
}

Status OpenDatabase::open_bytes(std::vector<uint8_t> bytes,
                                std::shared_ptr<const OpenDatabase>& out) {
  if (is_gzip(bytes.data(), bytes.size())) {
    return gzip_error();
  }
  std::shared_ptr<OpenDatabase> database(new OpenDatabase());
  database->source_ = DatabaseSource::owned(std::move(bytes));
  IPDEX_TRY(database->prepare());
  out = std::move(database);
  return Status();
}

Status OpenDatabase::prepare() {
  const uint8_t* data = bytes();
  const size_t length = size();

  size_t metadata_start;
  IPDEX_TRY(read_metadata(data, length, metadata_, metadata_start));
  IPDEX_TRY(check_metadata(metadata_));

  metadata_start_ = metadata_start;
  node_count_ = metadata_.node_count;
  record_size_ = metadata_.record_size;
  node_byte_size_ = record_size_ / 4u;
  // 64-bit: 2^32 - 1 nodes of 8 bytes would overflow 32 bits.
  search_tree_size_ = uint64_t{node_count_} * node_byte_size_;
  data_section_start_ = search_tree_size_ + 16;
  const uint64_t marker_offset = metadata_start - kMetadataMarkerSize;
  if (data_section_start_ > marker_offset) {
    return Status(ErrorKind::kInvalidDatabase,
                  "the search tree and data section separator reach past the metadata section");
  }
  data_section_size_ = marker_offset - data_section_start_;
  return Status();
}

OpenDatabase::Ipv4Start OpenDatabase::find_ipv4_start() const {
  uint32_t node = 0;
  uint32_t depth = 0;
  if (metadata_.ip_version == 6) {
    // IPv4 addresses sit under 96 zero bits (::a.b.c.d). The tree lies wholly before the
    // marker (checked at open), so every node below node_count can be read.
    while (depth < 96) {
      node = read_record(node, 0);
      ++depth;
      if (node >= node_count_) break;
    }
  }
  ipv4_start_.store(kIpv4StartKnown | (uint64_t{depth} << 32) | node, std::memory_order_release);
  return Ipv4Start{node, depth};
}

OpenDatabase::~OpenDatabase() {
  for (auto& table : prefix_tables_) delete table.load(std::memory_order_acquire);
}

const PrefixTable* OpenDatabase::count_walk(bool ipv4) const {
  // Exactly one walk sees the count reach the mark and builds; the others go on without.
  if (walks_[ipv4].fetch_add(1, std::memory_order_relaxed) != kWalksBeforePrefixTable) {
    return nullptr;
  }
  const uint32_t start = ipv4 ? ipv4_start_node() : 0;
  if (start >= node_count_) return nullptr;
  std::unique_ptr<PrefixTable> table;
  try {
    // Every value a record can hold: a node, or a data pointer past the separator.
    const bool packed = uint64_t{node_count_} + 16 + data_section_size() <
                        (uint64_t{1} << PrefixTable::kPackedValueBits);
    const bool wide = ipv4 && packed && node_count_ >= kWidePrefixTableMinNodes;
    table = PrefixTable::build(*this, start, wide ? PrefixTable::kWideBits : PrefixTable::kBits,
                               packed);
  } catch (const std::bad_alloc&) {
    return nullptr;  // walks simply go on without one
  }
  const PrefixTable* built = table.release();
  prefix_tables_[ipv4].store(built, std::memory_order_release);
  return built;
}

}  // namespace ipdex::format
