/*
 * Turns the pixel walk of one address block into a plain object of typed arrays for script.
 * `convert` reads the script arguments into `Args`; `run` then works in two stages. Under the
 * reader's shared guard it compares serials, parses the block, picks a classifier and lets
 * `walk_pixels` fill the grid. Once the guard is gone it builds the host objects from the grid and
 * the texts, which are local to the call, so the second stage no longer touches the database.
 */
#include "map/map_member.h"

#include <cstring>
#include <memory>
#include <vector>

#include "format/ip_address.h"
#include "format/pixel_walk.h"
#include "napi/plain_object.h"
#include "text/value_classes.h"

namespace ipdex {
namespace {

// A typed array of `count` elements of `size` bytes, a copy of `bytes`.
Result make_typed_array(napi_env env, napi_typedarray_type type, const void* bytes, size_t count,
                        size_t size, napi_value& out) {
  // `data` points into the memory of the new ArrayBuffer, so the copy lets the caller's vectors go
  // as soon as the call ends. Three float64 elements ask for 3 * 8 = 24 bytes, while the typed
  // array below is given the element count, 3.
  void* data = nullptr;
  napi_value buffer = nullptr;
  IPDEX_TRY(check(napi_create_arraybuffer(env, count * size, &data, &buffer),
                  "Failed to create ArrayBuffer"));
  // An empty vector may give a null `data()`, and memcpy must not be handed a null pointer even
  // for zero bytes.
  if (count != 0) std::memcpy(data, bytes, count * size);
  return check(napi_create_typedarray(env, type, count, buffer, 0, &out),
               "Failed to create typed array");
}

Result set_typed_array(napi_env env, napi_value object, const char* name,
                       napi_typedarray_type type, const void* bytes, size_t count, size_t size) {
  napi_value value = nullptr;
  IPDEX_TRY(make_typed_array(env, type, bytes, count, size, value));
  return set_property(env, object, name, value);
}

}  // namespace

Result MapPixelsMember::convert(napi_env env, napi_value* argv, Args& args) {
  IPDEX_TRY(to_optional_string(env, argv[0], args.cidr));
  IPDEX_TRY(to_uint32(env, argv[1], args.side));
  bool absent = true;
  // Read before the path although it comes after it in the argument list: the early return for an
  // absent path would otherwise skip it.
  IPDEX_TRY(to_optional_uint32(env, argv[3], args.unless_serial));
  IPDEX_TRY(is_absent(env, argv[2], absent));
  if (absent) return Result();
  // `emplace` makes the optional hold a value, and `run` takes that as the sign that a path was
  // given, even an empty one.
  return convert_path(env, argv[2], args.path.emplace());
}

Result MapPixelsMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                            napi_value& result) {
  if (args.path.has_value()) IPDEX_TRY(args.path->validate());
  format::PixelGrid grid;
  std::vector<std::string> texts;
  uint64_t serial = 0;
  {
    // Covers the reading of `reader.database` and the whole walk. The scope ends before host
    // objects are made, so what is needed later must already be in `grid`, `texts` and `serial`.
    GuardHold guard;
    IPDEX_TRY(guard.shared(reader));
    IPDEX_TRY(check_open(reader));
    const format::OpenDatabase& database = *reader.database;
    // As a 32-bit number: it would take 2^32 opens in one process to come round again.
    serial = database.serial();
    // Only the low 32 bits are compared, the same number that the result carries as `serial`. This
    // comes before the CIDR is parsed, so a matching serial answers null whatever the block text
    // says.
    if (args.unless_serial.has_value() && *args.unless_serial == static_cast<uint32_t>(serial)) {
      return check(napi_get_null(env, &result), "Failed to get null");
    }
    format::Network block;
    block.address.is_v6 = false;
    if (args.cidr.has_value() &&
        !format::parse_network(args.cidr->data(), args.cidr->size(), block)) {
      return Result(napi_invalid_arg, "Invalid network CIDR '" + *args.cidr + "'");
    }
    format::OneClass one;
    std::unique_ptr<format::ValueClasses> values;
    // Points at one of two locals, so both are declared outside the `if` and outlive the walk.
    // `values` in turn keeps a pointer into `args.path`, which must stay in place until the walk
    // is over.
    format::RecordClassifier* classifier = &one;
    if (args.path.has_value()) {
      values = std::make_unique<format::ValueClasses>(database, &args.path->path);
      classifier = values.get();
    }
    const format::Status walked =
        format::walk_pixels(database, block, args.side, classifier, grid);
    if (!walked.ok()) return from_reader_error(walked, false);
    if (values) texts = values->texts();
  }

  napi_value object = nullptr;
  IPDEX_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  IPDEX_TRY(set_uint32(env, object, "side", grid.side));
  IPDEX_TRY(set_uint32(env, object, "pixelBits", grid.pixel_bits));
  IPDEX_TRY(set_uint32(env, object, "serial", static_cast<uint32_t>(serial)));
  // The lengths of `coverage` and `prefix` are taken from `classes`, so the three vectors must be
  // equally long. `addresses` has a length of its own.
  const size_t pixels = grid.classes.size();
  IPDEX_TRY(set_typed_array(env, object, "classes", napi_uint32_array, grid.classes.data(), pixels,
                            sizeof(uint32_t)));
  IPDEX_TRY(set_typed_array(env, object, "coverage", napi_uint8_array, grid.coverage.data(),
                            pixels, 1));
  IPDEX_TRY(set_typed_array(env, object, "prefix", napi_uint8_array, grid.prefix.data(), pixels,
                            1));
  IPDEX_TRY(set_typed_array(env, object, "addresses", napi_float64_array,
                            grid.class_addresses.data(), grid.class_addresses.size(),
                            sizeof(double)));
  napi_value list = nullptr;
  if (args.path.has_value()) {
    IPDEX_TRY(check(napi_create_array_with_length(env, texts.size(), &list),
                    "Failed to create napi Array"));
    for (size_t i = 0; i < texts.size(); ++i) {
      napi_value text = nullptr;
      IPDEX_TRY(make_string(env, texts[i], text));
      IPDEX_TRY(check(napi_set_element(env, list, static_cast<uint32_t>(i), text),
                      "Failed to set element"));
    }
  } else {
    IPDEX_TRY(check(napi_get_null(env, &list), "Failed to get null"));
  }
  IPDEX_TRY(set_property(env, object, "values", list));
  // Set last, so a failure on the way leaves `result` as the caller passed it.
  result = object;
  return Result();
}

}  // namespace ipdex
