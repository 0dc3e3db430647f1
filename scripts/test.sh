#!/bin/sh
# Sets up a Debian 12 machine, builds, and runs every test suite: the debug
# build first, then the same suites under ASan+UBSan.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
for preset in dev asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" --timeout 300
done
