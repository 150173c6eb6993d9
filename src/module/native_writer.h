// Class NativeWriter: a database being written, held natively; the writer entry of the package
// encodes records and drives it.
#pragma once

#include <node_api.h>

#include "napi/binding.h"
#include "napi/member.h"
#include "napi/module_error.h"
#include "writer/database_writer.h"

namespace ipdex {

struct WriterHandle {
  explicit WriterHandle(const writer::WriterOptions& options) : writer(options) {}
  BorrowState borrows;
  writer::DatabaseWriter writer;
  // Bytes last reported to the host as held outside its heap.
  int64_t accounted = 0;
};

extern const ClassInfo kWriterClass;

template <>
struct ClassTraits<WriterHandle> {
  static const ClassInfo& info() { return kWriterClass; }
  static constexpr bool kExclusiveBorrow = true;
};

Result define_writer_class(napi_env env, napi_value exports, ModuleData& data);

}  // namespace ipdex
