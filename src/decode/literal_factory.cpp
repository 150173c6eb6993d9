#include "decode/literal_factory.h"

#include <memory>

#include "napi/binding.h"

namespace ipdex {
namespace {

// Key bytes come from an untrusted file, so the generated source names each key only as a
// JSON string literal: no key can end the literal or inject code. A key named "__proto__" is
// written in computed-property form, which defines an own property where the plain form would
// set the prototype; every other key is a plain property name, which V8 defines through its
// inline caches where a computed one goes through the runtime on newer versions. JSON.stringify
// and Function are taken when the factory is made, and the program arrives as arguments rather
// than in an array (whose elements accessors on Array.prototype could intercept), so no script
// code runs while a constructor is made: later changes to globals cannot alter records, nor
// re-enter a decode in progress. Where code generation from strings is disallowed (a flag or the
// embedder) the factory returns null; a throw means that the stack or heap ran out or the thread
// is being terminated, and it stays pending for the member to end with. The factory is made when
// the module registers, before any code of the application's can have replaced the globals it
// takes; if that fails, this environment builds every map the plain way.
//
// The first argument chooses how the constructor takes its leaves: one parameter each, or (for
// the record program, see record_program.h) an array and the index of the first leaf in it. A
// constructor of the first form (a record structure's) takes one more parameter after its
// leaves: called with it, it returns the pair [record, argument] that getWithPrefixLength
// answers with, in the same call.
//
// A map is written `{...null, "key": a0, ...}`: spreading null copies nothing, but the object
// then starts from the plain empty object instead of a literal boilerplate. Such a literal has
// no allocation site, so V8 never decides to allocate its objects in the old generation, as it
// does for boilerplate literals once a batch of records happens to be alive at a scavenge;
// short-lived records then pile up there until a full collection (hundreds of MB in a walk).
// The objects also share hidden classes with every other object given the same keys in the
// same order. An array is the rest parameter of `list`: a real array of exactly its elements,
// with no allocation site either, made without the iteration protocol or Array.prototype.
constexpr const char* kFactorySource = R"JS((function (stringify, Fn, EvalErr) {
  'use strict';
  const list = (...items) => items;
  return function makeLiteral() {
    const program = arguments;
    const indexed = program[0] === 1;
    let at = 1;
    let leaves = 0;
    // Items and keys are kept in objects with no prototype, and searched and joined by hand,
    // so that nothing a script did to Array.prototype takes part.
    const repeated = (keys, count, key) => {
      let seen = 0;
      for (let i = 0; i < count; i++) seen += keys[i] === key ? 1 : 0;
      return seen > 1;
    };
    // Inside a shared value, leaves are read from the array that holds them.
    let shared = null;
    let sharedAt = 0;
    const leaf = () => {
      if (shared !== null) return shared + '[' + sharedAt++ + ']';
      return indexed ? 'v[o+' + leaves++ + ']' : 'a' + leaves++;
    };
    const value = () => {
      const token = program[at++];
      if (token === 0) return leaf();
      if ((token & 3) === 3) {
        const outer = shared;
        const outerAt = sharedAt;
        shared = leaf();
        sharedAt = 0;
        const built = value();
        shared = outer;
        sharedAt = outerAt;
        return built;
      }
      const isMap = (token & 3) === 1;
      const count = token >>> 2;
      const items = { __proto__: null };
      const keys = { __proto__: null };
      for (let i = 0; i < count; i++) {
        items[i] = value();
        if (isMap) keys[i] = program[at++];
      }
      let text = isMap ? '{...null' : 'A(';
      for (let i = 0; i < count; i++) {
        if (!isMap) {
          text += (i > 0 ? ',' : '') + items[i];
          continue;
        }
        // V8 drops all but the last of repeated plain names, which would move the key to its
        // last position; computed names are each defined, so the key keeps its first one.
        const key = keys[i];
        const computed = key === '__proto__' || repeated(keys, count, key);
        text += ',' + (computed ? '[' + stringify(key) + ']' : stringify(key)) + ':' + items[i];
      }
      return text + (isMap ? '}' : ')');
    };
    const body = value();
    let text = 'return (v,o)=>(' + body + ');';
    if (!indexed) {
      let params = '';
      for (let i = 0; i < leaves; i++) params += 'a' + i + ',';
      text = 'return (' + params + 'p)=>{const r=(' + body + ');return p===undefined?r:A(r,p);};';
    }
    try {
      return new Fn('A', text)(list);
    } catch (e) {
      if (e instanceof EvalErr) return null;
      throw e;
    }
  };
})(JSON.stringify, Function, EvalError))JS";

// The function that makes map-shape constructors, and whether this environment refuses code
// generation from strings (then maps are built the plain way).
struct LiteralFactoryState final : EnvironmentState {
  napi_ref shape_factory = nullptr;
  bool shapes_unavailable = false;
  void release(napi_env env) override {
    if (shape_factory != nullptr) napi_delete_reference(env, shape_factory);
    shape_factory = nullptr;
  }
};

}  // namespace

Result make_literal_factory(napi_env env, ModuleData& data) {
  LiteralFactoryState& state =
      keep_environment_state(env, data, std::make_unique<LiteralFactoryState>());
  IPDEX_TRY(make_script_function(env, kFactorySource, state.shape_factory));
  state.shapes_unavailable = state.shape_factory == nullptr;
  return Result();
}

LiteralOutcome make_literal(napi_env env, const napi_value* program, size_t length,
                            napi_value& out) {
  LiteralFactoryState* state = environment_state<LiteralFactoryState>(env);
  if (state == nullptr || state->shapes_unavailable) return LiteralOutcome::kRefused;
  napi_value make = script_function(env, state->shape_factory);
  if (make == nullptr) return LiteralOutcome::kRefused;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_call_function(env, undefined, make, length, program, &out) != napi_ok) {
    return LiteralOutcome::kFailed;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, out, &type) != napi_ok) return LiteralOutcome::kFailed;
  if (type != napi_function) {
    state->shapes_unavailable = true;
    return LiteralOutcome::kRefused;
  }
  return LiteralOutcome::kMade;
}

napi_value make_constructor(napi_env env, const napi_value* program, size_t length, bool& refused,
                            napi_status& status) {
  refused = false;
  status = napi_ok;
  napi_value constructor = nullptr;
  switch (make_literal(env, program, length, constructor)) {
    case LiteralOutcome::kMade:
      return constructor;
    case LiteralOutcome::kRefused:
      refused = true;
      return nullptr;
    case LiteralOutcome::kFailed:
      status = napi_pending_exception;
      return nullptr;
  }
  return nullptr;
}

napi_ref make_literal_ref(napi_env env, const napi_value* program, size_t length, bool& refused,
                          napi_status& status) {
  napi_value constructor = make_constructor(env, program, length, refused, status);
  if (constructor == nullptr) return nullptr;
  napi_ref ref = nullptr;
  status = napi_create_reference(env, constructor, 1, &ref);
  return status == napi_ok ? ref : nullptr;
}

}  // namespace ipdex
