// Opening, reloading and closing readers.
#pragma once

#include <node_api.h>

#include <memory>
#include <optional>
#include <string>

#include "format/open_database.h"
#include "napi/member.h"
#include "napi/module_error.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct OpenArguments {
  std::string path;
  std::optional<std::string> mode;
  std::optional<uint32_t> cache_size;
};

// (path, mode, cacheSize?): path a string; mode an optional string, or a required one.
Result convert_open_arguments(napi_env env, napi_value* argv, bool mode_required,
                              OpenArguments& out);

// Opens a file by mode text ("mmap", "auto", "memory", "buffer"; absent means "mmap").
// Safe to call off the JavaScript thread.
Result open_database_file(const std::string& path, const std::optional<std::string>& mode,
                          std::shared_ptr<const format::OpenDatabase>& out);

struct LoadMember {
  static constexpr size_t kArgs = 1;
  struct Args {
    BufferArgument buffer;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct ReloadFromFileMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    std::string path;
    std::optional<std::string> mode;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct CloseMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

struct ClosedMember : NoArgs {
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

}  // namespace ipdex
