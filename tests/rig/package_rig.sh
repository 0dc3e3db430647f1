#!/bin/sh
# Runs TEST inside the polkit rig (an isolated root with the real system bus
# daemon and polkitd) with the Debian packages of PACKAGES at hand; TEST
# installs them itself. Skipped (77) when there are no packages yet: run
# scripts/package.sh first (.ci/run does).
#
#   package_rig.sh PACKAGES [--bind DIR]... TEST
set -eu
here=$(cd "$(dirname "$0")" && pwd)
packages=$1
shift
if ! ls "$packages"/zentrio_*.deb >/dev/null 2>&1; then
  echo "SKIPPED: no package in $packages (run scripts/package.sh first)"
  exit 77
fi
binds=""
while [ "${1:-}" = --bind ]; do
  binds="$binds --bind $2"
  shift 2
done
# shellcheck disable=SC2086
exec "$here/isolated_root.sh" $binds --bind "$(cd "$packages" && pwd)" \
  "$here/polkit_rig.sh" --env "ZEN_RIG_PACKAGES=$(cd "$packages" && pwd)" "$@"
