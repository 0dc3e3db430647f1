#!/bin/sh
# Inside the polkit rig (polkit_rig.sh): Debian's NetworkManager package
# installed in the isolated root and its daemon started with keyfile
# profiles in a folder of the rig's, the machine's devices unmanaged; the
# VPN plug-in's name file, bus policy and polkit actions where the package
# puts them; a bridge with an address and a gateway activated as the base
# connection a VPN needs (a bridge with a veth port, so that it has a
# carrier); then COMMAND.
#
#   nm_rig.sh NM-DEB NAME-FILE BUS-POLICY POLKIT-ACTIONS COMMAND [ARG]...
set -eu
[ "${ZEN_ISOLATED_ROOT:-}" = 1 ] || { echo "nm_rig.sh runs inside isolated_root.sh" >&2; exit 2; }
deb=$1 name_file=$2 bus_policy=$3 actions=$4
shift 4
[ -f "$deb" ] || { echo "no NetworkManager package at $deb: run scripts/setup.sh" >&2; exit 1; }

# Installed, never started by its scripts: the rig starts it itself.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
if ! dpkg -i "$deb" > /run/zen-rig/dpkg.log 2>&1; then
  cat /run/zen-rig/dpkg.log >&2
  exit 1
fi

install -D -m 0644 "$bus_policy" /usr/share/dbus-1/system.d/com.zentrio.vpn.conf
install -D -m 0644 "$actions" /usr/share/polkit-1/actions/com.zentrio.helper.policy
install -D -m 0644 "$name_file" /usr/lib/NetworkManager/VPN/com.zentrio.vpn.name
# The bus reads the policies it was started with; NetworkManager's own and
# the plug-in's are new.
dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.ReloadConfig > /dev/null

nm=/run/zen-rig/nm
mkdir -p "$nm/profiles"
cat > "$nm/NetworkManager.conf" <<CONF
[main]
plugins=keyfile
no-auto-default=*
dhcp=internal
[keyfile]
path=$nm/profiles
unmanaged-devices=except:type:bridge
[logging]
level=INFO
CONF
NetworkManager --debug --config "$nm/NetworkManager.conf" \
  > "$nm/NetworkManager.log" 2>&1 &
echo $! > "$nm/pid"
tries=0
until nmcli -t general status > /dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 150 ]; then
    echo "NetworkManager did not start:" >&2
    cat "$nm/NetworkManager.log" >&2
    exit 1
  fi
  sleep 0.1
done

nmcli connection add type bridge ifname br0 con-name base bridge.stp no \
  ipv4.method manual ipv4.addresses 10.9.9.1/24 ipv4.gateway 10.9.9.254 \
  ipv6.method disabled > /dev/null
nmcli --wait 20 connection up base > "$nm/base.log" 2>&1 || true
ip link add zenport0 type veth peer name zenport1
ip link set zenport1 up
ip link set zenport0 master br0 up
tries=0
until [ "$(nmcli -g GENERAL.STATE connection show base 2>/dev/null)" = activated ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "the base connection did not come up:" >&2
    cat "$nm/base.log" "$nm/NetworkManager.log" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- NetworkManager's log" >&2
  tail -n 80 "$nm/NetworkManager.log" >&2
fi
exit "$status"
