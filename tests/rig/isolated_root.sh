#!/bin/sh
# Runs a command as root in an isolated root: an overlay over "/" whose
# writes land in memory, inside private mount, PID and network namespaces,
# with fresh /proc, /run and /tmp. The machine's own files, processes,
# buses and network are never touched: packages installed, users added and
# daemons started inside vanish with it.
#
#   isolated_root.sh [--bind DIR]... COMMAND [ARG]...
#
# --bind DIR makes DIR of the machine appear at the same place inside (for a
# source or build tree on another file system than "/"; writes there are
# real). Exits 77, the test runner's "skipped", with a line saying why, when
# it is not root or namespaces are not available.
set -eu

if [ "${ZEN_RIG_STAGE:-}" != inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the isolated root needs root (run as root, as CI does)"
    exit 77
  fi
  if ! unshare --mount --pid --net --fork true 2>/dev/null; then
    echo "SKIPPED: mount, PID and network namespaces are not available here"
    exit 77
  fi
  if ! grep -qw overlay /proc/filesystems; then
    echo "SKIPPED: the kernel has no overlay file system"
    exit 77
  fi
  ZEN_RIG_STAGE=inside exec unshare --mount --pid --net --fork \
    --propagation private "$0" "$@"
fi

binds=""
while [ "${1:-}" = --bind ]; do
  binds="$binds $2"
  shift 2
done
[ $# -gt 0 ] || { echo "usage: isolated_root.sh [--bind DIR]... COMMAND" >&2; exit 2; }

# Only this mount namespace sees this: the machine's /run stays as it is.
mount -t tmpfs -o mode=0755 zen-rig /run
work=/run/zen-rig
mkdir -p "$work/upper" "$work/work" "$work/root"
root="$work/root"
mount -t overlay zen-rig-root \
  -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
for dir in $binds; do
  mkdir -p "$root$dir"
  mount --rbind "$dir" "$root$dir"
done

# A shell stays PID 1 and reaps; when it ends, every process started inside
# ends with the namespace.
exec chroot "$root" /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 ZEN_ISOLATED_ROOT=1 /bin/sh -c '"$@"; exit $?' sh "$@"
