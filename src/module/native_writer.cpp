/*
 * Lets script build a database in memory and take it out as one Buffer. The constructor wraps a
 * `WriterHandle`; the inserts change the writer in that handle, and `toBuffer` serializes it. Each
 * member is a struct whose `convert` fills `Args` from script values, which `run` then uses, so
 * `convert` has to succeed first. The handle also records how many bytes the host was last told
 * about, and `account_memory` and the finalizer both depend on that number.
 */
#include "module/native_writer.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ipdex {

// The constructor wraps with this record and `define_writer_class` exports the class with it; the
// two must stay the same one.
const ClassInfo kWriterClass = {"NativeWriter",
                                {0xc4a91e3b7d5f2068ULL, 0x5be08d2f1a6c7394ULL},
                                2};
namespace {

// Tells the host how much native memory hangs on a small script object, so that its garbage
// collector can weigh it. Only the change is reported: with 1000 bytes accounted and 1500 held, it
// passes 500. `accounted` moves only when the host took the number, so after a failure the next
// call reports the whole difference again.
void account_memory(napi_env env, WriterHandle& handle) {
  const auto held = static_cast<int64_t>(handle.writer.held_bytes());
  int64_t total = 0;
  if (held != handle.accounted &&
      napi_adjust_external_memory(env, held - handle.accounted, &total) == napi_ok) {
    handle.accounted = held;
  }
}

// Takes back exactly what was accounted, not what the writer holds now, so the host's total
// returns to where it was before this writer. The handle is read here, so the delete comes last.
void finalize_writer(napi_env env, void* data, void*) {
  auto* handle = static_cast<WriterHandle*>(data);
  forget_wrapped(env, handle);
  int64_t total = 0;
  napi_adjust_external_memory(env, -handle->accounted, &total);
  delete handle;
}

// Network and address texts are short; longer text is refused by the parser anyway, and its first
// bytes are enough to name it.
struct ShortText {
  // The host writes at most 95 bytes and a terminating zero, and cuts longer text without an
  // error. `length` counts the bytes written without the zero, and `view()` relies on it.
  char text[96];
  size_t length = 0;
  std::string_view view() const { return std::string_view(text, length); }
};

Result to_short_text(napi_env env, napi_value value, ShortText& out) {
  napi_valuetype type = napi_undefined;
  IPDEX_TRY(check(napi_typeof(env, value, &type), "Failed to get the type of a value"));
  // Checked by hand so that the error can name the type that was received.
  if (type != napi_string) {
    return Result(napi_string_expected, std::string("Expected a string, received ") + type_name(type));
  }
  return check(napi_get_value_string_utf8(env, value, out.text, sizeof(out.text), &out.length),
               "Failed to read a string");
}

// A record's bytes, borrowed from the Buffer argument for the length of the call.
struct RecordBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

Result to_record_bytes(napi_env env, napi_value value, RecordBytes& out) {
  void* data = nullptr;
  IPDEX_TRY(check(napi_get_buffer_info(env, value, &data, &out.size),
                  "Failed to get Buffer pointer and length"));
  out.data = static_cast<const uint8_t*>(data);
  return Result();
}

// The last two arguments of both inserts: the record's bytes and the merge mode.
struct InsertedRecord {
  RecordBytes bytes;
  writer::MergeMode mode;

  Result convert(napi_env env, napi_value record, napi_value merge_mode) {
    IPDEX_TRY(to_record_bytes(env, record, bytes));
    uint32_t number = 0;
    IPDEX_TRY(to_uint32(env, merge_mode, number));
    // The range is checked before the cast, so `mode` holds only the values 0, 1 and 2.
    if (number > 2) return Result(napi_invalid_arg, "merge mode must be 0, 1 or 2");
    mode = static_cast<writer::MergeMode>(number);
    return Result();
  }
};

Result to_string_list(napi_env env, napi_value value, std::vector<std::string>& out) {
  uint32_t length = 0;
  IPDEX_TRY(check(napi_get_array_length(env, value, &length), "Failed to get Array length"));
  // Sized up front so that each string is converted straight into its place. An empty array gives
  // an empty list, and a failure partway leaves the remaining entries empty.
  out.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    IPDEX_TRY(check(napi_get_element(env, value, i, &element), "Failed to get an element"));
    IPDEX_TRY(to_string(env, element, out[i]));
  }
  return Result();
}

Result core_error(const format::Status& status) { return from_reader_error(status, false); }

