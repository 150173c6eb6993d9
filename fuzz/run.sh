#!/usr/bin/env bash
# Builds the libFuzzer targets (the reader over database files, the writer against a model of its
# inserts) and runs them one after the other.
#
#   npm run fuzz -- [seconds] [jobs]     fuzz each target for `seconds` (default 60) in `jobs` processes
#   npm run fuzz -- --regressions        run every kept input in fuzz/regressions once
#
# The build lives in build-fuzz/; the seed corpus is rewritten from the test writer on every run
# into fuzz/corpus/seeds, and what the fuzzer learns is kept in fuzz/corpus/work for the next run.
# Inputs that crash are written to build-fuzz/artifacts/; copy each one into fuzz/regressions/
# (fuzz/writer-regressions/ for the writer's target) once it is fixed, so that they keep running.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

CXX="${FUZZ_CXX:-clang++}"
out="build-fuzz"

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

# Builds fuzz/$1.cc with the core folders after it into build-fuzz/$1, again only when a source
# or header is newer than the binary.
build_target() {
  local name="$1"
  shift
  local binary="$out/$name"
  local sources=(fuzz/"$name".cc)
  local watched=(fuzz/"$name".cc fuzz/run.sh)
  for folder in "$@"; do
    sources+=("$folder"/*.cpp)
    watched+=("$folder"/*)
  done
  local stale=0
  if [ ! -x "$binary" ]; then
    stale=1
  else
    for f in "${watched[@]}"; do
      if [ "$f" -nt "$binary" ]; then stale=1; fi
    done
  fi
  [ "$stale" = 1 ] || return 0
  echo "fuzz: building $binary"
  local objects=()
  mkdir -p "$out/$name.o"
  for src in "${sources[@]}"; do
    local obj="$out/$name.o/$(basename "$src").o"
    objects+=("$obj")
    "$CXX" "${flags[@]}" -c "$src" -o "$obj" &
  done
  local failed=0
  for job in $(jobs -p); do wait "$job" || failed=1; done
  [ "$failed" = 0 ] || { echo "fuzz: build of $name failed" >&2; exit 1; }
  "$CXX" "${flags[@]}" "${objects[@]}" -o "$binary"
}

# The reader over database files; the writer's differential target over the writer core and the
# typed text of what it wrote.
build_target fuzz_database src/format src/text
build_target fuzz_writer src/format src/text src/writer

options=(-timeout=10 -rss_limit_mb=2560 -max_len=65536
  -artifact_prefix="$out/artifacts/" -print_final_stats=1)

kept_inputs() {
  local folder="$1"
  [ -d "$folder" ] || return 0
  find "$folder" -type f ! -name '*.md' -print0 | sort -z
}
regressions=()
while IFS= read -r -d '' file; do regressions+=("$file"); done < <(kept_inputs fuzz/regressions)
writer_regressions=()
while IFS= read -r -d '' file; do writer_regressions+=("$file"); done < <(kept_inputs fuzz/writer-regressions)

if [ "${1:-}" = "--regressions" ]; then
  if [ "${#regressions[@]}" -gt 0 ]; then
    "$out/fuzz_database" "${options[@]}" -dict=fuzz/mmdb.dict -runs=1 "${regressions[@]}"
  fi
  if [ "${#writer_regressions[@]}" -gt 0 ]; then
    "$out/fuzz_writer" "${options[@]}" -runs=1 "${writer_regressions[@]}"
  fi
  exit 0
fi

seconds="${1:-60}"
jobs="${2:-1}"
case "$seconds$jobs" in *[!0-9]*) echo "usage: npm run fuzz -- [seconds] [jobs]" >&2; exit 2;; esac

rm -rf fuzz/corpus/seeds
node fuzz/make-seeds.js fuzz/corpus/seeds
mkdir -p fuzz/corpus/work fuzz/corpus/writer fuzz/writer-regressions

parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-fork="$jobs" -ignore_crashes=0); fi
echo "fuzz: running each target for ${seconds}s in $jobs process(es)"
"$out/fuzz_database" "${options[@]}" -dict=fuzz/mmdb.dict "${parallel[@]}" -max_total_time="$seconds" \
  fuzz/corpus/work fuzz/corpus/seeds fuzz/regressions
exec "$out/fuzz_writer" "${options[@]}" "${parallel[@]}" -max_total_time="$seconds" \
  fuzz/corpus/writer fuzz/writer-regressions
