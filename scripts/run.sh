#!/bin/sh
# Sets up, builds and starts the host on its embedded default, in a
# development sandbox: a sandbox root under build/dev/sandbox standing in for
# "/", a private D-Bus daemon standing in for the system bus (the stand-in
# helper is installed into the sandbox on first need), the bundle, and the
# host with its window and the remote bridge on. With a display the window
# shows there; without one the host runs on a virtual display (Xvfb) and this
# prints how to reach it with zentrio-call. Ctrl-C quits (through the quit
# path).
#
#   ZEN_BACKEND=extension  the packet-tunnel back-end: the host starts from a
#                          copy of the bundle that carries the provider.
#   ZEN_HEADLESS=1         the host without a window, reading
#                          `METHOD [JSON-ARGUMENTS]` lines on standard input.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

root="$PWD/build/dev/sandbox"
mkdir -p "$root/run" "$root/usr/local/share/dbus-1/system-services" \
  "$root/etc/dbus-1/system.d"
socket="$root/run/system_bus_socket"
rm -f "$socket"
sed -e "s|@SOCKET@|$socket|" -e "s|@ROOT@|$root|" scripts/sandbox-bus.conf.in \
  > "$root/run/bus.conf"

pids=""
cleanup() {
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
}
trap cleanup EXIT INT TERM

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
pids="$(dbus-daemon --config-file="$root/run/bus.conf" --fork --print-pid)"
export ZENTRIO_ROOT="$root"
ZENTRIO_HELPER_UID="$(id -u)"
export ZENTRIO_HELPER_UID

bundle="$PWD/build/dev/bundle"
if [ "${ZEN_BACKEND:-helper}" = extension ]; then
  # Hard links: the host finds its bundle from its own executable's path.
  bundle="$root/bundle-extension"
  rm -rf "$bundle"
  cp -al build/dev/bundle "$bundle"
  cp -al build/dev/PacketTunnel.appex "$bundle/plugins/"
fi

if [ "${ZEN_HEADLESS:-0}" = 1 ]; then
  "$bundle/bin/zentrio-host" "$@"
  exit
fi

# The application is one instance per session bus; the sandbox's bus serves
# when there is no session.
export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-$DBUS_SYSTEM_BUS_ADDRESS}"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$root/run/user"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
if [ -z "${DISPLAY:-}" ]; then
  number=99
  while [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids="$pids $!"
  export DISPLAY=":$number"
  while [ ! -e "/tmp/.X11-unix/X$number" ]; do sleep 0.1; done
  cat <<EOM
The host runs on the virtual display $DISPLAY. Reach it with, for example:
  XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR $bundle/bin/zentrio-call com.zentrio.app/vpn get_tunnel_version
  XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR $bundle/bin/zentrio-call com.zentrio.app/vpn on tlsMode=31 useProxy=
EOM
fi
NO_AT_BRIDGE=1 ZENTRIO_REMOTE_BRIDGE=1 "$bundle/bin/zentrio" "$@" &
host=$!
# Ctrl-C ends the host through its quit path before the sandbox goes away.
trap 'kill -TERM $host 2>/dev/null' INT TERM
wait $host || true
while kill -0 "$host" 2>/dev/null; do sleep 0.2; done