// insert(network, record, mergeMode): the record (encoded, without pointers) into the block.
struct InsertMember {
  static constexpr size_t kArgs = 3;
  struct Args {
    ShortText network;
    InsertedRecord record;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args) {
    IPDEX_TRY(to_short_text(env, argv[0], args.network));
    return args.record.convert(env, argv[1], argv[2]);
  }
  static Result run(napi_env env, WriterHandle& handle, napi_value, Args& args, napi_value&) {
    format::Network network;
    format::Status status = handle.writer.parse_network(args.network.view(), network);
    // `status` carries the outcome of both steps: a network that does not parse skips the insert,
    // and its error is the one reported below.
    if (status.ok()) status = handle.writer.insert(network, args.record.bytes.data, args.record.bytes.size,
                                                    args.record.mode);
    if (!status.ok()) return core_error(status);
    // Calling the host on each insert would be costly, so the memory is accounted only when the
    // record count is a multiple of 1024, such as 1024 or 2048. The calls between add up, because
    // `account_memory` works from the difference to the last reported figure.
    if ((handle.writer.record_count() & 0x3FF) == 0) account_memory(env, handle);
    return Result();
  }
};

// insertRange(first, last, record, mergeMode): the record into every block of the range.
struct InsertRangeMember {
  static constexpr size_t kArgs = 4;
  struct Args {
    ShortText first;
    ShortText last;
    InsertedRecord record;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args) {
    IPDEX_TRY(to_short_text(env, argv[0], args.first));
    IPDEX_TRY(to_short_text(env, argv[1], args.last));
    return args.record.convert(env, argv[2], argv[3]);
  }
  static Result run(napi_env env, WriterHandle& handle, napi_value, Args& args, napi_value&) {
    std::vector<format::Network> blocks;
    format::Status status = handle.writer.range_networks(args.first.view(), args.last.view(), blocks);
    // The status is part of the loop condition, so the first block that fails ends the loop and
    // its error is reported. If the range itself is refused, the loop does not start.
    for (size_t i = 0; status.ok() && i < blocks.size(); ++i) {
      status = handle.writer.insert(blocks[i], args.record.bytes.data, args.record.bytes.size,
                                    args.record.mode);
    }
    if (!status.ok()) return core_error(status);
    // Done once after the whole range, whatever the record count, since a single call may insert
    // many blocks.
    account_memory(env, handle);
    return Result();
  }
};

// insertEmpty(network): the block holds no record, whatever lay there; the tree keeps it at its
// prefix length, as a database read back from an export that lists its empty networks had it.
struct InsertEmptyMember {
  static constexpr size_t kArgs = 1;
  struct Args {
    ShortText network;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args) {
    return to_short_text(env, argv[0], args.network);
  }
  // The host is not told of a change in memory here; the next `account_memory` call for this
  // handle includes it.
  static Result run(napi_env, WriterHandle& handle, napi_value, Args& args, napi_value&) {
    format::Network network;
    format::Status status = handle.writer.parse_network(args.network.view(), network);
    if (status.ok()) handle.writer.insert_empty(network);
    return status.ok() ? Result() : core_error(status);
  }
};

// The vector comes in as the hint. The second parameter is only the address of its bytes, which
// the vector owns and frees.
void free_bytes(napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }

