#!/bin/sh
# Sets up, builds and starts the host on its embedded default. Until the
# window lands the host runs headless: type `METHOD [JSON-ARGUMENTS]` lines,
# e.g. `get_tunnel_version` or `print {"message":"hi"}`; Ctrl-D quits.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
exec ./build/dev/bundle/bin/zentrio-host "$@"
