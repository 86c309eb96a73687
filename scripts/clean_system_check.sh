#!/usr/bin/env bash
# The Debian packages on a clean Debian system, as an administrator meets them: builds the
# packages from a build, makes a minimal chroot of this machine's Debian release
# (mmdebstrap, from the Debian mirror), installs them there with apt-get beside Debian's
# prometheus-node-exporter, and runs scripts/clean_system_inside.sh in it (a counter PC, a
# CUPS host and a Prometheus host, then purge). promtool, from this machine, checks the
# metrics file the metrics unit's command wrote.
#
#   scripts/clean_system_check.sh [BUILD_DIR]        as root; BUILD_DIR: build-release
#
# Kept between runs in PRT_CI_CACHE (default /var/cache/prtstack-ci): the chroot's base as
# a tarball (made again when a week old) and apt's package lists and downloaded packages.
# Without the cache everything is fetched. PRT_CI_MIRROR names another Debian mirror;
# PRT_CI_KEEP=1 keeps the chroot (its logs) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "${1:-build-release}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "clean_system_check: runs as root (chroot, mounts)" >&2; exit 2; }
for tool in mmdebstrap unshare ip cpack promtool; do
  command -v "$tool" >/dev/null || { echo "clean_system_check: $tool is missing" >&2; exit 2; }
done
. /etc/os-release
suite=${VERSION_CODENAME:?this machine runs no Debian release with a code name}
mirror=${PRT_CI_MIRROR:-http://deb.debian.org/debian}
cache=${PRT_CI_CACHE:-/var/cache/prtstack-ci}
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

work=$(mktemp -d /var/tmp/prtstack-ci.XXXXXX)
cleanup() { [ -n "${PRT_CI_KEEP:-}" ] && echo "kept: $work" || rm -rf --one-file-system "$work"; }
trap cleanup EXIT
mkdir -p "$cache/archives/partial" "$cache/lists/partial" "$work/out"
# One run at a time uses the cache (apt locks its directories, and the base is replaced).
exec 9>"$cache/lock"
flock 9

# The packages, made from the build as it is (as tests/install/package_test.sh makes them).
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" -D CPACK_CMAKE_GENERATOR=Ninja \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "clean_system_check: cpack failed" >&2; exit 1; }
rm -rf "$work/debs/_CPack_Packages"
echo "clean_system_check: $(ls "$work/debs" | wc -l) packages made at $(at)"

base=$cache/base-$suite.tar
if [ ! -f "$base" ] || [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
  echo "clean_system_check: making the base of $suite from $mirror"
  rm -rf "$base" "$cache/base-$suite.new.tar"
  mmdebstrap --quiet --variant=apt --mode=root --format=tar "$suite" "$cache/base-$suite.new.tar" "$mirror"
  mv "$cache/base-$suite.new.tar" "$base"
fi
root=$work/root
mkdir "$root"

# In a mount namespace of its own, so that the mounts go with it whatever happens; ten
# minutes at most, whatever hangs.
t0=$(($(date +%s) - SECONDS))
# The chroot lies in memory where there is room (about 1 GB once installed): removing its
# tens of thousands of files from a busy disk would take longer than the checks.
memory=
[ -z "${PRT_CI_KEEP:-}" ] && [ "$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)" -ge 4 ] &&
  memory=1
export root work cache t0 base memory
timeout --kill-after=10 600 unshare --mount --propagation private bash -euo pipefail -c '
  [ -z "$memory" ] || mount -t tmpfs -o mode=0755,size=3g tmpfs "$root"
  tar -C "$root" -xf "$base"
  s=$(($(date +%s) - t0))
  printf "clean_system_check: chroot unpacked at %d:%02d\n" $((s / 60)) $((s % 60))
  mount -t proc proc "$root/proc"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  mount --bind "$cache/lists" "$root/var/lib/apt/lists"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # No service starts by itself in the chroot: the checks start what they need.
  printf "#!/bin/sh\nexit 101\n" >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mkdir "$root/debs" "$root/out"
  cp "$work"/debs/*.deb "$root/debs/"
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -qq -o APT::Sandbox::User=root
       -o Dpkg::Options::=--force-unsafe-io -o Dpkg::Use-Pty=0)
  chroot "$root" "${apt[@]}" update
  # Without recommended packages: what the packages depend on must be enough.
  debs=()
  for d in "$root"/debs/*.deb; do debs+=("/debs/${d##*/}"); done
  # mount: the checks make the sandbox of the metrics unit with it (not in the minimal base).
  chroot "$root" "${apt[@]}" install --no-install-recommends prometheus-node-exporter mount \
    "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
  s=$(($(date +%s) - t0))
  printf "clean_system_check: installed at %d:%02d\n" $((s / 60)) $((s % 60))
  # The checks on a loopback of their own: the emulated printer and cupsd meet no other.
  mount --bind "$work/out" "$root/out"
  cp "'"$src"'/scripts/clean_system_inside.sh" "$root/inside.sh"
  unshare --net bash -c "ip link set lo up && exec chroot \"\$root\" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /inside.sh"
'
status=0
if [ -s "$work/out/prtlink.prom" ]; then
  if out=$(promtool check metrics <"$work/out/prtlink.prom" 2>&1); then
    echo "ok   promtool check metrics: the metrics unit's file ($(grep -c '^prtlink_' "$work/out/prtlink.prom") samples)"
  else
    echo "FAIL promtool check metrics:"; printf '%s\n' "$out" | sed 's/^/     /'; status=1
  fi
else
  echo "FAIL promtool check metrics: the metrics unit's command wrote no file"; status=1
fi
[ -f "$work/out/failed" ] && status=1
echo "clean_system_check: $([ $status = 0 ] && echo passed || echo FAILED) in $(at)"
exit $status
