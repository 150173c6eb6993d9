#include "decode/record_program.h"

#include <cstring>
#include <memory>
#include <vector>

#include "napi/binding.h"

namespace ipdex {
namespace {

// The leaves arrive as a rest parameter, a fresh array that is also the stack of values built so
// far: the stack never grows past the leaves it has taken (an empty map or array takes a
// placeholder leaf, and a shared value's array is followed by placeholders for all but one of
// the leaves it holds), so every store overwrites an own element of a young array, with no
// accessor a script may have defined on Array.prototype ever reached, and no write barrier
// taken into old space. The shapes are the module's own literals, so no script code runs while
// a record is built.
constexpr const char* kProgramSource = R"JS((function (buffer) {
  'use strict';
  const program = new Int32Array(buffer);
  const list = (...items) => items;
  function buildRecord(shapes, ...values) {
    const end = program[0];
    let leaf = 0;
    let top = 0;
    let shared = values;
    let fromShared = 0;
    for (let at = 1; at < end;) {
      const op = program[at++];
      if (op === -1) {
        values[top++] = values[leaf++];
      } else if (op === -3) {
        values[top++] = shared[fromShared++];
      } else if (op === -2) {
        shared = values[leaf];
        leaf += program[at++];
        fromShared = 0;
      } else {
        top -= program[at++];
        values[top] = shapes[op](values, top);
        top++;
      }
    }
    return values[0];
  }
  return [buildRecord, list];
}))JS";

struct Emitter {
  napi_env env;
  ShapeCache& shapes;
  std::vector<int32_t>& words;
  std::vector<uint32_t>& placeholders;
  uint32_t leaves = 0;  // decoded leaves taken so far
  bool inside_shared = false;
  napi_status status = napi_ok;

  bool put(int32_t word) {
    if (words.size() >= kProgramWords - 1) return false;
    words.push_back(word);
    return true;
  }
  bool room(size_t more) const { return leaves + placeholders.size() + more <= kProgramLeaves; }
  bool take_placeholder() {
    if (inside_shared || !room(1)) return false;
    placeholders.push_back(leaves);
    return put(kProgramTakeLeaf);
  }
  bool take_leaf() {
    if (inside_shared) return put(kProgramTakeShared);
    if (!room(1)) return false;
    ++leaves;
    return put(kProgramTakeLeaf);
  }
  // The array of a shared value's leaves, and room for them on the stack.
  bool open_shared(uint32_t count) {
    if (inside_shared || count == 0 || !room(count)) return false;
    ++leaves;
    for (uint32_t i = 1; i < count; ++i) placeholders.push_back(leaves);
    return put(kProgramOpenShared) && put(static_cast<int32_t>(count));
  }
};

uint32_t take_count(const uint8_t*& at) {
  uint32_t count;
  std::memcpy(&count, at, sizeof(count));
  at += sizeof(count);
  return count;
}

// Writes the program of the value whose signature starts at `at`, in post-order, moving `at`
// past it. The signature is one the decoder wrote whole, holding no long key, and nested at
// most StructureCache::kMaxDepth deep, so it is read unchecked and the recursion is bounded.
bool emit(Emitter& out, const uint8_t*& at) {
  const uint8_t item = *at++;
  if (item == kSignatureLeaf) return out.take_leaf();
  const uint32_t count = take_count(at);
  if (item == kSignatureShared) {
    const uint32_t index = take_count(at);
    size_t size = 0;
    const uint8_t* items = out.shapes.structures().interned(index, size);
    if (!out.open_shared(count)) return false;
    out.inside_shared = true;
    const bool fits = emit(out, items);
    out.inside_shared = false;
    return fits;
  }
  if (count == 0 && !out.take_placeholder()) return false;
  int32_t shape;
  if (item == kSignatureArray) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!emit(out, at)) return false;
    }
    shape = out.shapes.array_shape(out.env, count, out.status);
  } else {
    if (count > ShapeCache::kMaxKeys) return false;
    ShapeKey keys[ShapeCache::kMaxKeys];
    for (uint32_t i = 0; i < count; ++i) {
      if (!emit(out, at)) return false;
      keys[i] = ShapeKey{at + 2, at[1]};
      at += 2 + at[1];
    }
    shape = out.shapes.map_shape(out.env, keys, count, out.status);
  }
  return shape >= 0 && out.put(shape) && out.put(static_cast<int32_t>(count == 0 ? 1 : count));
}

std::vector<napi_value>& arguments() {
  thread_local std::vector<napi_value> args;
  return args;
}

