/*
 * Holds one decoding context per thread, created on first use.
 */
#include "decode/decode_env.h"

namespace ipdex {

DecodeEnv& decode_env() {
  thread_local DecodeEnv env;
  return env;
}

}  // namespace ipdex
