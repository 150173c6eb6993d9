#!/usr/bin/env bash
# Builds the libFuzzer target over the database core and runs it.
#
#   npm run fuzz -- [seconds] [jobs]     fuzz for `seconds` (default 60) in `jobs` processes
#   npm run fuzz -- --regressions        run every kept input in fuzz/regressions once
#
# The build lives in build-fuzz/; the seed corpus is rewritten from the test writer on every run
# into fuzz/corpus/seeds, and what the fuzzer learns is kept in fuzz/corpus/work for the next run.
# Inputs that crash are written to build-fuzz/artifacts/; copy each one into fuzz/regressions/
# once it is fixed, so that `npm test` keeps running it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

CXX="${FUZZ_CXX:-clang++}"
out="build-fuzz"
binary="$out/fuzz_database"

need_packages() {
  echo "fuzz: $1" >&2
  echo "fuzz: install clang and its libFuzzer runtime from Debian's packages:" >&2
  echo "fuzz:   apt-get install clang libclang-rt-dev" >&2
  exit 2
}

command -v "$CXX" >/dev/null 2>&1 || need_packages "no $CXX on PATH"
mkdir -p "$out/artifacts"
probe="$out/probe.cc"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe"
if ! "$CXX" -fsanitize=fuzzer,address,undefined "$probe" -o "$out/probe" >/dev/null 2>&1; then
  need_packages "$CXX cannot link a fuzzer with AddressSanitizer and UBSan"
fi

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
sources=(src/format/*.cpp fuzz/fuzz_database.cc)

# Rebuilt only when a source or header is newer than the binary.
stale=0
if [ ! -x "$binary" ]; then
  stale=1
else
  for f in src/format/* fuzz/fuzz_database.cc fuzz/run.sh; do
    if [ "$f" -nt "$binary" ]; then stale=1; fi
  done
fi
if [ "$stale" = 1 ]; then
  echo "fuzz: building $binary"
  objects=()
  for src in "${sources[@]}"; do
    obj="$out/$(basename "$src").o"
    objects+=("$obj")
    "$CXX" "${flags[@]}" -c "$src" -o "$obj" &
  done
  wait_failed=0
  for job in $(jobs -p); do wait "$job" || wait_failed=1; done
  [ "$wait_failed" = 0 ] || { echo "fuzz: build failed" >&2; exit 1; }
  "$CXX" "${flags[@]}" "${objects[@]}" -o "$binary"
fi

options=(-timeout=10 -rss_limit_mb=2560 -max_len=65536 -dict=fuzz/mmdb.dict
  -artifact_prefix="$out/artifacts/" -print_final_stats=1)

regressions=()
while IFS= read -r -d '' file; do regressions+=("$file"); done \
  < <(find fuzz/regressions -type f ! -name '*.md' -print0 | sort -z)

if [ "${1:-}" = "--regressions" ]; then
  if [ "${#regressions[@]}" = 0 ]; then
    echo "fuzz: no kept inputs in fuzz/regressions"
    exit 0
  fi
  exec "$binary" "${options[@]}" -runs=1 "${regressions[@]}"
fi

seconds="${1:-60}"
jobs="${2:-1}"
case "$seconds$jobs" in *[!0-9]*) echo "usage: npm run fuzz -- [seconds] [jobs]" >&2; exit 2;; esac

rm -rf fuzz/corpus/seeds
node fuzz/make-seeds.js fuzz/corpus/seeds
mkdir -p fuzz/corpus/work

parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-fork="$jobs" -ignore_crashes=0); fi
echo "fuzz: running for ${seconds}s in $jobs process(es)"
exec "$binary" "${options[@]}" "${parallel[@]}" -max_total_time="$seconds" \
  fuzz/corpus/work fuzz/corpus/seeds fuzz/regressions
