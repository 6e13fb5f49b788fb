#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the README's two commands as a new user would on a bare Debian 12
# system: builds a minimal root (debootstrap --variant=minbase bookworm, from
# the Debian package source this machine uses), clones the committed HEAD
# into it and runs each command there exactly as the README writes it, as
# root in a chroot, timing each. Ends with what was downloaded and how long
# each command took. Needs root, debootstrap and network access to the
# package source; it costs a full test suite plus the set-up, so it is not
# one of the checks of scripts/test.sh.
#
#   scripts/fresh-machine.sh              # root in a temporary folder, removed at the end
# Logs and the summary: build/fresh-machine/ (command-N.log, summary.txt).
#   FRESH_ROOT=/var/tmp/fm scripts/fresh-machine.sh   # that folder (must not exist); kept
#   FRESH_COMMANDS=1 scripts/fresh-machine.sh         # only the first command
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fail() { echo "fresh-machine: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
command -v debootstrap >/dev/null || {
  echo "installing debootstrap"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}
head=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "fresh-machine: the work tree has uncommitted changes; they are NOT tested (committed HEAD only)"

# The README's commands: the first sh block, comments dropped.
mapfile -t commands < <(awk '/^```sh$/ { f = 1; next } f && /^```/ { exit } f' README.md |
  sed 's/[[:space:]]*#.*$//' | grep -v '^[[:space:]]*$')
[ ${#commands[@]} -ge 1 ] || fail "no sh block in README.md"
commands=("${commands[@]:0:${FRESH_COMMANDS:-${#commands[@]}}}")

# The machine's Debian entries (one-line .list and deb822 .sources files);
# other vendors' entries are not part of a bare Debian system.
list_entries=$(for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && grep -E '^deb[[:space:]].*[[:space:]]bookworm' "$f" || true
done)
deb822_entries=$(for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && awk 'BEGIN { RS = ""; ORS = "\n\n" } /Suites:[^\n]*bookworm/ && !/Enabled: *no/' "$f" || true
done)
# debootstrap's mirror: the entry that serves bookworm itself.
mirror=$( (awk '{ for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == "bookworm") { print $i; exit } }' <<<"$list_entries"
          awk 'BEGIN { RS = "" } /Suites:[^\n]*bookworm( |\n|$)/ { match($0, /URIs: *[^ \n]+/); print substr($0, RSTART + 6, RLENGTH - 6) }' <<<"$deb822_entries") |
        sed 's/^ *//' | grep -v '^$' | head -1)
[ -n "$mirror" ] || fail "no Debian bookworm entry in /etc/apt/sources.list or /etc/apt/sources.list.d/"

if [ -n "${FRESH_ROOT:-}" ]; then
  [ ! -e "$FRESH_ROOT" ] || fail "$FRESH_ROOT exists; name a new folder"
  base=$FRESH_ROOT keep=1
else
  base=$(mktemp -d /var/tmp/mjframe-fresh.XXXXXX) keep=0
fi
mkdir -p "$base"
base=$(cd "$base" && pwd)
root=$base/root
logs=$repo/build/fresh-machine
rm -rf "$logs"
mkdir -p "$logs"

# Every mount is recorded and undone on any exit; the root is removed only
# when nothing is mounted below it any more, and never across file systems.
mounts=()
cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  [ -s "$logs/summary.txt" ] || echo "fresh-machine: stopped (exit $rc) before the summary; cleaning up" >&2
  # What still runs inside the root (after a signal) must end before its
  # mounts can go.
  local pid pids=() tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    pids=()
    for pid in /proc/[0-9]*; do
      [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && pids+=("${pid#/proc/}")
    done
    [ ${#pids[@]} -eq 0 ] && break
    kill "$([ "$tries" -lt 5 ] && echo -TERM || echo -KILL)" "${pids[@]}" 2>/dev/null || true
    sleep 1
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" ||
      echo "fresh-machine: could not unmount ${mounts[$i]}" >&2
  done
  if grep -qF " $root" /proc/self/mountinfo; then
    echo "fresh-machine: mounts remain below $root; it is left in place" >&2
  elif [ $keep -eq 0 ]; then
    rm -rf --one-file-system "$base"
  else
    echo "fresh-machine: root kept in $root"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mount_in() {  # $1: type, $2: mount point below the root, rest: options
  local type=$1 point=$root$2
  shift 2
  mkdir -p "$point"
  mount -t "$type" "$@" "$type" "$point"
  mounts+=("$point")
}
mib() { awk -v b="$1" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }
debs() { find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -printf '%f %s\n' | sort; }

echo "== debootstrap --variant=minbase bookworm from $mirror into $root"
began=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
  { tail -n 30 "$logs/debootstrap.log"; fail "debootstrap failed (log: $logs/debootstrap.log)"; }
bootstrap_time=$((SECONDS - began))
bootstrap_size=$(du -sx --block-size=1 "$root" | cut -f1)
bootstrap_packages=$(chroot "$root" dpkg-query -W | wc -l)

# The machine's package source as this system would have it configured:
# the same entries, and the same Acquire settings (a proxy, or a pinned
# snapshot whose Release files are past their Valid-Until date).
printf '%s\n' "$list_entries" >"$root/etc/apt/sources.list"
[ -z "$deb822_entries" ] || printf '%s\n' "$deb822_entries" >"$root/etc/apt/sources.list.d/debian.sources"
grep -hE '^[[:space:]]*Acquire::([a-z]+::Proxy|Check-Valid-Until|Check-Date)[[:space:]]+"[^"]*";[[:space:]]*$' /etc/apt/apt.conf /etc/apt/apt.conf.d/* 2>/dev/null \
  >"$root/etc/apt/apt.conf.d/90package-source" || rm -f "$root/etc/apt/apt.conf.d/90package-source"
# No services start inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount_in proc /proc
mount_in sysfs /sys
# The device nodes debootstrap made, a private pty instance and shared memory:
# nothing of the machine's /dev is bound in.
mount_in devpts /dev/pts -o newinstance,ptmxmode=0666,mode=0620
ln -sf pts/ptmx "$root/dev/ptmx"
mount_in tmpfs /dev/shm -o mode=1777

# A clean clone of the committed HEAD, as a new user gets it.
echo "== cloning $head into /root/mjframe"
git clone -q --no-checkout "$repo" "$root/root/mjframe"
git -C "$root/root/mjframe" checkout -q --detach "$head"

in_root() {  # a login as root would have: a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
results=()
status=0
for i in "${!commands[@]}"; do
  cmd=${commands[$i]}
  log=$logs/command-$((i + 1)).log
  before=$(debs)
  size_before=$(du -sx --block-size=1 "$root" | cut -f1)
  packages_before=$(in_root dpkg-query -W | wc -l)
  echo "== [$((i + 1))/${#commands[@]}] $cmd   (log: $log)"
  began=$SECONDS
  rc=0
  # In the background, so that a signal reaches the trap at once rather than
  # after the command.
  (in_root /bin/bash -c "cd /root/mjframe && $cmd" 2>&1 | tee "$log") &
  wait $! || rc=$?
  took=$((SECONDS - began))
  new=$(comm -13 <(echo "$before") <(debs))
  bytes=$(awk '{ s += $2 } END { print s + 0 }' <<<"$new")
  count=$(grep -c . <<<"$new" || true)
  packages=$(($(in_root dpkg-query -W | wc -l) - packages_before))
  grown=$(($(du -sx --block-size=1 "$root" | cut -f1) - size_before))
  verdict=passed
  [ $rc -eq 0 ] || { verdict="FAILED (exit $rc)"; status=1; }
  results+=("$(printf '%-24s %s in %d min %02d s; downloaded %d packages, %s; %d packages installed; root grew %s' \
    "$cmd" "$verdict" $((took / 60)) $((took % 60)) "$count" "$(mib "$bytes")" "$packages" "$(mib "$grown")")")
  [ $rc -eq 0 ] || break
done

# Libraries for the cross builds' targets come by apt into the clone, not the system.
cross=$( (find "$root/root/mjframe/build/cross-sysroot" -path '*/apt/*' -name '*.deb' -printf '%s\n' 2>/dev/null || true) |
        awk '{ s += $1; n++ } END { if (n) printf "%d packages, %.0f MB", n, s / 1e6 }')

{
echo
echo "== fresh machine: Debian 12 minbase, $(nproc) cores, clone of $head"
echo "  package source: $mirror"
printf '  %-24s %d min %02d s; %d packages, a root of %s\n' debootstrap $((bootstrap_time / 60)) $((bootstrap_time % 60)) \
  "$bootstrap_packages" "$(mib "$bootstrap_size")"
printf '  %s\n' "${results[@]}"
[ -z "$cross" ] || echo "  target libraries for the cross builds: $cross (into build/cross-sysroot)"
echo "  total of the commands' downloads: $(find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -printf '%s\n' |
  awk '{ s += $1 } END { printf "%.0f MB of packages", s / 1e6 }')"
echo "  logs: $logs"
} | tee "$logs/summary.txt"
exit $status
