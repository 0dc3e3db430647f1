#!/bin/sh
# Sets up, builds and starts the host on its embedded default: a sandbox root
# under build/dev/sandbox standing in for "/", a private D-Bus daemon standing
# in for the system bus, and the stand-in helper, installed into the sandbox
# on first need. Until the window lands the host runs headless: type
# `METHOD [JSON-ARGUMENTS]` lines, e.g. `get_tunnel_version`, `access`,
# `on {"tlsMode":"31"}`; Ctrl-D quits.
#
# ZEN_BACKEND=extension runs the packet-tunnel back-end instead: the host
# starts from a copy of the bundle that carries plugins/PacketTunnel.appex.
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
cat > "$root/run/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$socket</listen>
  <servicedir>$root/usr/local/share/dbus-1/system-services</servicedir>
  <includedir>$root/etc/dbus-1/system.d</includedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
bus_pid=$(dbus-daemon --config-file="$root/run/bus.conf" --fork --print-pid)
trap 'kill "$bus_pid" 2>/dev/null || true' EXIT INT TERM

bundle="$PWD/build/dev/bundle"
if [ "${ZEN_BACKEND:-helper}" = extension ]; then
  # Hard links: the host finds its bundle from its own executable's path.
  bundle="$root/bundle-extension"
  rm -rf "$bundle"
  cp -al build/dev/bundle "$bundle"
  cp -al build/dev/PacketTunnel.appex "$bundle/plugins/"
fi

ZENTRIO_ROOT="$root" ZENTRIO_HELPER_UID="$(id -u)" \
  "$bundle/bin/zentrio-host" "$@"