// toBuffer(recordSize, databaseType, languages, description, buildEpoch, minorVersion?): the
// whole file. `description` alternates languages and texts; `recordSize` 0 picks the smallest
// that fits.
struct ToBufferMember {
  static constexpr size_t kArgs = 6;
  struct Args {
    writer::MetadataOptions metadata;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args) {
    uint32_t record_size = 0;
    IPDEX_TRY(to_uint32(env, argv[0], record_size));
    args.metadata.record_size = static_cast<uint16_t>(record_size);
    if (record_size > 32) return Result(napi_invalid_arg, "record size must be 24, 28 or 32");
    IPDEX_TRY(to_string(env, argv[1], args.metadata.database_type));
    IPDEX_TRY(to_string_list(env, argv[2], args.metadata.languages));
    std::vector<std::string> description;
    IPDEX_TRY(to_string_list(env, argv[3], description));
    // Takes the entries two at a time: four entries such as en, text, de, text give two pairs. The
    // test on `i + 1` keeps the second access in range, so a last entry without a partner is left
    // out.
    for (size_t i = 0; i + 1 < description.size(); i += 2) {
      args.metadata.description.emplace_back(std::move(description[i]), std::move(description[i + 1]));
    }
    double epoch = 0;
    IPDEX_TRY(check(napi_get_value_double(env, argv[4], &epoch), "Expected a number for the build epoch"));
    // The bound is 2^64, the first double that no longer fits uint64_t, and the negated form
    // refuses NaN as well. A fraction is cut off by the cast: 1.9 becomes 1.
    if (!(epoch >= 0 && epoch < 18446744073709551616.0)) {
      return Result(napi_invalid_arg, "build epoch must be a non-negative number of seconds");
    }
    args.metadata.build_epoch = static_cast<uint64_t>(epoch);
    bool absent = true;
    IPDEX_TRY(is_absent(env, argv[5], absent));
    // Without a minor version the field keeps the value that `MetadataOptions` starts with.
    if (absent) return Result();
    uint32_t minor = 0;
    IPDEX_TRY(to_uint32(env, argv[5], minor));
    if (minor > 0xFFFF) return Result(napi_invalid_arg, "minor version must be below 65536");
    args.metadata.binary_format_minor_version = static_cast<uint16_t>(minor);
    return Result();
  }
  static Result run(napi_env env, WriterHandle& handle, napi_value, Args& args, napi_value& result) {
    // On the heap because the Buffer may use this memory long after the call. The unique_ptr frees
    // it on the error paths and after the copy.
    auto bytes = std::make_unique<std::vector<uint8_t>>();
    format::Status status = handle.writer.write(args.metadata, *bytes);
    if (!status.ok()) return core_error(status);
    napi_status made = napi_create_external_buffer(env, bytes->size(), bytes->data(), free_bytes,
                                                   bytes.get(), &result);
    if (made == napi_ok) {
      // From here the Buffer owns the vector and `free_bytes` deletes it when the Buffer is
      // collected; keeping the unique_ptr as well would free it twice.
      bytes.release();
      return Result();
    }
    // Hosts that refuse memory they do not own get a copy.
    if (made != napi_no_external_buffers_allowed) return check(made, "Failed to create a Buffer");
    return check(napi_create_buffer_copy(env, bytes->size(), bytes->data(), nullptr, &result),
                 "Failed to create a Buffer");
  }
};

// Called with `new` from JavaScript: (ipVersion, ipv4Aliases, joinNetworks, mappedAlias?,
// sixToFourAlias?), the last two choosing the alias blocks (both when left out).
napi_value JS_NativeWriter(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  Result outcome = guard_exceptions([&]() -> Result {
    size_t argc = 5;
    // Arguments that script left out arrive as undefined, which is what the `is_absent` test on
    // the fourth relies on.
    napi_value argv[5];
    IPDEX_TRY(check(napi_get_cb_info(env, info, &argc, argv, &self, nullptr),
                    "Failed to initialize napi function call."));
    uint32_t ip_version = 0;
    IPDEX_TRY(to_uint32(env, argv[0], ip_version));
    if (ip_version != 4 && ip_version != 6) return Result(napi_invalid_arg, "ipVersion must be 4 or 6");
    writer::WriterOptions options;
    options.ip_version = static_cast<uint16_t>(ip_version);
    IPDEX_TRY(to_bool(env, argv[1], options.ipv4_aliases));
    IPDEX_TRY(to_optional_bool(env, argv[2], options.join_networks));
    bool absent = true;
    IPDEX_TRY(is_absent(env, argv[3], absent));
    // The fourth argument decides for both: without it neither is read and the two options keep
    // their defaults; with it the fifth is converted too.
    if (!absent) {
      IPDEX_TRY(to_bool(env, argv[3], options.mapped_alias));
      IPDEX_TRY(to_bool(env, argv[4], options.six_to_four_alias));
    }
    auto handle = std::make_unique<WriterHandle>(options);
    IPDEX_TRY(wrap_native(env, kWriterClass, self, handle.get(), finalize_writer));
    // The wrapped object now owns the handle and `finalize_writer` deletes it. Before this point a
    // failure leaves it with the unique_ptr, which frees it.
    handle.release();
    return Result();
  });
  if (!outcome.ok()) {
    throw_error(env, outcome.error());
    return nullptr;
  }
  return self;
}

template <class Member>
MemberRecord method(const char* name) {
  return {name, invoke_member<WriterHandle, Member>, nullptr};
}

}  // namespace

// Makes the listed members callable from script under these names, with `JS_NativeWriter` as the
// constructor. There are no getters, so the last field of each row is null.
Result define_writer_class(napi_env env, napi_value exports, ModuleData& data) {
  const MemberRecord members[] = {
      method<InsertMember>("insert"),
      method<InsertRangeMember>("insertRange"),
      method<ToBufferMember>("toBuffer"),
      method<InsertEmptyMember>("insertEmpty"),
  };
  return export_class(env, exports, data, kWriterClass, JS_NativeWriter, members);
}

}  // namespace ipdex
