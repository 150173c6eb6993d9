// The script function that turns a literal program into a constructor function, shared by map
// shapes and record structures. A program is a sequence of host values: first the form of the
// constructor (kLiteralPositional: one parameter a leaf, and one more which, when given, makes
// the constructor return [value, that argument]; kLiteralIndexed: an array and the index of the
// first leaf in it), then one value in decode order: 0 for a leaf, 1 + 4n for a map of n
// entries, each entry its value's program followed by its key as a string, 2 + 4n for an array
// of n elements, each an element's program, and 3 + 4n for a value whose n leaves come in one
// leaf, an array of them, followed by the value's program.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "napi/module_error.h"

namespace ipdex {

inline constexpr uint32_t kLiteralPositional = 0;
inline constexpr uint32_t kLiteralIndexed = 1;
inline constexpr uint32_t kProgramLeaf = 0;
inline constexpr uint32_t program_map(uint32_t count) { return 1 + 4 * count; }
inline constexpr uint32_t program_array(uint32_t count) { return 2 + 4 * count; }
inline constexpr uint32_t program_shared(uint32_t count) { return 3 + 4 * count; }

enum class LiteralOutcome {
  kMade,     // `out` is the constructor
  kRefused,  // code generation from strings is disallowed here, for good
  kFailed,   // the host refused the call (an exception is pending, or no script runs any more)
};

struct ModuleData;

// Makes the environment's factory, once, at registration; without one (the script could not
// run), maps are built the plain way. Fails only with an exception pending.
Result make_literal_factory(napi_env env, ModuleData& data);

// Makes the constructor for `program`. On kFailed the host's exception stays pending: the decode
// has to end with it, not build the value another way.
LiteralOutcome make_literal(napi_env env, const napi_value* program, size_t length,
                            napi_value& out);

// As make_literal: the constructor, or null with `refused` set when code generation is
// disallowed for good and `status` the failed host call's otherwise.
napi_value make_constructor(napi_env env, const napi_value* program, size_t length,
                            bool& refused, napi_status& status);

// As make_literal, keeping the constructor by a reference (count 1) for a cache: null when none
// was made, with `refused` set when code generation is disallowed for good and `status` the
// failed host call's status otherwise.
napi_ref make_literal_ref(napi_env env, const napi_value* program, size_t length, bool& refused,
                          napi_status& status);

}  // namespace ipdex
