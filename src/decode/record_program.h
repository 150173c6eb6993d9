// Builds a whole record with one host call when its structure has no constructor of its own
// (see structure_cache.h): the record's program, written by the decoder into memory it shares
// with a script function made at registration, tells that function how to assemble the
// leaves (the call's arguments) with the map-shape and array constructors of the reader's
// shape cache. Where a record holds more structures than a cache could keep, this costs one
// host call per record rather than one per map.
//
// A program is a sequence of 32-bit words after a first word that gives its length: -1 takes
// the next leaf; -2 followed by a count n takes the next leaf, the array of a shared value's n
// leaves (see shared_values.h), which -3 then takes one by one, and passes the n - 1
// placeholders after it; an index into the shape table followed by a count n builds that shape
// from the last n values and puts it in their place (an empty map or array takes a placeholder
// leaf and is built from it, n = 1). At the end one value is left: the record.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/shape_cache.h"
#include "napi/module_error.h"

namespace ipdex {

struct ModuleData;

inline constexpr int32_t kProgramTakeLeaf = -1;
inline constexpr int32_t kProgramOpenShared = -2;
inline constexpr int32_t kProgramTakeShared = -3;
// Words a program may have, and leaves (placeholders included) a record built by program may
// have.
inline constexpr size_t kProgramWords = 16384;
inline constexpr size_t kProgramLeaves = 4096;

// Makes the environment's program function and the memory it reads, once, at registration.
// Fails only with an exception pending; where the script cannot run, records are built map by
// map.
Result make_record_program(napi_env env, ModuleData& data);

// An array of exactly these values, made without Array.prototype taking part; null with `status`
// set when the host call failed.
napi_value make_leaf_array(napi_env env, const napi_value* leaves, size_t count,
                           napi_status& status);

enum class ProgramOutcome {
  kDone,
  kUnfit,   // some map or array has no constructor: build the record the plain way
  kFailed,  // a host call failed with `status`; the decode ends with it
};

// Writes the program of the value whose signature (see structure_cache.h) is given into
// `words`, and into `placeholders` the index of each decoded leaf a placeholder goes before
// (one past the last for the end), making the shapes it names.
ProgramOutcome write_program(napi_env env, ShapeCache& shapes, const uint8_t* signature,
                             size_t size, std::vector<int32_t>& words,
                             std::vector<uint32_t>& placeholders, napi_status& status);

// Builds the value of a program from its decoded leaves with one host call.
ProgramOutcome run_program(napi_env env, ShapeCache& shapes, const int32_t* words, size_t size,
                           const uint32_t* placeholders, size_t placeholder_count,
                           const napi_value* leaves, size_t count, napi_value& out,
                           napi_status& status);

}  // namespace ipdex
