#!/bin/sh
# Builds a signed test package for the in-app update: OUT/NAME_VERSION_all.deb
# with its detached signature (.sig), signed by a throwaway key kept in
# OUT/gnupg (made on first use), whose public half is OUT/test-update-keyring.gpg.
# The package installs one file, /usr/share/zentrio-test-update/NAME/VERSION.
#
#   scripts/make-test-update.sh OUT [NAME] [VERSION] [DEPENDS]
#
# DEPENDS, when given, is the package's Depends: field.
# For trying an update in the development sandbox:
#   scripts/make-test-update.sh build/test-update
#   ZENTRIO_UPDATE_KEYRING=$PWD/build/test-update/test-update-keyring.gpg ./scripts/run.sh
# then call "inAppUpdate" with installerPath=$PWD/build/test-update/zentrio_99.0_all.deb.
# The signing key is for tests only: never trust it outside the sandbox.
set -eu
out=$1
name=${2:-zentrio}
version=${3:-99.0}
depends=${4:-}
mkdir -p "$out"
out=$(cd "$out" && pwd)
home="$out/gnupg"
if [ ! -d "$home" ]; then
  mkdir -m 700 "$home"
  gpg --batch --homedir "$home" --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "Zentrio test updates <test-updates@zentrio.invalid>" \
    ed25519 sign never 2>/dev/null
fi
gpg --batch --homedir "$home" --export > "$out/test-update-keyring.gpg"

tree="$out/tree-$name-$version"
rm -rf "$tree"
mkdir -p "$tree/DEBIAN" "$tree/usr/share/zentrio-test-update/$name"
echo "$version" > "$tree/usr/share/zentrio-test-update/$name/$version"
cat > "$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: Zentrio tests <test-updates@zentrio.invalid>
Description: test package for the in-app update
 Installs one file; carries nothing of the application.
CONTROL
if [ -n "$depends" ]; then
  echo "Depends: $depends" >> "$tree/DEBIAN/control"
fi
deb="$out/${name}_${version}_all.deb"
dpkg-deb --root-owner-group --build "$tree" "$deb" >/dev/null
rm -rf "$tree"
rm -f "$deb.sig"
gpg --batch --homedir "$home" --pinentry-mode loopback --passphrase '' \
  --detach-sign --output "$deb.sig" "$deb"
gpgconf --homedir "$home" --kill all 2>/dev/null || true
echo "$deb"
