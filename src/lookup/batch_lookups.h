// The tree walks of a whole batch of addresses, made before the first record is built: the
// walks run several at a time (their node reads overlap), and each record is fetched into the
// cache a few addresses before it is decoded. Errors are reported per address, in order, just
// as one lookup after another would report them.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "format/ip_address.h"
#include "format/open_database.h"
#include "format/tree_walk.h"
#include "napi/array_filler.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

class BatchLookups {
 public:
  BatchLookups(const format::OpenDatabase& database, const std::vector<format::IpAddress>& addresses)
      : database_(database), ends_(addresses.size()) {
    format::walk_addresses(database, addresses.data(), addresses.size(), ends_.data());
    for (size_t i = 0; i < kAhead && i < ends_.size(); ++i) {
      format::prefetch_record(database, ends_[i]);
    }
  }

  // The outcome for address `i`; call with i = 0, 1, 2... in order.
  Result outcome(size_t i, format::LookupOutcome& out) const {
    if (i + kAhead < ends_.size()) format::prefetch_record(database_, ends_[i + kAhead]);
    format::Status status = format::lookup_outcome(database_, ends_[i], out);
    if (!status.ok()) return from_reader_error(status, false);
    return Result();
  }

 private:
  static constexpr size_t kAhead = 4;

  const format::OpenDatabase& database_;
  std::vector<format::WalkEnd> ends_;
};

inline Result check_address_count(const std::vector<format::IpAddress>& addresses) {
  if (addresses.size() > std::numeric_limits<uint32_t>::max()) {
    return Result(napi_invalid_arg, "too many IP addresses");
  }
  return Result();
}

// One entry per address, in order, each made by `entry` from the address's lookup outcome.
template <class Entry>
Result fill_batch(napi_env env, const ReaderHandle& reader,
                  const std::vector<format::IpAddress>& addresses, Entry&& entry,
                  napi_value& result) {
  IPDEX_TRY(check_address_count(addresses));
  const uint32_t count = static_cast<uint32_t>(addresses.size());
  IPDEX_TRY(
      check(napi_create_array_with_length(env, count, &result), "Failed to create napi Array"));
  ArrayFiller filler(env, result);
  const BatchLookups lookups(*reader.database, addresses);
  for (uint32_t i = 0; i < count; ++i) {
    format::LookupOutcome outcome;
    IPDEX_TRY(lookups.outcome(i, outcome));
    napi_value value = nullptr;
    IPDEX_TRY(entry(outcome, value));
    IPDEX_TRY(filler.add(value));
  }
  return filler.flush();
}

}  // namespace ipdex
