/*
 * Builds a new plain object from the metadata of the reader's open database. The member takes a
 * shared hold on the reader, checks that it is open, then reads the parsed metadata and sets the
 * properties one after another. Two helpers make the nested values, an object for the descriptions
 * and an array for the languages. A failing step ends the call with its error, and the result is
 * assigned after the last property is in place, so a half-filled object is not handed out.
 */
#include "metadata/metadata_member.h"

#include <cstring>
#include <string>

#include "napi/plain_object.h"

namespace ipdex {
namespace {

// An empty description gives an empty object, since the object is made before the loop. After a
// failure out may hold a partly filled object, which run drops by returning the error.
Result make_description(napi_env env, const format::Metadata& metadata, napi_value& out) {
  IPDEX_TRY(check(napi_create_object(env, &out), "Failed to create napi Object"));
  for (const auto& [key, text] : metadata.description) {
    // Property names go to the host NUL-terminated, so a NUL inside a key cannot be passed on.
    const void* nul = std::memchr(key.data(), 0, key.size());
    // The error carries the zero-based byte offset of the first NUL: for a key of the bytes a,
    // NUL, b it is 1.
    if (nul != nullptr) {
      const auto position = static_cast<const char*>(nul) - key.data();
      return Result(napi_generic_failure,
                    "nul byte found in provided data at position: " + std::to_string(position));
    }
    napi_value value = nullptr;
    IPDEX_TRY(make_string(env, text, value));
    // Keys come from the file: defining them makes each one an own property of its own, where
    // a plain assignment would let "__proto__" or a setter up the prototype chain swallow it.
    const napi_property_descriptor property = {
        key.c_str(), nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
    IPDEX_TRY(check(napi_define_properties(env, out, 1, &property), ""));
  }
  return Result();
}

// The array gets its full length first, and an element's index is its position in the metadata, so
// the order is kept.
Result make_languages(napi_env env, const format::Metadata& metadata, napi_value& out) {
  IPDEX_TRY(check(napi_create_array_with_length(env, metadata.languages.size(), &out),
                  "Failed to create napi Array"));
  for (size_t i = 0; i < metadata.languages.size(); ++i) {
    napi_value value = nullptr;
    IPDEX_TRY(make_string(env, metadata.languages[i], value));
    if (napi_status status = napi_set_element(env, out, static_cast<uint32_t>(i), value);
        status != napi_ok) {
      return Result(status, "Failed to set element with index `" + std::to_string(i) + "`");
    }
  }
  return Result();
}

}  // namespace

Result MetadataMember::run(napi_env env, ReaderHandle& reader, napi_value, Args&,
                           napi_value& result) {
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  // This check must pass before reader.database is dereferenced on the next line.
  IPDEX_TRY(check_open(reader));
  const format::OpenDatabase& database = *reader.database;
  const format::Metadata& metadata = database.metadata();

  napi_value object = nullptr;
  IPDEX_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  IPDEX_TRY(
      set_uint32(env, object, "binaryFormatMajorVersion", metadata.binary_format_major_version));
  IPDEX_TRY(
      set_uint32(env, object, "binaryFormatMinorVersion", metadata.binary_format_minor_version));
  napi_value value = nullptr;
  // The epoch goes out as a double because it can exceed 32 bits. Doubles hold whole numbers
  // exactly up to 2 to the 53rd.
  IPDEX_TRY(check(napi_create_double(env, static_cast<double>(metadata.build_epoch), &value),
                  "Failed to create double"));
  IPDEX_TRY(set_property(env, object, "buildEpoch", value));
  IPDEX_TRY(make_string(env, metadata.database_type, value));
  IPDEX_TRY(set_property(env, object, "databaseType", value));
  IPDEX_TRY(make_description(env, metadata, value));
  IPDEX_TRY(set_property(env, object, "description", value));
  IPDEX_TRY(set_uint32(env, object, "ipVersion", metadata.ip_version));
  IPDEX_TRY(make_languages(env, metadata, value));
  IPDEX_TRY(set_property(env, object, "languages", value));
  IPDEX_TRY(set_uint32(env, object, "nodeCount", metadata.node_count));
  IPDEX_TRY(set_uint32(env, object, "recordSize", metadata.record_size));
  // A node is two records of record_size bits, so its bytes are record_size * 2 / 8: 24 gives 6,
  // 28 gives 7 and 32 gives 8.
  IPDEX_TRY(set_uint32(env, object, "nodeByteSize", metadata.record_size / 4));
  // Both factors become doubles before the multiplication, because the product can pass 32 bits: 8
  // bytes times 1,000,000,000 nodes is 8,000,000,000.
  IPDEX_TRY(check(napi_create_double(env,
                                     static_cast<double>(metadata.record_size / 4) *
                                         static_cast<double>(metadata.node_count),
                                     &value),
                  "Failed to create double"));
  IPDEX_TRY(set_property(env, object, "searchTreeSize", value));
  IPDEX_TRY(set_uint32(env, object, "treeDepth", metadata.ip_version == 4 ? 32 : 128));
  result = object;
  return Result();
}

}  // namespace ipdex
