#!/bin/sh
# Builds the Debian packages from a release build, into build/package/:
#   zentrio_VERSION_ARCH.deb                 the application
#   zentrio-packet-tunnel_VERSION_ARCH.deb   its packet-tunnel provider
#       plug-in; installed beside it, the application runs the tunnel on the
#       provider instead of the privileged helper
# Depends: come from the binaries (dpkg-shlibdeps), plus the programs the
# application runs. lintian's findings are shown (ZEN_LINTIAN=0: skipped);
# the AppStream metainfo and the desktop entry must pass their validators.
#
# ZEN_PACKAGE_VERSION builds another version than the project's (the
# package rig's newer build), ZEN_PACKAGE_OUT writes elsewhere than
# build/package; the release build tree is the same, so only what carries
# the version is built again.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

# The release preset's own tree: the install paths name only the installed
# copies of a few files, so the release tests and benchmarks build on the
# same objects (scripts/test.sh) instead of compiling the product twice.
build=build/release
out=${ZEN_PACKAGE_OUT:-build/package}
cmake --preset release \
  -DZEN_INSTALLED_BUNDLE=/usr/lib/zentrio -DZEN_INSTALLED_BIN=/usr/bin \
  -DZEN_VERSION_OVERRIDE="${ZEN_PACKAGE_VERSION:-}" >/dev/null
cmake --build --preset release --target zentrio zentrio-host zentrio-call \
  zen_core zen_helper zen_provider zen_nm_vpn_service zen_catalogs zen_ui
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
rm -rf "$out"
mkdir -p "$out"

# Installs a component under $1 and adds its documentation.
stage() {
  root=$1 component=$2 name=$3
  DESTDIR="$PWD/$root" cmake --install "$build" --prefix /usr \
    --component "$component" --strip >/dev/null
  doc="$root/usr/share/doc/$name"
  mkdir -p "$doc"
  install -m 0644 packaging/copyright "$doc/copyright"
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Zentrio developers <packages@zentrio.invalid>  %s\n' \
    "$name" "$version" "$version" "$(date -R -u -d @0)" |
    gzip -9n > "$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  if [ -d "$root/usr/share/man" ]; then
    find "$root/usr/share/man" -name '*.1' -exec gzip -9n {} \;
  fi
}

# The shared libraries the ELF files under $1 use, as a Depends: list.
shlibs() {
  work=$(mktemp -d)
  mkdir -p "$work/debian"
  printf 'Source: zentrio\n\nPackage: zentrio\nArchitecture: any\n' \
    > "$work/debian/control"
  files=$(find "$PWD/$1" -type f -exec sh -c \
    'head -c4 "$1" | grep -q "ELF" && echo "$1"' sh {} \;)
  # shellcheck disable=SC2086
  (cd "$work" && dpkg-shlibdeps -O $files 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

# Writes DEBIAN/control and md5sums under $1 and builds the package.
package() {
  root=$1 name=$2 depends=$3 description=$4
  mkdir -p "$root/DEBIAN"
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  cat > "$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Zentrio developers <packages@zentrio.invalid>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Homepage: https://zentrio.com/
Description: $description
CONTROL
  cat >> "$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' |
    sort | xargs -r md5sum > DEBIAN/md5sums)
  deb="$out/${name}_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

app="$out/zentrio"
stage "$app" zentrio zentrio
mkdir -p "$app/usr/bin"
ln -s ../lib/zentrio/bin/zentrio "$app/usr/bin/zentrio"
ln -s ../lib/zentrio/bin/zentrio-call "$app/usr/bin/zentrio-call"
appstreamcli validate --pedantic --no-net \
  "$app/usr/share/metainfo/com.zentrio.app.metainfo.xml"
desktop-file-validate "$app/usr/share/applications/com.zentrio.app.desktop"
mkdir -p "$app/DEBIAN"
# The maintainer scripts remove the installer's bus policy from /etc only
# when it is that text: they carry its checksum.
policy_sha256=$(sha256sum <helper/com.zentrio.mac.helper.conf | cut -d' ' -f1)
for script in postinst postrm; do
  sed "s/@BUS_POLICY_SHA256@/$policy_sha256/" "packaging/$script" \
    >"$app/DEBIAN/$script"
  chmod 0755 "$app/DEBIAN/$script"
done
package "$app" zentrio "$(shlibs "$app"), polkitd, dbus, gpgv, apt" \
  "VPN client of the Zentrio service" <<'DESCRIPTION'
 The Zentrio VPN client for the desktop: its window, and the privileged
 helper that carries the tunnel, a system service that the system bus
 starts on demand and that polkit lets the user at the seat drive.
DESCRIPTION

tunnel="$out/zentrio-packet-tunnel"
stage "$tunnel" packet_tunnel zentrio-packet-tunnel
package "$tunnel" zentrio-packet-tunnel \
  "$(shlibs "$tunnel"), zentrio (= $version)" \
  "packet-tunnel provider of the Zentrio VPN client" <<'DESCRIPTION'
 With this plug-in installed, the Zentrio VPN client runs the tunnel in a
 provider process of its own instead of its privileged helper.
DESCRIPTION

if [ "${ZEN_LINTIAN:-1}" = 1 ]; then
  for deb in "$out"/*.deb; do
    echo "lintian $deb:"
    lintian --info "$deb" || true
  done
fi

# The tree goes back to the project's own version, for the release build
# and tests that share it.
if [ -n "${ZEN_PACKAGE_VERSION:-}" ]; then
  cmake --preset release -DZEN_VERSION_OVERRIDE= >/dev/null
fi
