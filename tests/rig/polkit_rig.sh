#!/bin/sh
# Inside an isolated root (isolated_root.sh): the machine's real system bus
# daemon and polkitd, started here on the standard socket, with the rig's
# rules; three unprivileged users; then COMMAND.
#
#   polkit_rig.sh [--env NAME=VALUE]... [--bundle BUNDLE INSTALL-POLICY-TEMPLATE]
#                 COMMAND [ARG]...
#
# --env exports a variable for COMMAND. --bundle puts a build's bundle where
# the package installs it, with the polkit action for its installer (the
# package rig installs the real package instead).
#
# The rig's rules stand for the administrator's answers: the administrator is
# root; the answer to the helper's installation is read from
# /run/zen-rig/install-answer ("yes", "no", or anything else: ask the
# authentication agent). Login sessions are the test's to make (sd-login's
# files under /run/systemd, as logind writes them, and a cgroup per
# session: tests/rig/rig_support.h).
set -eu
[ "${ZEN_ISOLATED_ROOT:-}" = 1 ] || { echo "polkit_rig.sh runs inside isolated_root.sh" >&2; exit 2; }
while [ "${1:-}" = --env ]; do
  export "${2?}"
  shift 2
done
bundle="" template=""
if [ "${1:-}" = --bundle ]; then
  bundle=$2 template=$3
  shift 3
fi

ip link set lo up
# Every folder sd-login watches: without machines/ (systemd-machined's)
# NetworkManager's session monitor cannot start and never hears a logout.
mkdir -p /run/dbus /run/systemd/sessions /run/systemd/users \
  /run/systemd/seats /run/systemd/machines /run/zen-rig
echo ask > /run/zen-rig/install-answer

# The bundle where the package installs it, and the action that lets pkexec
# run its installer.
if [ -n "$bundle" ]; then
  mkdir -p /usr/lib/zentrio
  cp -a "$bundle/." /usr/lib/zentrio/
  sed "s|@ZEN_INSTALLER_PATH@|/usr/lib/zentrio/libexec/com.zentrio.mac.helper|" \
    "$template" > /usr/share/polkit-1/actions/com.zentrio.helper.install.policy
fi

# Only the rig's rules decide (the machine's are hidden in this root).
rm -f /etc/polkit-1/rules.d/* /usr/share/polkit-1/rules.d/*
cat > /etc/polkit-1/rules.d/50-zen-rig.rules <<'RULES'
polkit.addAdminRule(function(action, subject) {
  return ["unix-user:0"];
});
polkit.addRule(function(action, subject) {
  if (action.id == "com.zentrio.helper.install") {
    var answer = polkit.spawn(["/bin/cat", "/run/zen-rig/install-answer"]).trim();
    if (answer == "yes") return polkit.Result.YES;
    if (answer == "no") return polkit.Result.NO;
  }
});
RULES

# The rig starts polkitd itself, so that a test can stop it: the bus must
# not start it again on its own.
rm -f /usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service
dbus-daemon --system --fork
/usr/lib/polkit-1/polkitd --no-debug >/run/zen-rig/polkitd.log 2>&1 &
echo $! > /run/zen-rig/polkitd.pid
tries=0
until dbus-send --system --print-reply --dest=org.freedesktop.PolicyKit1 \
    /org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Peer.Ping \
    >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "polkitd did not start:" >&2
    cat /run/zen-rig/polkitd.log >&2
    exit 1
  fi
  sleep 0.1
done

for user in zenactive zenother zeninactive; do
  useradd --create-home --shell /bin/sh "$user"
done

"$@"
