#!/usr/bin/env bash
# Builds the Debian package from the build (cpack -G DEB, its dependencies computed by
# dpkg-shlibdeps) and checks it: the control fields, the files it carries, and that it
# unpacks into a scratch root with the libraries' SONAME links resolving.
#
#   package_test.sh BUILD_DIR LIBDIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
libdir=$2
src=$(cd "$3" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# The package is made from the build as it is. With the build's own (Makefile) generator
# cpack would first run its "preinstall" target, which builds everything out of date; the
# Ninja generator has no such target, so naming it here only skips that step.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CMAKE_GENERATOR=Ninja \
  >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = prtstack ] || fail "Package is '$(field Package)'"
[ -n "$(field Version)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Section)" ] ||
  fail "Version, Maintainer or Section missing"
# Computed, not listed by hand: the C and C++ run-time libraries the binaries need.
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  grep -q "\b$lib (>= " <<<"$depends" || fail "Depends lacks $lib: '$depends'"
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/files"
want=(usr/"$libdir"/libprtlink.so.1.0.0 usr/"$libdir"/libprtapi.so.1.0.0 usr/"$libdir"/libKVR8260.so.1.0.0
      usr/"$libdir"/libprtlink.so usr/"$libdir"/libprtapi.so usr/"$libdir"/libKVR8260.so
      usr/include/prtlink.h usr/include/prtapi.h usr/include/kvr8260.h
      usr/"$libdir"/pkgconfig/prtlink.pc usr/"$libdir"/pkgconfig/prtapi.pc usr/"$libdir"/pkgconfig/kvr8260.pc
      usr/"$libdir"/cmake/prtstack/prtstackConfig.cmake usr/"$libdir"/cmake/prtstack/prtstackConfigVersion.cmake
      usr/bin/prttrace usr/bin/kvrmon usr/bin/prtsim usr/bin/prtctl
      usr/lib/udev/rules.d/60-prtlink.rules usr/lib/systemd/user/kvrmon.service
      usr/lib/systemd/system/prtlink-metrics.service usr/lib/systemd/system/prtlink-metrics.timer
      usr/lib/tmpfiles.d/prtlink.conf
      usr/share/doc/prtstack/examples/registry.reg usr/share/doc/prtstack/examples/KVR73x5.INI)
for f in "$src"/data/*.DCP "$src"/data/*.PCH; do want+=(usr/share/prtlink/"$(basename "$f")"); done
for f in "$src"/doc/man/*.[15]; do want+=(usr/share/man/man"${f##*.}"/"$(basename "$f")"); done
missing=()
for f in "${want[@]}"; do grep -qxF "$f" "$work/files" || missing+=("$f"); done
[ ${#missing[@]} -eq 0 ] || fail "not in the package: ${missing[*]}"

# Unpacked, each library's SONAME link leads to the library, whose SONAME it is.
dpkg-deb -x "$deb" "$work/root"
for lib in prtlink prtapi KVR8260; do
  so="$work/root/usr/$libdir/lib$lib.so.1"
  [ -f "$(readlink -f "$so")" ] || fail "lib$lib.so.1 does not resolve"
  objdump -p "$so" | grep -q "SONAME *lib$lib.so.1$" || fail "lib$lib.so.1 has another SONAME"
done

# The driver's state directory: made at boot (tmpfiles.d) and at installation (postinst).
grep -qx 'd /run/prtlink 2770 root dialout -' "$work/root/usr/lib/tmpfiles.d/prtlink.conf" ||
  fail "the tmpfiles.d entry does not make /run/prtlink 2770 root:dialout"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] && grep -q 'systemd-tmpfiles --create prtlink.conf' "$work/control/postinst" ||
  fail "no postinst that makes /run/prtlink"
grep -q 'dpkg-statoverride --update --add root dialout 2755 "$backend"' "$work/control/postinst" ||
  fail "no postinst that makes the CUPS backend setgid dialout"
echo "package_test: $(basename "$deb"), ${#want[@]} files checked, Depends: $depends"
