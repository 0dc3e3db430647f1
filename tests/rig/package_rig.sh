#!/bin/sh
# Runs TEST inside the polkit rig (an isolated root with the real system bus
# daemon and polkitd) with the Debian packages of PACKAGES and a newer build
# of them in NEWER at hand; TEST installs them itself. Skipped (77) when
# there are no packages yet: .ci/run builds both (scripts/package.sh, then
# again with ZEN_PACKAGE_VERSION and ZEN_PACKAGE_OUT=NEWER).
#
#   package_rig.sh PACKAGES NEWER [--bind DIR]... TEST
set -eu
here=$(cd "$(dirname "$0")" && pwd)
packages=$1 newer=$2
shift 2
for dir in "$packages" "$newer"; do
  if ! ls "$dir"/zentrio_*.deb >/dev/null 2>&1; then
    echo "SKIPPED: no package in $dir (run scripts/package.sh first)"
    exit 77
  fi
done
packages=$(cd "$packages" && pwd) newer=$(cd "$newer" && pwd)
binds=""
while [ "${1:-}" = --bind ]; do
  binds="$binds --bind $2"
  shift 2
done
# shellcheck disable=SC2086
exec "$here/isolated_root.sh" $binds --bind "$packages" --bind "$newer" \
  "$here/polkit_rig.sh" --env "ZEN_RIG_PACKAGES=$packages" \
  --env "ZEN_RIG_NEWER_PACKAGES=$newer" "$@"
