// The core's own rates on a database file: the tree walk, the lookup of an address text (parse
// and tree walk, nothing decoded), a full record decode into a plain C++ builder, and a
// one-field path selection. The addresses file lists one address a line.
//   ipdex_core_bench --db FILE --ips FILE [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "format/decoder.h"
#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/path.h"
#include "format/tree_walk.h"

namespace {

using namespace ipdex::format;

// Filled once by `main` before any benchmark runs and only read after that, so the timed loops
// share the database and the address lists without locking.
std::shared_ptr<const OpenDatabase> g_database;
std::vector<IpAddress> g_addresses;
// Parallel to `g_addresses`: entry i is the text that parsed into address i. `main` pushes to both
// together, so they have equal length and a non-empty check on one covers the other.
std::vector<std::string> g_texts;

// Touches every value the way a host builder would, without building anything.
struct CountingBuilder {
  using Value = uint64_t;
  struct MapFrame {
    uint64_t sum;
  };
  struct ArrayFrame {
    uint64_t sum;
  };
  bool string(const uint8_t* b, size_t n, Value& out) {
    // Reads just the first byte, and only when there is one, since an empty string may not be
    // dereferenced. "US" gives 2 + 85 = 87.
    out = n + (n ? b[0] : 0);
    return true;
  }
  bool bytes(const uint8_t*, size_t n, Value& out) {
    out = n;
    return true;
  }
  bool f64(double v, Value& out) {
    out = static_cast<uint64_t>(v);
    return true;
  }
  bool f32(float v, Value& out) {
    out = static_cast<uint64_t>(v);
    return true;
  }
  bool u32(uint32_t v, Value& out) {
    out = v;
    return true;
  }
  bool i32(int32_t v, Value& out) {
    out = static_cast<uint64_t>(v);
    return true;
  }
  bool u64(uint64_t v, Value& out) {
    out = v;
    return true;
  }
  bool u128(uint64_t h, uint64_t l, Value& out) {
    out = h ^ l;
    return true;
  }
  bool boolean(bool v, Value& out) {
    out = v;
    return true;
  }
  bool begin_map(uint32_t, size_t, MapFrame& f) {
    f.sum = 0;
    return true;
  }
  // Adds the key's length without reading its bytes. An entry "iso_code" holding "US" adds 8 + 87
  // = 95 to the sum.
  bool map_entry(MapFrame& f, const uint8_t*, size_t n, Value v) {
    f.sum += v + n;
    return true;
  }
  bool end_map(MapFrame& f, Value& out) {
    out = f.sum;
    return true;
  }
  bool begin_array(uint32_t, size_t, ArrayFrame& f) {
    f.sum = 0;
    return true;
  }
  bool array_element(ArrayFrame& f, uint32_t, Value v) {
    f.sum += v;
    return true;
  }
  bool end_array(ArrayFrame& f, Value& out) {
    out = f.sum;
    return true;
  }
};

void BM_TreeWalk(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    LookupOutcome outcome;
    // The modulo cycles through the list for as many iterations as the library asks for; it needs
    // a non-empty list, which `main` ensures.
    Status s = lookup_address(*g_database, g_addresses[i++ % g_addresses.size()], outcome);
    // Without these sinks the compiler could drop work whose result is unused.
    benchmark::DoNotOptimize(outcome.data_offset);
    benchmark::DoNotOptimize(s.ok());
  }
  // Lets the library report lookups per second beside the time per iteration.
  state.SetItemsProcessed(state.iterations());
}

// What `get` does before it decodes: the address text parsed, then the tree walked.
void BM_LookupText(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = g_texts[i++ % g_texts.size()];
    IpAddress address;
    LookupOutcome outcome;
    bool parsed = parse_ip_address(text.data(), text.size(), address);
    Status s = lookup_address(*g_database, address, outcome);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(outcome.data_offset);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullRecordDecode(benchmark::State& state) {
  size_t i = 0;
  // Holds no state of its own, as sums live in the frames, so one builder serves all iterations.
  CountingBuilder builder;
  for (auto _ : state) {
    LookupOutcome outcome;
    Status s = lookup_address(*g_database, g_addresses[i++ % g_addresses.size()], outcome);
    uint64_t value = 0;
    // An address without a record still counts as an iteration, so the reported rate depends on
    // how many listed addresses have data.
    if (s.ok() && outcome.has_data) {
      DataSectionDecoder decoder(g_database->data_section(), g_database->data_section_size(),
                                 outcome.data_offset);
      Status d = decoder.decode_value(builder, value);
      benchmark::DoNotOptimize(d.ok());
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PathSelection(benchmark::State& state) {
  // Built once, outside the timed loop, so only selection and decoding are measured. The lengths 7
  // and 8 leave out the terminating null.
  ValidatedPath path;
  path.add_key(reinterpret_cast<const uint8_t*>("country"), 7);
  path.add_key(reinterpret_cast<const uint8_t*>("iso_code"), 8);
  size_t i = 0;
  CountingBuilder builder;
  for (auto _ : state) {
    LookupOutcome outcome;
    Status s = lookup_address(*g_database, g_addresses[i++ % g_addresses.size()], outcome);
    uint64_t value = 0;
    if (s.ok() && outcome.has_data) {
      DataSectionDecoder decoder(g_database->data_section(), g_database->data_section_size(),
                                 outcome.data_offset);
      bool found = false;
      Status p = select_path(decoder, path, found);
      // Selection leaves the decoder at the value it found, so the same decoder carries on from
      // there. A record without the field leaves `value` at 0.
      if (p.ok() && found) p = decoder.decode_value(builder, value);
      benchmark::DoNotOptimize(p.ok());
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TreeWalk);
BENCHMARK(BM_LookupText);
BENCHMARK(BM_FullRecordDecode);
BENCHMARK(BM_PathSelection);

// Returns the value after the first `name` and removes both from `argv`, or returns an empty
// string when the flag is absent or comes last with no value.
std::string take_flag(int& argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      std::string value = argv[i + 1];
      // The bound lets j + 2 reach `argc`, so the closing null pointer moves too. With `argc` 5
      // and the flag at 1, slots 3, 4 and 5 move to 1, 2 and 3, and `argc` becomes 3.
      for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      return value;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Both flags are taken out before `benchmark::Initialize` parses what remains.
  const std::string db = take_flag(argc, argv, "--db");
  const std::string ips = take_flag(argc, argv, "--ips");
  if (db.empty() || ips.empty()) {
    std::fprintf(stderr, "usage: ipdex_core_bench --db FILE --ips FILE [benchmark flags]\n");
    return 2;
  }
  Status opened = OpenDatabase::open_file(db, OpenMode::kMapped, g_database);
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open %s: %s\n", db.c_str(), opened.message().c_str());
    return 1;
  }
  // A file that cannot be opened yields no lines and ends at the "no addresses" error below.
  std::ifstream in(ips);
  for (std::string line; std::getline(in, line);) {
    IpAddress address;
    // Blank or unparsable lines are skipped, so `BM_LookupText` times only texts that parse.
    if (!parse_ip_address(line.data(), line.size(), address)) continue;
    g_addresses.push_back(address);
    g_texts.push_back(line);
  }
  // An empty list would make the benchmarks' modulo divide by zero.
  if (g_addresses.empty()) {
    std::fprintf(stderr, "no addresses in %s\n", ips.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