// The environment's program function, the memory it reads the program from (null where the
// script could not run), and the function that makes arrays of shared values' leaves.
struct RecordProgramState final : EnvironmentState {
  napi_ref record_program = nullptr;
  napi_ref leaf_list = nullptr;
  int32_t* program = nullptr;
  void release(napi_env env) override {
    if (record_program != nullptr) napi_delete_reference(env, record_program);
    if (leaf_list != nullptr) napi_delete_reference(env, leaf_list);
    record_program = leaf_list = nullptr;
    program = nullptr;
  }
};

}  // namespace

Result make_record_program(napi_env env, ModuleData& data) {
  RecordProgramState& state =
      keep_environment_state(env, data, std::make_unique<RecordProgramState>());
  napi_ref function = nullptr;
  IPDEX_TRY(make_script_function(env, kProgramSource, function));
  if (function == nullptr) return Result();
  void* memory = nullptr;
  napi_value buffer = nullptr;
  napi_value make = nullptr;
  napi_value undefined = nullptr;
  napi_value built = nullptr;
  napi_status status =
      napi_create_arraybuffer(env, kProgramWords * sizeof(int32_t), &memory, &buffer);
  if (status == napi_ok) status = napi_get_reference_value(env, function, &make);
  if (status == napi_ok) status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, make, 1, &buffer, &built);
  napi_delete_reference(env, function);
  napi_value build = nullptr;
  napi_value list = nullptr;
  if (status == napi_ok) status = napi_get_element(env, built, 0, &build);
  if (status == napi_ok) status = napi_get_element(env, built, 1, &list);
  if (status == napi_ok) status = napi_create_reference(env, build, 1, &state.record_program);
  if (status == napi_ok) status = napi_create_reference(env, list, 1, &state.leaf_list);
  if (host_refused(status)) return Result(status, "");
  if (status != napi_ok) return Result();
  state.program = static_cast<int32_t*>(memory);
  return Result();
}

napi_value make_leaf_array(napi_env env, const napi_value* leaves, size_t count,
                           napi_status& status) {
  const RecordProgramState* state = environment_state<RecordProgramState>(env);
  napi_value list = state == nullptr ? nullptr : script_function(env, state->leaf_list);
  napi_value undefined = nullptr;
  napi_value array = nullptr;
  status = list == nullptr ? napi_generic_failure : napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, list, count, leaves, &array);
  return status == napi_ok ? array : nullptr;
}

ProgramOutcome write_program(napi_env env, ShapeCache& shapes, const uint8_t* signature,
                             size_t size, std::vector<int32_t>& words,
                             std::vector<uint32_t>& placeholders, napi_status& status) {
  words.clear();
  placeholders.clear();
  status = napi_ok;
  if (shapes.disabled()) return ProgramOutcome::kUnfit;
  Emitter emitter{env, shapes, words, placeholders};
  const uint8_t* at = signature;
  const bool fits = emit(emitter, at) && at == signature + size;
  status = emitter.status;
  if (status != napi_ok) return ProgramOutcome::kFailed;
  return fits ? ProgramOutcome::kDone : ProgramOutcome::kUnfit;
}

ProgramOutcome run_program(napi_env env, ShapeCache& shapes, const int32_t* words, size_t size,
                           const uint32_t* placeholders, size_t placeholder_count,
                           const napi_value* leaves, size_t count, napi_value& out,
                           napi_status& status) {
  status = napi_ok;
  const RecordProgramState* state = environment_state<RecordProgramState>(env);
  if (state == nullptr || state->program == nullptr) return ProgramOutcome::kUnfit;
  state->program[0] = static_cast<int32_t>(size + 1);
  std::memcpy(state->program + 1, words, size * sizeof(int32_t));
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  std::vector<napi_value>& args = arguments();
  const size_t mark = args.size();
  args.push_back(shapes.table(env, status));
  size_t next = 0;
  for (size_t i = 0; i < placeholder_count; ++i) {
    args.insert(args.end(), leaves + next, leaves + placeholders[i]);
    args.push_back(undefined);
    next = placeholders[i];
  }
  args.insert(args.end(), leaves + next, leaves + count);
  napi_value function = nullptr;
  if (status == napi_ok) status = napi_get_reference_value(env, state->record_program, &function);
  if (status == napi_ok) {
    status =
        napi_call_function(env, undefined, function, args.size() - mark, args.data() + mark, &out);
  }
  args.resize(mark);
  return status == napi_ok ? ProgramOutcome::kDone : ProgramOutcome::kFailed;
}

}  // namespace ipdex
