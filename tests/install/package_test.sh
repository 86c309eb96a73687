#!/usr/bin/env bash
# Builds the Debian packages from the build (cpack -G DEB) and checks them: one package per
# part (each run-time library, their common files, the development files, the tools, the
# emulated printer, the CUPS driver and the Python package when the build has them),
# their control fields and dependencies (computed by dpkg-shlibdeps, between our own
# packages by exact version; the tools without cairo; the CUPS driver with the scheduler
# and its clients), the files each carries (the library packages nothing but their
# libraries, so that another SONAME's package fits beside them), copyright and changelog in
# each, compressed man pages, the libraries' shlibs (any later version) and ldconfig
# trigger (and no ldconfig of their own), Multi-Arch, pkg-config output without the
# system's directories, the units naming /usr/bin/kvrmon and /usr/bin/prtctl, the metrics
# unit's command writing to a directory of root's as the unit runs it, the state directory
# made at boot and at installation, no file setuid or setgid and the CUPS backend root's alone
# (0700) with no statoverride that makes it otherwise, the Python byte code compiled and cleaned; unpacked,
# the SONAME links resolve. Then lintian on every package: no error, and no warning but
# the one explained below. (scripts/clean_system_check.sh installs them on a clean system.)
#
#   package_test.sh BUILD_DIR LIBDIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
libdir=$2
src=$(cd "$3" && pwd)

work=$(mktemp -d)
# The metrics unit's run below leaves its namespace's objects in the machine's state directory.
trap 'rm -rf "$work"; rm -f /run/prtlink/pkgmetrics$$.*' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# The packages are made from the build as it is. With the build's own (Makefile) generator
# cpack would first run its "preinstall" target, which builds everything out of date; the
# Ninja generator has no such target, so naming it here only skips that step.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CMAKE_GENERATOR=Ninja \
  >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }

