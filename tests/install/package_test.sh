#!/usr/bin/env bash
# Builds the Debian packages from the build (cpack -G DEB) and checks them: one package per
# part (each run-time library, the development files, the tools, the emulated printer),
# their control fields and dependencies (computed by dpkg-shlibdeps, between our own
# packages by exact version; the tools without cairo), the files each carries, copyright
# and changelog in each, compressed man pages, the ldconfig trigger of the libraries, the
# monitor's unit naming /usr/bin/kvrmon; unpacked, the SONAME links resolve. Then lintian
# on every package: no error, and no warning but those explained below.
#
#   package_test.sh BUILD_DIR LIBDIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
libdir=$2
src=$(cd "$3" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# The packages are made from the build as it is. With the build's own (Makefile) generator
# cpack would first run its "preinstall" target, which builds everything out of date; the
# Ninja generator has no such target, so naming it here only skips that step.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CMAKE_GENERATOR=Ninja \
  >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }

deb() { ls "$work"/out/"$1"_*.deb 2>/dev/null | head -1; }
packages=(libprtlink1 libprtapi1 libkvr8260-1 libprtstack-dev prtstack-tools prtsim)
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
depends_on libprtapi1 "libprtlink1 \\(= $version\\)"
depends_on libkvr8260-1 "libprtapi1 \\(= $version\\)"
depends_on prtstack-tools "libkvr8260-1 \\(= $version\\)"
depends_on libprtstack-dev "libprtlink1 \\(= $version\\)"
depends_on prtsim "libcairo2 \\(>= [^)]*\\)"
! grep -q cairo <<<"$(field prtstack-tools Depends)" || fail "the tools pull in cairo: $(field prtstack-tools Depends)"

# Each file in its package.
expect() { # PACKAGE FILE...
  local p=$1; shift
  for f in "$@"; do grep -qxF "$f" "$work/$p.files" || fail "not in $p: $f"; done
}
L=usr/$libdir
expect libprtlink1 $L/libprtlink.so.1.0.0 $L/libprtlink.so.1 usr/lib/udev/rules.d/60-prtlink.rules
for f in "$src"/data/*.DCP "$src"/data/*.PCH; do expect libprtlink1 "usr/share/prtlink/$(basename "$f")"; done
expect libprtapi1 $L/libprtapi.so.1.0.0 $L/libprtapi.so.1
expect libkvr8260-1 $L/libKVR8260.so.1.0.0 $L/libKVR8260.so.1
expect libprtstack-dev usr/include/prtcodes.h usr/include/prtlink.h usr/include/prtapi.h usr/include/kvr8260.h \
  $L/libprtlink.so $L/libprtapi.so $L/libKVR8260.so \
  $L/pkgconfig/prtlink.pc $L/pkgconfig/prtapi.pc $L/pkgconfig/kvr8260.pc \
  $L/cmake/prtstack/prtstackConfig.cmake $L/cmake/prtstack/prtstackConfigVersion.cmake
expect prtstack-tools usr/bin/prtctl usr/bin/prttrace usr/bin/kvrmon usr/lib/systemd/user/kvrmon.service \
  usr/share/doc/prtstack-tools/examples/registry.reg usr/share/doc/prtstack-tools/examples/KVR73x5.INI \
  usr/share/man/man1/prtctl.1.gz usr/share/man/man1/prttrace.1.gz usr/share/man/man1/kvrmon.1.gz \
  usr/share/man/man5/prtlink.5.gz
expect prtsim usr/bin/prtsim usr/share/man/man1/prtsim.1.gz
for p in libprtlink1 libprtapi1 libkvr8260-1; do
  ! grep -q "^usr/bin/\|^usr/include/" "$work/$p.files" || fail "$p carries programs or headers"
done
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
grep -qx "ExecStart=/usr/bin/kvrmon --syslog" "$work/root/usr/lib/systemd/user/kvrmon.service" ||
  fail "the unit: $(grep ExecStart "$work/root/usr/lib/systemd/user/kvrmon.service")"
for m in "$work"/root/usr/share/man/man*/*; do
  file "$m" | grep -q "gzip compressed data, max compression" || fail "$(basename "$m"): $(file -b "$m")"
done
for p in libprtlink1 libprtapi1 libkvr8260-1; do
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./triggers 2>/dev/null | grep -qx "activate-noawait ldconfig" ||
    fail "$p has no ldconfig trigger"
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./shlibs 2>/dev/null | grep -q "^lib" ||
    fail "$p has no shlibs file"
done

# lintian: no error. The warnings that remain, and why they are accepted:
#   initial-upload-closes-no-bugs  the first changelog entry closes no Debian ITP bug: these
#                                  packages are not for the Debian archive
#   maintscript-calls-ldconfig     cpack writes postinst and postrm calling ldconfig for
#                                  every library package; the packages carry the ldconfig
#                                  trigger as well, which is what lintian asks for
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$work"/out/*.deb >"$work/lintian.out" 2>&1 || true
  if grep -E '^E: ' "$work/lintian.out" >&2; then fail "lintian reports errors"; fi
  if grep -E '^W: ' "$work/lintian.out" |
       grep -vE ': (initial-upload-closes-no-bugs|maintscript-calls-ldconfig) ' >&2; then
    fail "lintian warns of more than the accepted warnings"
  fi
  lint="lintian: $(grep -c '^W: ' "$work/lintian.out" || true) accepted warnings, no error"
else
  lint="lintian not installed (scripts/deps.sh installs it)"
fi
echo "package_test: ${#packages[@]} packages of version $version checked; $lint"
