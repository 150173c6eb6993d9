// Path selection: getPath, getPaths, compiled paths and their batch forms.
#pragma once

#include <cstdint>
#include <vector>

#include "format/tree_walk.h"
#include "napi/member.h"
#include "paths/path_argument.h"
#include "reader/reader_handle.h"

namespace ipdex {

inline constexpr const char* kTooManyCompiledPathsMessage = "too many compiled paths";

// The path is converted before the receiver is checked; the address (first argument) is parsed
// in the body, after the receiver, as every lookup does.

// getPath(address, path)
struct GetPathMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value address;
    PathArgument path;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getPaths(address, paths)
struct GetPathsMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value address;
    std::vector<PathArgument> paths;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// compilePath(path)
struct CompilePathMember {
  static constexpr size_t kArgs = 1;
  struct Args {
    PathArgument path;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getCompiledPath(address, id)
struct GetCompiledPathMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value address;
    uint32_t id;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// releasePath(id)
struct ReleasePathMember {
  static constexpr size_t kArgs = 1;
  struct Args {
    uint32_t id;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getManyPath(addresses, path)
struct GetManyPathMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value addresses;
    uint32_t length;
    PathArgument path;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getManyPaths(addresses, paths)
struct GetManyPathsMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value addresses;
    uint32_t length;
    std::vector<PathArgument> paths;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// getManyCompiledPath(addresses, id)
struct GetManyCompiledPathMember {
  static constexpr size_t kArgs = 2;
  struct Args {
    napi_value addresses;
    uint32_t length;
    uint32_t id;
  };
  static Result convert(napi_env env, napi_value* argv, Args& args);
  static Result run(napi_env env, ReaderHandle& reader, napi_value self, Args& args,
                    napi_value& result);
};

// One array with the value of every path in the record `outcome` found, each path a separate
// decode with fresh limits; all nulls without a record.
Result select_paths(napi_env env, const format::OpenDatabase& database,
                    const format::LookupOutcome& outcome, const std::vector<PathArgument>& paths,
                    napi_value& out);

// The stored path of `id`, or the invalid-id failure.
Result find_compiled_path(const ReaderHandle& reader, uint32_t id,
                          const format::ValidatedPath*& out);

}  // namespace ipdex
