// The per-thread decoding context: the host environment and key-name cache of the member call
// now running, and the host error a failed Node-API call parked during the current decode.
#pragma once

#include <node_api.h>

#include "decode/key_name_cache.h"
#include "decode/record_replays.h"
#include "decode/shape_cache.h"

namespace ipdex {

struct HostError {
  bool present = false;
  napi_status status = napi_ok;
  const char* text = "";
};

struct DecodeEnv {
  napi_env env = nullptr;
  KeyNameCache* key_names = nullptr;
  // Constructors for map shapes; none means maps are built by defining their properties.
  ShapeCache* shapes = nullptr;
  // Records of this call kept for building again (see record_replays.h); none: every record
  // is decoded.
  RecordReplays* replays = nullptr;
  // Set by getWithPrefixLength: the second element of the pair it answers with. A record built
  // by its structure's constructor takes it into the same call and clears it: the value decoded
  // is then the pair.
  napi_value pair_second = nullptr;
  HostError pending;
};

DecodeEnv& decode_env();

// Installs a context for one member call and puts the previous one back on every exit path,
// so scopes nest.
class DecodeEnvScope {
 public:
  DecodeEnvScope(napi_env env, KeyNameCache& key_names, ShapeCache* shapes = nullptr,
                 RecordReplays* replays = nullptr)
      : current_(decode_env()), saved_(current_) {
    DecodeEnv& current = current_;
    current.env = env;
    current.key_names = &key_names;
    current.shapes = shapes;
    current.replays = replays;
    current.pair_second = nullptr;
    current.pending = HostError{};
  }
  ~DecodeEnvScope() { current_ = saved_; }

  DecodeEnvScope(const DecodeEnvScope&) = delete;
  DecodeEnvScope& operator=(const DecodeEnvScope&) = delete;

 private:
  // The thread's context, found once: each lookup of a thread-local costs a call from a module.
  DecodeEnv& current_;
  DecodeEnv saved_;
};

// Parks a failed host call's error, replacing any earlier one.
inline void park_host_error(napi_status status, const char* text) {
  decode_env().pending = HostError{true, status, text};
}

}  // namespace ipdex
