/*
 * Turns the summary that summarize_database computes for an open database into a plain JavaScript
 * object. InspectMember::convert reads two optional numbers, and run takes the shared guard,
 * checks that the reader is open, computes the whole summary and only then builds host values. The
 * make_ helpers each write one value to `out` and hand back a Result, so the first failure ends
 * the build. Property names fixed in the code go through set_property, while names read from the
 * database go through define. `result` is assigned last, so a failed call never hands out a
 * half-built object.
 */
#include "summary/summary_member.h"

#include <string>
#include <vector>

#include "format/database_summary.h"
#include "napi/binding.h"
#include "napi/plain_object.h"

namespace ipdex {
namespace {

Result make_object(napi_env env, napi_value& out) {
  return check(napi_create_object(env, &out), "Failed to create napi Object");
}

// Counts become ordinary numbers, exact up to 2^53; a larger one is rounded to the nearest double.
Result make_count(napi_env env, uint64_t count, napi_value& out) {
  return check(napi_create_double(env, static_cast<double>(count), &out), "Failed to create double");
}

// The words go least significant first, and sign 0 means not negative. A zero high word is left
// out: {low 256, high 0} is passed as one word and gives 256n, {low 0, high 1} as two and gives
// 2^64.
Result make_bigint(napi_env env, const format::Count128& count, napi_value& out) {
  const uint64_t words[2] = {count.low, count.high};
  return check(napi_create_bigint_words(env, 0, count.high == 0 ? 1 : 2, words, &out),
               "Failed to create BigInt");
}

Result set_count(napi_env env, napi_value object, const char* name, uint64_t count) {
  napi_value value = nullptr;
  IPDEX_TRY(make_count(env, count, value));
  return set_property(env, object, name, value);
}

// Keys come from the file: defining them makes each one an own property, where an assignment
// would let "__proto__" swallow it; a key given as a value may hold NUL bytes.
Result define(napi_env env, napi_value object, const std::string& key, napi_value value) {
  napi_value name = nullptr;
  IPDEX_TRY(make_string(env, key, name));
  // The first field, the C-string name, stays null so that `name` is used. napi_default_jsproperty
  // makes the property writable, enumerable and configurable, as an assignment would; with
  // napi_default it would be missing from Object.keys and JSON.stringify.
  const napi_property_descriptor property = {
      nullptr, name, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  return check(napi_define_properties(env, object, 1, &property), "Failed to define property");
}

// {length: count} of the lengths with networks.
Result make_counts(napi_env env, const uint64_t* counts, uint32_t longest, napi_value& out) {
  IPDEX_TRY(make_object(env, out));
  // `longest` is itself a valid index, so `counts` must hold longest + 1 elements: 33 for lengths
  // 0 to 32, 129 for 0 to 128. With no networks at all the object stays empty.
  for (uint32_t length = 0; length <= longest; ++length) {
    if (counts[length] == 0) continue;
    napi_value value = nullptr;
    IPDEX_TRY(make_count(env, counts[length], value));
    IPDEX_TRY(define(env, out, std::to_string(length), value));
  }
  return Result();
}

// {ipv4: {...}, ipv6: {...}}
Result make_prefix_lengths(napi_env env, const format::DatabaseSummary& summary, napi_value& out) {
  napi_value ipv4 = nullptr;
  napi_value ipv6 = nullptr;
  IPDEX_TRY(make_object(env, out));
  IPDEX_TRY(make_counts(env, summary.ipv4_prefix_lengths, 32, ipv4));
  IPDEX_TRY(set_property(env, out, "ipv4", ipv4));
  IPDEX_TRY(make_counts(env, summary.ipv6_prefix_lengths, 128, ipv6));
  return set_property(env, out, "ipv6", ipv6);
}

// `types` is a bit set in which bit n stands for data type n, and the names come out in ascending
// type number. For example, 20 (bits 2 and 4) gives the names of types 2 and 4. A set bit whose
// type has no name is skipped; `index` advances only on a stored name, so the array has no holes.
Result make_types(napi_env env, uint32_t types, napi_value& out) {
  IPDEX_TRY(check(napi_create_array(env, &out), "Failed to create napi Array"));
  uint32_t index = 0;
  for (uint32_t type = 0; type < 32; ++type) {
    const char* name = format::data_type_name(type);
    if ((types & (uint32_t{1} << type)) == 0 || name == nullptr) continue;
    napi_value text = nullptr;
    IPDEX_TRY(check(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &text),
                    "Failed to create string"));
    IPDEX_TRY(check(napi_set_element(env, out, index++, text), "Failed to set element"));
  }
  return Result();
}

// The result is flat: each path is one key of `out`, with its own {types, records} object, however
// deep the path leads.
Result make_schema(napi_env env, const format::DatabaseSummary& summary, napi_value& out) {
  IPDEX_TRY(make_object(env, out));
  for (const auto& [path, entry] : summary.schema) {
    napi_value item = nullptr;
    napi_value types = nullptr;
    IPDEX_TRY(make_object(env, item));
    IPDEX_TRY(make_types(env, entry.types, types));
    IPDEX_TRY(set_property(env, item, "types", types));
    IPDEX_TRY(set_count(env, item, "records", entry.records));
    IPDEX_TRY(define(env, out, path, item));
  }
  return Result();
}

Result make_null(napi_env env, napi_value& out) {
  return check(napi_get_null(env, &out), "Failed to create napi null value");
}

// Declared ahead because set_node and make_node call each other.
Result make_node(napi_env env, const std::vector<format::ModelNode>& nodes, uint32_t index,
                 napi_value& out);

Result set_node(napi_env env, napi_value object, const char* name,
                const std::vector<format::ModelNode>& nodes, uint32_t index) {
  napi_value value = nullptr;
  // The kNoNode test must come first, since make_node uses the index on `nodes` without a bounds
  // check.
  IPDEX_TRY(index == format::kNoNode ? make_null(env, value) : make_node(env, nodes, index, value));
  return set_property(env, object, name, value);
}

// {types, values, records, maps, holders, strings, keys: [[key, node], ...], element, other,
// incomplete}. Recursion is as deep as the records nest, which the decoder bounds.
Result make_node(napi_env env, const std::vector<format::ModelNode>& nodes, uint32_t index,
                 napi_value& out) {
  // Nodes refer to each other by index into the one flat vector, so `index` must be below
  // nodes.size().
  const format::ModelNode& node = nodes[index];
  napi_value value = nullptr;
  IPDEX_TRY(make_object(env, out));
  IPDEX_TRY(make_types(env, node.types, value));
  IPDEX_TRY(set_property(env, out, "types", value));
  IPDEX_TRY(set_count(env, out, "values", node.values));
  IPDEX_TRY(set_count(env, out, "records", node.records));
  IPDEX_TRY(set_count(env, out, "maps", node.maps));
  IPDEX_TRY(set_count(env, out, "holders", node.holders));
  // Null says that the strings were not kept; an empty array says that they were kept and there
  // are none.
  if (node.strings_kept) {
    IPDEX_TRY(check(napi_create_array_with_length(env, node.strings.size(), &value),
                    "Failed to create napi Array"));
    for (size_t i = 0; i < node.strings.size(); ++i) {
      napi_value text = nullptr;
      IPDEX_TRY(make_string(env, node.strings[i], text));
      IPDEX_TRY(check(napi_set_element(env, value, static_cast<uint32_t>(i), text),
                      "Failed to set element"));
    }
  } else {
    IPDEX_TRY(make_null(env, value));
  }
  IPDEX_TRY(set_property(env, out, "strings", value));
  IPDEX_TRY(check(napi_create_array_with_length(env, node.keys.size(), &value),
                  "Failed to create napi Array"));
  // Pairs keep the order of node.keys, which an object would not: it lists integer-like names such
  // as "10" first. The key text is stored in the child node, not in the parent. `item` can be
  // reused for the child because the key is already in the pair by then.
  for (size_t i = 0; i < node.keys.size(); ++i) {
    napi_value pair = nullptr;
    napi_value item = nullptr;
    IPDEX_TRY(check(napi_create_array_with_length(env, 2, &pair), "Failed to create napi Array"));
    IPDEX_TRY(make_string(env, nodes[node.keys[i]].key, item));
    IPDEX_TRY(check(napi_set_element(env, pair, 0, item), "Failed to set element"));
    IPDEX_TRY(make_node(env, nodes, node.keys[i], item));
    IPDEX_TRY(check(napi_set_element(env, pair, 1, item), "Failed to set element"));
    IPDEX_TRY(check(napi_set_element(env, value, static_cast<uint32_t>(i), pair),
                    "Failed to set element"));
  }
  IPDEX_TRY(set_property(env, out, "keys", value));
  IPDEX_TRY(set_node(env, out, "element", nodes, node.element));
  IPDEX_TRY(set_node(env, out, "other", nodes, node.other));
  IPDEX_TRY(check(napi_get_boolean(env, node.incomplete, &value), "Failed to get boolean"));
  return set_property(env, out, "incomplete", value);
}

}  // namespace

Result InspectMember::convert(napi_env env, napi_value* argv, Args& args) {
  // Converted in argument order, so when both are bad the failure of the first is the one
  // reported.
  IPDEX_TRY(to_optional_uint32(env, argv[0], args.string_values));
  return to_optional_uint32(env, argv[1], args.map_keys);
}

Result InspectMember::run(napi_env env, ReaderHandle& reader, napi_value, Args& args,
                          napi_value& result) {
  // Shared use admits other shared holders but fails while the reader is held exclusively. It is
  // taken before the open check, so a reader held exclusively reports being in use even if it is
  // also closed. The destructor releases it on every return below.
  GuardHold guard;
  IPDEX_TRY(guard.shared(reader));
  IPDEX_TRY(check_open(reader));
  format::SummaryOptions options;
  // Either argument alone turns the model on, and the other then keeps its SummaryOptions default.
  // What counts is that a value is present, so 0 turns it on too.
  options.model = args.string_values.has_value() || args.map_keys.has_value();
  options.string_values = args.string_values.value_or(options.string_values);
  options.map_keys = args.map_keys.value_or(options.map_keys);
  format::DatabaseSummary summary;
  format::Status summarized = format::summarize_database(reader.database, summary, options);
  if (!summarized.ok()) return from_reader_error(summarized, false);

  napi_value object = nullptr;
  napi_value value = nullptr;
  IPDEX_TRY(make_object(env, object));
  IPDEX_TRY(set_count(env, object, "networks", summary.networks));
  IPDEX_TRY(set_count(env, object, "records", summary.records));
  IPDEX_TRY(make_prefix_lengths(env, summary, value));
  IPDEX_TRY(set_property(env, object, "prefixLengths", value));
  IPDEX_TRY(make_schema(env, summary, value));
  IPDEX_TRY(set_property(env, object, "schema", value));
  IPDEX_TRY(check(napi_get_boolean(env, summary.schema_complete, &value), "Failed to get boolean"));
  IPDEX_TRY(set_property(env, object, "schemaComplete", value));

  napi_value sizes = nullptr;
  IPDEX_TRY(make_object(env, sizes));
  IPDEX_TRY(set_count(env, sizes, "searchTree", summary.search_tree_bytes));
  IPDEX_TRY(set_count(env, sizes, "dataSection", summary.data_section_bytes));
  IPDEX_TRY(set_count(env, sizes, "metadata", summary.metadata_bytes));
  IPDEX_TRY(set_property(env, object, "sizes", sizes));

  // Address counts are BigInts because they soon pass what a double holds exactly: a single IPv6
  // /64 has 2^64 addresses.
  napi_value coverage = nullptr;
  IPDEX_TRY(make_object(env, coverage));
  IPDEX_TRY(make_bigint(env, summary.ipv4_addresses, value));
  IPDEX_TRY(set_property(env, coverage, "ipv4", value));
  IPDEX_TRY(make_bigint(env, summary.ipv6_addresses, value));
  IPDEX_TRY(set_property(env, coverage, "ipv6", value));
  IPDEX_TRY(set_property(env, object, "coverage", coverage));
  // Without a model request the property is absent; with one it is null when the model has no
  // nodes, else the tree from node 0, its root. The empty test also keeps make_node from indexing
  // an empty vector.
  if (options.model) {
    IPDEX_TRY(summary.model.empty() ? make_null(env, value) : make_node(env, summary.model, 0, value));
    IPDEX_TRY(set_property(env, object, "model", value));
  }
  result = object;
  return Result();
}

}  // namespace ipdex
