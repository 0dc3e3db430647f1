#!/bin/sh
# Sets up a Debian 12 machine, builds, and runs every test suite: the debug
# build first, then the same suites under ASan+UBSan, then the suites whose
# work crosses threads under ThreadSanitizer, then each fuzzer for a bounded
# time under ASan+UBSan from its seed corpus.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Every C++ source as clang-format writes it (Google base, .clang-format).
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror
# The Debian packages (release build; lintian's findings shown), which the
# package rig then installs in an isolated root, and a newer build of them
# for its upgrade (only what carries the version is built again).
./scripts/package.sh
version=$(dpkg-deb --field build/package/zentrio_*.deb Version)
ZEN_PACKAGE_VERSION="$version.1" ZEN_PACKAGE_OUT=build/package-newer \
  ZEN_LINTIAN=0 ./scripts/package.sh
cmake --preset dev
cmake --build --preset dev
# clang-tidy's curated checks (.clang-tidy) over every source of ours in
# the dev build; any finding fails the run.
run-clang-tidy -p build/dev -quiet -j "$(nproc)" \
  "$(pwd)/(src|helper|packet_tunnel|core|testing|tests|bench)/.*\.cc$"
ctest --preset dev --timeout 300
# LeakSanitizer's tracer now and then crashes at exit on a loaded machine
# (google/sanitizers#1353); a test gets one more run, so a real leak, which
# is reported every time, still fails.
cmake --preset asan
cmake --build --preset asan
# The package rig installs release packages: once, in the dev stage, is
# enough.
ctest --preset asan --timeout 300 --repeat until-pass:2 -LE package

# The suites labelled "threads": the IPC adapter, the helper link end to
# end (quit path included), the provider and its supervisor, the extension
# back-end end to end, the main queue and the Linux adapters, the shared
# instance and the chaos schedules with real threads. The window and
# browser suites are not among them: GTK and WebKit are not built for
# ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan --timeout 300 -L threads

fuzz_seconds="${ZEN_FUZZ_SECONDS:-30}"
cmake --preset fuzz
cmake --build --preset fuzz
for fuzzer in codec_fuzz dispatch_fuzz stun_reply_fuzz provider_command_fuzz; do
  work="build/fuzz/corpus/$fuzzer"
  mkdir -p "$work"
  echo "fuzzing $fuzzer for ${fuzz_seconds}s"
  (cd build/fuzz && "./fuzz/$fuzzer" -max_total_time="$fuzz_seconds" \
    -print_final_stats=1 "corpus/$fuzzer" "../../fuzz/corpus/$fuzzer")
done
