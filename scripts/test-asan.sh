#!/usr/bin/env bash
# Runs the JavaScript test suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   npm run test:asan [-- test/some.test.js ...]
#
# The sanitized module is built in a copy of the working tree under the system's temporary
# folder, never in this checkout, whose build/ other test runs load. Node itself is not
# sanitized, so the ASan runtime is preloaded; leak detection is off because V8 keeps memory
# until exit by design (the soak script checks the module's own leaks). Every process writes
# its sanitizer reports to a log file, so a report from a child process that a test expected
# to fail is not lost either: any report fails the run.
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
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:log_path=$logs/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
  # A test that hangs fails after five minutes instead of holding the run forever. The suite's
  # own runner lists its files (on every Node version) unless files are given.
  node test/run.js --test-timeout=300000 "${tests[@]}"
) || status=$?

reports=("$logs"/*)
if [ -e "${reports[0]}" ]; then
  echo "test:asan: sanitizer reports:" >&2
  for report in "${reports[@]}"; do
    echo "==> $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "test:asan: the test suite failed under the sanitizers (status $status)" >&2
  exit "$status"
fi
echo "test:asan: clean (no sanitizer reports, every test passed)"
