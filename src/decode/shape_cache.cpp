#include "decode/shape_cache.h"

#include <cstring>

#include "decode/host_builder.h"
#include "lib/binding.h"

namespace ipdex {
namespace {

// Key bytes come from an untrusted file, so the generated source names each key only as a
// JSON string literal in computed-property form: no key can end the literal or inject code,
// and a key named "__proto__" stays an own property. JSON.stringify and Function are taken when
// the factory is made, and the names arrive as arguments rather than in an array (whose
// elements accessors on Array.prototype could intercept), so no script code runs while a shape
// is made: later changes to globals cannot alter records, nor re-enter a decode in progress.
// Where code generation from strings is disallowed (a flag or the embedder) a shape comes back
// as null; a throw means only that the stack or heap ran out for now.
constexpr const char* kFactorySource = R"JS((function (stringify, Fn, EvalErr) {
  'use strict';
  return function makeShape() {
    let params = '';
    let body = '';
    for (let i = 0; i < arguments.length; i++) {
      if (i > 0) { params += ','; body += ','; }
      params += 'a' + i;
      body += '[' + stringify(arguments[i]) + ']:a' + i;
    }
    try {
      return new Fn(params, 'return {' + body + '};');
    } catch (e) {
      if (e instanceof EvalErr) return null;
      throw e;
    }
  };
})(JSON.stringify, Function, EvalError))JS";

void clear_exception(napi_env env) {
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
}

// The factory is made once per environment and kept in the module's instance data. Failing to
// make it (the stack running out, say) leaves the next map to try again.
napi_value shape_factory(napi_env env) {
  ModuleData* data = module_data(env);
  if (data == nullptr || data->shapes_unavailable) return nullptr;
  napi_value factory = nullptr;
  if (data->shape_factory != nullptr &&
      napi_get_reference_value(env, data->shape_factory, &factory) == napi_ok &&
      factory != nullptr) {
    return factory;
  }
  napi_value source = nullptr;
  if (napi_create_string_utf8(env, kFactorySource, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &factory) != napi_ok ||
      napi_create_reference(env, factory, 1, &data->shape_factory) != napi_ok) {
    clear_exception(env);
    return nullptr;
  }
  return factory;
}

void mark_unavailable(napi_env env) {
  if (ModuleData* data = module_data(env); data != nullptr) data->shapes_unavailable = true;
}

}  // namespace

uint64_t ShapeCache::hash_keys(const ShapeKey* keys, uint32_t count) {
  // Keys are short, so each is folded from at most three reads (its first, middle and last
  // bytes, or its first and last four) instead of byte by byte; matches() compares the bytes.
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = keys[i].bytes;
    const uint32_t n = keys[i].length;
    uint64_t word = n;
    if (n >= 4) {
      uint32_t head;
      uint32_t tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      word ^= (uint64_t{head} << 32 | tail) + (n << 8);
    } else if (n > 0) {
      word ^= uint64_t{p[0]} << 40 | uint64_t{p[n / 2]} << 24 | uint64_t{p[n - 1]} << 8;
    }
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  }
  return hash;
}

bool ShapeCache::matches(const Shape& shape, const ShapeKey* keys, uint32_t count) const {
  if (shape.count != count) return false;
  const uint8_t* stored = key_bytes_.data() + shape.bytes_offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (*stored != keys[i].length || std::memcmp(stored + 1, keys[i].bytes, keys[i].length) != 0) {
      return false;
    }
    stored += 1 + keys[i].length;
  }
  return true;
}

napi_value ShapeCache::find(napi_env env, const ShapeKey* keys, uint32_t count) {
  if (disabled_ || count == 0 || count > kMaxKeys) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (keys[i].length > kMaxKeyBytes) return nullptr;
  }
  if (table_.empty()) table_.assign(kSlots, -1);
  const uint64_t hash = hash_keys(keys, count);
  size_t slot = hash & (kSlots - 1);
  while (table_[slot] >= 0) {
    const Shape& shape = shapes_[table_[slot]];
    if (shape.hash == hash && matches(shape, keys, count)) {
      napi_value constructor = nullptr;
      if (napi_get_reference_value(env, shape.constructor, &constructor) != napi_ok) return nullptr;
      return constructor;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  if (shapes_.size() >= kMaxShapes) return nullptr;
  return make(env, keys, count, hash, slot);
}

napi_value ShapeCache::make(napi_env env, const ShapeKey* keys, uint32_t count, uint64_t hash,
                            size_t slot) {
  napi_value factory = shape_factory(env);
  if (factory == nullptr) return nullptr;
  napi_value names[kMaxKeys];
  for (uint32_t i = 0; i < count; ++i) {
    if (create_string(env, keys[i].bytes, keys[i].length, &names[i]) != napi_ok) return nullptr;
  }
  napi_value undefined = nullptr;
  napi_value constructor = nullptr;
  napi_get_undefined(env, &undefined);
  if (napi_call_function(env, undefined, factory, count, names, &constructor) != napi_ok) {
    clear_exception(env);
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, constructor, &type) != napi_ok || type != napi_function) {
    // Code generation is refused for good: build maps the plain way from now on.
    mark_unavailable(env);
    disabled_ = true;
    return nullptr;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, constructor, 1, &ref) != napi_ok) return nullptr;
  const auto offset = static_cast<uint32_t>(key_bytes_.size());
  for (uint32_t i = 0; i < count; ++i) {
    key_bytes_.push_back(static_cast<uint8_t>(keys[i].length));
    key_bytes_.insert(key_bytes_.end(), keys[i].bytes, keys[i].bytes + keys[i].length);
  }
  table_[slot] = static_cast<int32_t>(shapes_.size());
  shapes_.push_back(Shape{hash, count, offset, ref});
  return constructor;
}

void ShapeCache::clear(napi_env env) {
  for (const Shape& shape : shapes_) napi_delete_reference(env, shape.constructor);
  shapes_.clear();
  key_bytes_.clear();
  table_.clear();
}

}  // namespace ipdex
