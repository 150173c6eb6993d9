#include "decode/literal_factory.h"

#include "lib/binding.h"

namespace ipdex {
namespace {

// Key bytes come from an untrusted file, so the generated source names each key only as a
// JSON string literal in computed-property form: no key can end the literal or inject code,
// and a key named "__proto__" stays an own property. JSON.stringify and Function are taken when
// the factory is made, and the program arrives as arguments rather than in an array (whose
// elements accessors on Array.prototype could intercept), so no script code runs while a
// constructor is made: later changes to globals cannot alter records, nor re-enter a decode in
// progress. Where code generation from strings is disallowed (a flag or the embedder) the
// factory returns null; a throw means that the stack or heap ran out or the thread is being
// terminated, and it stays pending for the member to end with. The factory
// is made when the module registers, before any code of the application's can have replaced
// the globals it takes; if that fails, this environment builds every map the plain way.
//
// A map is written `{...null, ["key"]: a0, ...}`: spreading null copies nothing, but the object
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
    let at = 0;
    let leaves = 0;
    const value = () => {
      const token = program[at++];
      if (token === 0) return 'a' + leaves++;
      const isMap = (token & 3) === 1;
      const count = token >>> 2;
      let text = '';
      for (let i = 0; i < count; i++) {
        const item = value();
        text += isMap ? ',[' + stringify(program[at++]) + ']:' + item : (i > 0 ? ',' : '') + item;
      }
      return isMap ? '{...null' + text + '}' : 'A(' + text + ')';
    };
    const body = value();
    let params = '';
    for (let i = 0; i < leaves; i++) params += (i > 0 ? ',a' : 'a') + i;
    try {
      return new Fn('A', 'return (' + params + ')=>(' + body + ');')(list);
    } catch (e) {
      if (e instanceof EvalErr) return null;
      throw e;
    }
  };
})(JSON.stringify, Function, EvalError))JS";

napi_value factory(napi_env env, const ModuleData& data) {
  napi_value made = nullptr;
  if (data.shape_factory == nullptr ||
      napi_get_reference_value(env, data.shape_factory, &made) != napi_ok) {
    return nullptr;
  }
  return made;
}

}  // namespace

Result make_literal_factory(napi_env env, ModuleData& data) {
  IPDEX_TRY(make_script_function(env, kFactorySource, data.shape_factory));
  data.shapes_unavailable = data.shape_factory == nullptr;
  return Result();
}

LiteralOutcome make_literal(napi_env env, const napi_value* program, size_t length,
                            napi_value& out) {
  ModuleData* data = module_data(env);
  if (data == nullptr || data->shapes_unavailable) return LiteralOutcome::kRefused;
  napi_value make = factory(env, *data);
  if (make == nullptr) return LiteralOutcome::kRefused;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_call_function(env, undefined, make, length, program, &out) != napi_ok) {
    return LiteralOutcome::kFailed;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, out, &type) != napi_ok) return LiteralOutcome::kFailed;
  if (type != napi_function) {
    data->shapes_unavailable = true;
    return LiteralOutcome::kRefused;
  }
  return LiteralOutcome::kMade;
}

napi_ref make_literal_ref(napi_env env, const napi_value* program, size_t length, bool& refused,
                          napi_status& status) {
  refused = false;
  status = napi_ok;
  napi_value constructor = nullptr;
  switch (make_literal(env, program, length, constructor)) {
    case LiteralOutcome::kMade:
      break;
    case LiteralOutcome::kRefused:
      refused = true;
      return nullptr;
    case LiteralOutcome::kFailed:
      status = napi_pending_exception;
      return nullptr;
  }
  napi_ref ref = nullptr;
  status = napi_create_reference(env, constructor, 1, &ref);
  return status == napi_ok ? ref : nullptr;
}

}  // namespace ipdex
