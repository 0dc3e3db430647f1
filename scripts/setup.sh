#!/bin/sh
# Installs the Debian 12 packages the build and the tests need, only when missing.
set -eu
cd "$(dirname "$0")/.."

packages="build-essential cmake ninja-build g++ pkg-config libglib2.0-dev \
nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev \
libsystemd-dev dbus-daemon gettext libgtk-3-dev libwebkit2gtk-4.1-dev \
libsoup-3.0-dev xvfb chromium clang libclang-rt-14-dev \
dbus dbus-system-bus-common dbus-bin polkitd pkexec iproute2 passwd util-linux \
libsecret-1-dev gnome-keyring libsqlite3-dev openbox \
gnupg gpgv dpkg-dev libgcrypt20-dev libxtst-dev lintian appstream \
desktop-file-utils clang-format clang-tidy \
libnm-dev udev adduser libbluetooth3 libjansson4 libmm-glib0 libndp0 \
libnewt0.52 libteamdctl0 libcurl3-gnutls libpsl5 libreadline8 libaudit1"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  echo "installing:$missing"
  $sudo_cmd apt-get update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q $missing
fi

# NetworkManager for its rig, as Debian's package file only: the rig installs
# it inside its isolated root, so the machine's own network is never handed
# to it. Its libraries (above) are what the package needs.
rig_debs=build/rig-debs
if ! ls "$rig_debs"/network-manager_*.deb >/dev/null 2>&1; then
  mkdir -p "$rig_debs"
  (cd "$rig_debs" && apt-get download network-manager) || {
    apt_update="apt-get update -q"
    if [ "$(id -u)" -ne 0 ]; then apt_update="sudo $apt_update"; fi
    $apt_update
    (cd "$rig_debs" && apt-get download network-manager)
  }
fi

# Node.js for the browser tests, from Debian when the machine has none.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q nodejs npm
fi
# Playwright's client library, pinned by the lock file.
if [ ! -d tests/ui/browser/node_modules/playwright-core ]; then
  (cd tests/ui/browser && npm ci --no-audit --no-fund)
fi