deb() { ls "$work"/out/"$1"_*.deb 2>/dev/null | head -1; }
packages=(libprtlink-common libprtlink1 libprtapi1 libkvr8260-1 libprtstack-dev prtstack-tools prtsim)
has() { grep -q "\"$1\"" "$build/CPackConfig.cmake"; }
has printer-driver-prtlink && packages+=(printer-driver-prtlink)
has python3-prtstack && packages+=(python3-prtstack)
for p in "${packages[@]}"; do [ -f "$(deb "$p")" ] || fail "no package $p: $(ls "$work/out")"; done
[ "$(ls "$work"/out/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "other packages: $(ls "$work/out")"

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./||'; }
version=$(field libprtlink1 Version)
for p in "${packages[@]}"; do
  [ "$(field "$p" Version)" = "$version" ] || fail "$p has version $(field "$p" Version)"
  [ -n "$(field "$p" Maintainer)" ] && [ -n "$(field "$p" Section)" ] && [ -n "$(field "$p" Description)" ] ||
    fail "$p lacks Maintainer, Section or Description"
  files "$p" >"$work/$p.files"
  for f in copyright changelog.Debian.gz; do
    grep -qxF "usr/share/doc/$p/$f" "$work/$p.files" || fail "$p has no usr/share/doc/$p/$f"
  done
done

# Dependencies: computed for the libraries we link, exact for our own packages.
depends_on() { # PACKAGE WHAT
  grep -qE "(^|, )$2( |,|$)" <<<"$(field "$1" Depends)" || fail "$1 does not depend on $2: $(field "$1" Depends)"
}
for p in libprtlink1 libprtapi1 libkvr8260-1 prtstack-tools prtsim; do
  for lib in libc6 'libstdc\+\+6'; do depends_on "$p" "$lib \\(>= [^)]*\\)"; done
done
depends_on libprtlink1 "libprtlink-common \\(= $version\\)"
depends_on libprtapi1 "libprtlink1 \\(= $version\\)"
depends_on libkvr8260-1 "libprtapi1 \\(= $version\\)"
depends_on prtstack-tools "libkvr8260-1 \\(= $version\\)"
depends_on libprtstack-dev "libprtlink1 \\(= $version\\)"
depends_on prtsim "libcairo2 \\(>= [^)]*\\)"
! grep -q cairo <<<"$(field prtstack-tools Depends)" || fail "the tools pull in cairo: $(field prtstack-tools Depends)"
if has printer-driver-prtlink; then
  depends_on printer-driver-prtlink "libkvr8260-1 \\(= $version\\)"
  depends_on printer-driver-prtlink "libcups2 \\(>= [^)]*\\)"
  # lpinfo -v needs cups-deviced (cups), the queue lpadmin and lp (cups-client).
  depends_on printer-driver-prtlink cups
  depends_on printer-driver-prtlink cups-client
fi
if has python3-prtstack; then
  [ "$(field python3-prtstack Architecture)" = all ] || fail "python3-prtstack is not for every architecture"
  for d in "python3:any" "libprtapi1 \\(= $version\\)" "libkvr8260-1 \\(= $version\\)"; do
    depends_on python3-prtstack "$d"
  done
fi

# Each file in its package.
expect() { # PACKAGE FILE...
  local p=$1; shift
  for f in "$@"; do grep -qxF "$f" "$work/$p.files" || fail "not in $p: $f"; done
}
L=usr/$libdir
expect libprtlink-common usr/lib/udev/rules.d/60-prtlink.rules usr/lib/tmpfiles.d/prtlink.conf
for f in "$src"/data/*.DCP "$src"/data/*.PCH; do expect libprtlink-common "usr/share/prtlink/$(basename "$f")"; done
expect libprtlink1 $L/libprtlink.so.1.0.0 $L/libprtlink.so.1
expect libprtapi1 $L/libprtapi.so.1.0.0 $L/libprtapi.so.1
expect libkvr8260-1 $L/libKVR8260.so.1.0.0 $L/libKVR8260.so.1 $L/libprtsvc.so.1.0.0 $L/libprtsvc.so.1
expect libprtstack-dev usr/include/prtcodes.h usr/include/prtlink.h usr/include/prtapi.h usr/include/kvr8260.h usr/include/prtsvc.h \
  $L/libprtlink.so $L/libprtapi.so $L/libKVR8260.so $L/libprtsvc.so \
  $L/pkgconfig/prtlink.pc $L/pkgconfig/prtapi.pc $L/pkgconfig/kvr8260.pc $L/pkgconfig/prtsvc.pc \
  $L/cmake/prtstack/prtstackConfig.cmake $L/cmake/prtstack/prtstackConfigVersion.cmake
expect prtstack-tools usr/bin/prtctl usr/bin/prttrace usr/bin/kvrmon usr/lib/systemd/user/kvrmon.service \
  usr/lib/systemd/system/prtlink-metrics.service usr/lib/systemd/system/prtlink-metrics.timer \
  usr/share/doc/prtstack-tools/examples/registry.reg usr/share/doc/prtstack-tools/examples/KVR73x5.INI \
  usr/share/man/man1/prtctl.1.gz usr/share/man/man1/prttrace.1.gz usr/share/man/man1/kvrmon.1.gz \
  usr/share/man/man5/prtlink.5.gz
expect prtsim usr/bin/prtsim usr/share/man/man1/prtsim.1.gz
if has printer-driver-prtlink; then
  expect printer-driver-prtlink usr/lib/cups/backend/prtlink usr/lib/cups/filter/texttoprtlink \
    usr/share/ppd/prtstack/prtlink-passbook.ppd usr/share/man/man7/prtlink-backend.7.gz
fi
if has python3-prtstack; then
  for f in "$src"/python/prtstack/*.py "$src"/python/prtstack/py.typed; do
    expect python3-prtstack "usr/lib/python3/dist-packages/prtstack/$(basename "$f")"
  done
  for f in passbook.py two_printers.py status_events.py; do
    expect python3-prtstack "usr/share/doc/python3-prtstack/examples/$f"
  done
  ! grep -q "_install.py" "$work/python3-prtstack.files" || fail "python3-prtstack names one build's library directory"
fi
# A library package holds its libraries and its documentation, nothing another version's
# package would hold as well.
for p in libprtlink1 libprtapi1 libkvr8260-1; do
  other=$(grep -v -e "^$L/lib[A-Za-z0-9]*\.so\.1" -e "^usr/share/doc/$p/" "$work/$p.files" | grep -v '/$' || true)
  [ -z "$other" ] || fail "$p carries files of no version: $other"
  [ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
[ "$(field libprtstack-dev Multi-Arch)" = same ] || fail "libprtstack-dev is not Multi-Arch: same"
[ "$(field libprtlink-common Architecture)" = all ] && [ "$(field libprtlink-common Multi-Arch)" = foreign ] ||
  fail "libprtlink-common is not for every architecture, Multi-Arch: foreign"
! grep -q "prtsim" "$work/prtstack-tools.files" || fail "the tools carry the emulated printer"

# Unpacked together: the SONAME links lead to the libraries whose SONAME they are; the
# unit names the installed kvrmon; man pages are compressed the way Debian wants.
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
for lib in prtlink prtapi KVR8260; do
  so="$work/root/usr/$libdir/lib$lib.so.1"
  [ -f "$(readlink -f "$so")" ] || fail "lib$lib.so.1 does not resolve"
  objdump -p "$so" | grep -q "SONAME *lib$lib.so.1$" || fail "lib$lib.so.1 has another SONAME"
  [ -f "$(readlink -f "$work/root/usr/$libdir/lib$lib.so")" ] || fail "lib$lib.so does not resolve"
done
# The crash tests' stopping points are not shipped: the library reads no PRT_TEST_STOP.
! grep -qa PRT_TEST_STOP "$work/root/usr/$libdir/libprtlink.so.1" ||
  fail "libprtlink.so.1 carries the crash tests' stopping points (PRT_TEST_STOP)"
grep -qx "ExecStart=/usr/bin/kvrmon --syslog" "$work/root/usr/lib/systemd/user/kvrmon.service" ||
  fail "the unit: $(grep ExecStart "$work/root/usr/lib/systemd/user/kvrmon.service")"
metrics=$work/root/usr/lib/systemd/system/prtlink-metrics.service
grep -qx "ExecStart=/usr/bin/prtctl metrics --textfile /var/lib/prometheus/node-exporter" "$metrics" ||
  fail "the metrics unit: $(grep ExecStart "$metrics")"
# systemd knows every setting of the units: one it does not know it ignores, and a
# misspelt sandbox setting would leave the service without it.
if command -v systemd-analyze >/dev/null; then
  for unit in usr/lib/systemd/system/prtlink-metrics.service usr/lib/systemd/system/prtlink-metrics.timer \
              usr/lib/systemd/user/kvrmon.service; do
    bad=$(systemd-analyze verify --man=no --root="$work/root" "/$unit" 2>&1 |
            grep -E 'Unknown (key|section)|Failed to parse|Invalid|[Uu]nknown lvalue' || true)
    [ -z "$bad" ] || fail "$unit: $bad"
  done
fi
# The metrics unit's command as the unit runs it (its user, groups and capabilities), into
# a directory that belongs to root and is writable by root alone, as Debian's
# prometheus-node-exporter makes /var/lib/prometheus/node-exporter. Only root can take
# another user's place.
if [ "$(id -u)" -eq 0 ]; then
  key() { sed -n "s/^$1=//p" "$metrics" | tail -1; }
  user=$(key User)
  user=${user:-root}
  run=(setpriv --reuid="$user" --regid="$(id -g "$user" 2>/dev/null || echo "$user")")
  groups=$(key SupplementaryGroups | tr ' ' ,)
  if [ -n "$groups" ]; then run+=(--groups="$groups"); else run+=(--init-groups); fi
  grep -qx 'CapabilityBoundingSet=' "$metrics" && run+=(--bounding-set=-all --inh-caps=-all)
  [ "$(key NoNewPrivileges)" = yes ] && run+=(--no-new-privs)
  mkdir -m 0755 "$work/textfile" "$work/metrics-cfg"
  chmod 0755 "$work"
  (umask "$(key UMask)"; PRT_NAMESPACE="pkgmetrics$$" PRT_CONFIG_DIR="$work/metrics-cfg" \
     "${run[@]}" "$build/tools/prtctl/prtctl" metrics --textfile "$work/textfile") >"$work/metrics.out" 2>&1 ||
    { cat "$work/metrics.out"; fail "the metrics unit's command, as $user, cannot write its file"; }
  [ -f "$work/textfile/prtlink.prom" ] || fail "the metrics unit's command wrote no file"
fi
# The places the man pages send an administrator to are in the packages.
for m in "$work"/root/usr/share/man/man*/*; do
  for path in $(zcat "$m" | grep -oE '/usr/share/[A-Za-z0-9_./-]*[A-Za-z0-9_/]' | sort -u); do
    [ -e "$work/root$path" ] || fail "$(basename "$m") names $path, which no package has"
  done
done
for m in "$work"/root/usr/share/man/man*/*; do
  file "$m" | grep -q "gzip compressed data, max compression" || fail "$(basename "$m"): $(file -b "$m")"
done
# The libraries: ldconfig through the trigger alone; shlibs that let a program built now run
# with any later version of the same SONAME (the first version with the interface).
since=$(sed -n 's/^set(PRT_SHLIBS_SINCE \([0-9.]*\))$/\1/p' "$src/cmake/install.cmake")
[ -n "$since" ] || fail "no PRT_SHLIBS_SINCE in cmake/install.cmake"
for pl in libprtlink1:prtlink libprtapi1:prtapi libkvr8260-1:KVR8260:prtsvc; do
  p=${pl%%:*}
  control=$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -t | sed 's|^\./||' | sort | tr '\n' ' ')
  [ "$control" = " control md5sums shlibs triggers " ] || fail "$p has the control files $control"
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
    fail "$p has no ldconfig trigger"
  shlibs=$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./shlibs)
  want=
  for lib in $(echo "${pl#*:}" | tr ':' ' '); do want+="lib$lib 1 $p (>= $since)"$'\n'; done
  [ "$shlibs" = "${want%$'\n'}" ] || fail "$p has the shlibs '$shlibs'"
done

# pkg-config, as an application's build asks it: the headers and libraries are in the
# system's directories, which pkg-config leaves out.
for pc in prtlink prtapi kvr8260 prtsvc; do
  got=$(PKG_CONFIG_LIBDIR="$work/root/usr/$libdir/pkgconfig" pkg-config --cflags --libs "$pc" | xargs)
  lib=$pc; [ "$pc" = kvr8260 ] && lib=KVR8260
  [ "$got" = "-l$lib" ] || fail "pkg-config --cflags --libs $pc: $got"
done

# The driver's state directory: made at boot (tmpfiles.d) and at installation (postinst);
# no file that any package installs is setuid or setgid; the CUPS backend is root's alone, and
# the postinst only takes back the setgid override of earlier versions.
grep -qx 'd /run/prtlink 2770 root dialout -' "$work/root/usr/lib/tmpfiles.d/prtlink.conf" ||
  fail "the tmpfiles.d entry does not make /run/prtlink 2770 root:dialout"
dpkg-deb -e "$(deb libprtlink-common)" "$work/control-common"
[ -x "$work/control-common/postinst" ] &&
  grep -q 'systemd-tmpfiles --create prtlink.conf' "$work/control-common/postinst" ||
  fail "no postinst that makes /run/prtlink"
# Purge takes /run/prtlink (the trace sections hold what was printed) and the metrics file.
[ -x "$work/control-common/postrm" ] && grep -q 'rm -rf /run/prtlink' "$work/control-common/postrm" ||
  fail "no postrm that removes /run/prtlink"
dpkg-deb -e "$(deb prtstack-tools)" "$work/control-tools"
grep -q 'rm -f /var/lib/prometheus/node-exporter/prtlink.prom' "$work/control-tools/postrm" ||
  fail "no postrm that removes the metrics file"
if has python3-prtstack; then
  dpkg-deb -e "$(deb python3-prtstack)" "$work/control-python"
  grep -q 'py3compile -p python3-prtstack' "$work/control-python/postinst" &&
    grep -q 'py3clean -p python3-prtstack' "$work/control-python/prerm" ||
    fail "python3-prtstack does not compile and clean its byte code"
fi
if has printer-driver-prtlink; then
  dpkg-deb -e "$(deb printer-driver-prtlink)" "$work/control-cups"
  mode=$(dpkg-deb -c "$(deb printer-driver-prtlink)" | awk '$6 == "./usr/lib/cups/backend/prtlink" {print $1, $2}')
  [ "$mode" = "-rwx------ root/root" ] || fail "the CUPS backend is '$mode', not -rwx------ root/root"
  if grep -q 'dpkg-statoverride .*--add' "$work/control-cups/postinst"; then
    fail "the postinst overrides the CUPS backend's mode: $(grep statoverride "$work/control-cups/postinst")"
  fi
  grep -q 'dpkg-statoverride --remove "$backend"' "$work/control-cups/postinst" ||
    fail "no postinst that takes back the setgid override of earlier versions"
fi
for p in "${packages[@]}"; do
  special=$(dpkg-deb -c "$(deb "$p")" | awk '$1 ~ /[sS]/ {print $1, $6}')
  [ -z "$special" ] || fail "$p installs setuid or setgid files: $special"
done

# A build without a package's part (no libcups, no Python) makes no packages unless told to.
if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/partial" -D CPACK_CMAKE_GENERATOR=Ninja \
     -D "CPACK_PRT_MISSING=printer-driver-prtlink (no libcups)" >"$work/partial.log" 2>&1 ||
   ! grep -q 'printer-driver-prtlink (no libcups)' "$work/partial.log"; then
  cat "$work/partial.log"
  fail "cpack made packages from a build that lacks one, or did not name it"
fi

# lintian: no error. The one warning that remains, and why it is accepted:
#   initial-upload-closes-no-bugs  the first changelog entry closes no Debian ITP bug: these
#                                  packages are not for the Debian archive
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$work"/out/*.deb >"$work/lintian.out" 2>&1 || true
  if grep -E '^E: ' "$work/lintian.out" >&2; then fail "lintian reports errors"; fi
  if grep -E '^W: ' "$work/lintian.out" |
       grep -vE ': initial-upload-closes-no-bugs ' >&2; then
    fail "lintian warns of more than the accepted warnings"
  fi
  lint="lintian: $(grep -c '^W: ' "$work/lintian.out" || true) accepted warnings, no error"
else
  lint="lintian not installed (scripts/deps.sh installs it)"
fi
echo "package_test: ${#packages[@]} packages of version $version checked; $lint"
