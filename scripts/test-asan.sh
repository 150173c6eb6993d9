#!/usr/bin/env bash
# Runs the JavaScript test suite, then the soak (scripts/soak.js --sanitized), against a build of
# the module with AddressSanitizer and UndefinedBehaviorSanitizer, with the leak checker on.
#
#   npm run test:asan [-- test/some.test.js ...]     (files given: the soak is left out)
#
# The sanitized module is built in a copy of the working tree under the system's temporary
# folder, never in this checkout, whose build/ other test runs load. Node itself is not
# sanitized, so the ASan runtime is preloaded. Every process writes its sanitizer reports to a
# log file, so a report from a child process that a test expected to fail is not lost either:
# any ASan or UBSan report fails the run, and so does any leak of the module's own allocations
# (scripts/sanitizer-reports.js tells them from the host's: a process that ends with
# process.exit() or a terminated worker leaves some of Node's and V8's memory behind). A leak
# report does not change a process's exit status, which tests check.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
key="$(printf '%s' "$root" | cksum | cut -d' ' -f1)"
scratch="${TMPDIR:-/tmp}/ipdex-asan-$key"
mkdir -p "$scratch"

# Refresh the copy, keeping its build/ (and file times, so the rebuild is incremental).
find "$scratch" -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules -exec rm -rf {} +
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  (cd "$scratch" && tar -xf -)
ln -sfn "$root/node_modules" "$scratch/node_modules"

runtime="$(${CXX:-g++} -print-file-name=libasan.so)"
if [ ! -e "$runtime" ]; then
  echo "test:asan: no AddressSanitizer runtime for ${CXX:-g++}; install Debian's g++ (libasan)" >&2
  exit 2
fi

echo "test:asan: building the sanitized module in $scratch"
# Through npm, which puts its own node-gyp on the PATH.
(cd "$scratch" && IPDEX_SANITIZE=1 IPDEX_WERROR=1 npm run --silent build)

logs="$scratch/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
tests=("$@")

status=0
(
  cd "$scratch"
  export LD_PRELOAD="$runtime"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$logs/asan"
  export LSAN_OPTIONS="exitcode=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
  # A test that hangs fails after five minutes instead of holding the run forever. The suite's
  # own runner lists its files (on every Node version) unless files are given.
  # The suite's status is kept, not that of whatever ran last.
  suite=0
  node test/run.js --test-timeout=300000 "${tests[@]}" || suite=$?
  if [ "${#tests[@]}" -eq 0 ]; then
    # Every way of opening, decoding and closing, many times over, then a natural exit: the
    # leak checker sees whatever a reader, cursor or environment failed to give back.
    node --expose-gc scripts/soak.js --sanitized || suite=$?
  fi
  exit "$suite"
) || status=$?

if ! node "$root/scripts/sanitizer-reports.js" "$logs"; then
  echo "test:asan: sanitizer reports (above) in $logs" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "test:asan: the test suite failed under the sanitizers (status $status)" >&2
  exit "$status"
fi
echo "test:asan: clean (no sanitizer reports, no leak of the module's own, every test passed)"
