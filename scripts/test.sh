#!/bin/sh
# Sets up a Debian 12 machine, builds every preset, and runs every test
# suite: the debug build first, then the same suites under ASan+UBSan, then
# the suites whose work crosses threads under ThreadSanitizer, then each
# fuzzer for a bounded time under ASan+UBSan from its seed corpus. Each
# stage's time is printed as it ends, and all of them at the end.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)

times=""
# Runs the stage "$1" (a function below) and notes how long it took.
stage() {
  start=$(date +%s)
  echo "== stage $1"
  "$1"
  took=$(($(date +%s) - start))
  times="$times$(printf '%-14s %5ss' "$1" "$took")
"
  echo "== stage $1: ${took}s (load:$(uptime | sed 's/.*load average://'))"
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

asan_build() {
  cmake --preset asan
  cmake --build --preset asan
}

# LeakSanitizer's tracer now and then crashes at exit on a loaded machine
# (google/sanitizers#1353); a test gets one more run, so a real leak, which
# is reported every time, still fails. Left out, as they run nothing of ours
# that this build instruments: the package rig (it installs the release
# packages; the dev stage runs it) and the page's codec (JavaScript in
# Node.js).
asan_test() {
  ctest --preset asan --timeout 300 -j "$jobs" --repeat until-pass:2 \
    -LE package -E '^page_codec$'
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

fuzz_build() {
  cmake --preset fuzz
  cmake --build --preset fuzz
}

# Each fuzzer for its own bounded time, as many at once as there are cores
# (each is one process on one core, so each still gets its whole time).
fuzz() {
  fuzz_seconds="${ZEN_FUZZ_SECONDS:-30}"
  printf '%s\n' codec_fuzz dispatch_fuzz stun_reply_fuzz provider_command_fuzz |
    xargs -P "$jobs" -I '{}' sh -c '
      fuzzer=$1 seconds=$2
      mkdir -p "build/fuzz/corpus/$fuzzer"
      echo "fuzzing $fuzzer for ${seconds}s"
      cd build/fuzz && "./fuzz/$fuzzer" -max_total_time="$seconds" \
        -print_final_stats=1 "corpus/$fuzzer" "../../fuzz/corpus/$fuzzer" \
        > "corpus/$fuzzer.log" 2>&1 || { cat "corpus/$fuzzer.log"; exit 1; }
      grep "^stat::" "corpus/$fuzzer.log" | sed "s/^/$fuzzer /"' sh '{}' \
      "$fuzz_seconds"
}

for s in setup format package release dev_build tidy dev_test asan_build \
  asan_test tsan_build tsan_test fuzz_build fuzz; do
  stage "$s"
done
echo "== every stage passed, on $jobs cores:"
printf '%s' "$times"
