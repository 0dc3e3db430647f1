#!/bin/sh
# Sets up a Debian 12 machine, builds every preset, and runs every test
# suite: the debug build first, then the same suites under ASan+UBSan, then
# the suites whose work crosses threads under ThreadSanitizer, then each
# fuzzer for a bounded time under ASan+UBSan from its seed corpus. Each
# stage's time is printed as it ends, and all of them at the end.
#
# The test runs mostly wait on the processes they start, so the next build
# runs beside each of them at the lowest CPU priority: it takes only the
# cores the tests leave idle, and the tests keep the pace they would have
# alone. (scripts/test.sh --stages NAME... runs only the stages named.)
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
times=build/test-stage-times
mkdir -p build

# Runs the stage "$1" (a function below) and notes how long it took.
stage() {
  start=$(date +%s)
  echo "== stage $1"
  "$1"
  took=$(($(date +%s) - start))
  printf '%-12s %5ss, ended at load%s\n' "$1" "$took" \
    "$(uptime | sed 's/.*load average://')" >> "$times"
  echo "== stage $1: ${took}s"
}

setup() {
  ./scripts/setup.sh
}

# Every C++ source as clang-format writes it (Google base, .clang-format).
format() {
  git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror
}

# The Debian packages (release build; lintian's findings shown), which the
# package rig then installs in an isolated root, and a newer build of them
# for its upgrade (only what carries the version is built again).
package() {
  ./scripts/package.sh
  version=$(dpkg-deb --field build/package/zentrio_*.deb Version)
  ZEN_PACKAGE_VERSION="$version.1" ZEN_PACKAGE_OUT=build/package-newer \
    ZEN_LINTIAN=0 ./scripts/package.sh
}

# The rest of the release preset, its tests and the benchmarks, on the
# objects the packages were built from: built so that none rots; the
# benchmarks' figures are measured by hand (bench/README.md).
release() {
  cmake --build --preset release
}

dev_build() {
  cmake --preset dev
  cmake --build --preset dev
}

# clang-tidy's curated checks (.clang-tidy) over every source of ours in
# the dev build; any finding fails the run.
tidy() {
  run-clang-tidy -p build/dev -quiet -j "$jobs" \
    "$(pwd)/(src|helper|packet_tunnel|core|testing|tests|bench)/.*\.cc$"
}

dev_test() {
  ctest --preset dev --timeout 300 -j "$jobs"
}

# With the fuzzers (the fuzz preset names this same tree).
asan_build() {
  cmake --preset asan
  cmake --build --preset asan
}

# LeakSanitizer's tracer now and then crashes at exit on a loaded machine
# (google/sanitizers#1353); a test gets one more run, so a real leak, which
# is reported every time, still fails. Left out, as they run nothing of ours
# that this build instruments, or hold for timing, not for memory: the
# package rig (it installs the release packages; the dev stage runs it),
# the suites under load (the dev stage runs them) and the page's codec
# (JavaScript in Node.js).
asan_test() {
  ctest --preset asan --timeout 300 -j "$jobs" --repeat until-pass:2 \
    -LE 'package|load' -E '^page_codec$'
}

# The suites labelled "threads" (the preset builds and runs only those):
# the IPC adapter, the helper link end to end (quit path included), the
# provider and its supervisor, the extension back-end end to end, the main
# queue and the Linux adapters, the shared instance and the chaos schedules
# with real threads. The window and browser suites are not among them: GTK
# and WebKit are not built for ThreadSanitizer.
tsan_build() {
  cmake --preset tsan
  cmake --build --preset tsan
}

tsan_test() {
  ctest --preset tsan --timeout 300 -j "$jobs"
}

# Each fuzzer for its own bounded time, as many at once as there are cores
# (each is one process on one core, so each still gets its whole time).
fuzz() {
  cmake --preset fuzz
  cmake --build --preset fuzz
  printf '%s\n' codec_fuzz dispatch_fuzz stun_reply_fuzz provider_command_fuzz |
    xargs -P "$jobs" -I '{}' sh -c '
      fuzzer=$1 seconds=$2 work=build/asan/corpus
      mkdir -p "$work/$fuzzer"
      echo "fuzzing $fuzzer for ${seconds}s"
      (cd build/asan && "./fuzz/$fuzzer" -max_total_time="$seconds" \
        -print_final_stats=1 "corpus/$fuzzer" "../../fuzz/corpus/$fuzzer") \
        > "$work/$fuzzer.log" 2>&1 || { cat "$work/$fuzzer.log"; exit 1; }
      grep "^stat::" "$work/$fuzzer.log" | sed "s/^/$fuzzer /"' sh '{}' \
      "${ZEN_FUZZ_SECONDS:-30}"
}

if [ "${1:-}" = --stages ]; then
  shift
  for s; do stage "$s"; done
  exit 0
fi

# The stages named, in the background at the lowest priority, in a process
# group of their own (ended with this script); their output is shown when
# they have ended (behind_wait).
behind=""
behind_log=build/test-behind.log
behind_start() {
  setsid nice -n 19 "$0" --stages "$@" > "$behind_log" 2>&1 &
  behind=$!
}
behind_wait() {
  status=0
  wait "$behind" || status=$?
  behind=""
  cat "$behind_log"
  return "$status"
}
behind_end() {
  if [ -n "$behind" ]; then kill -TERM "-$behind" 2>/dev/null || true; fi
}
trap behind_end EXIT
trap 'exit 130' INT TERM

: > "$times"
for s in setup format package dev_build; do stage "$s"; done
behind_start tidy asan_build
stage dev_test
behind_wait
behind_start tsan_build
stage asan_test
behind_wait
behind_start release
stage tsan_test
stage fuzz
behind_wait
echo "== every stage passed, on $jobs cores (the ones beside a test run" \
  "overlap it):"
cat "$times"
