#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds two programs against it as
# applications would: one in C with pkg-config (libprtapi), one in C++ with
# find_package(prtstack) (libprtlink). Each prints a line on printer 1, served by the
# installed prtsim on a loopback port in a driver namespace of the test's own; the page the
# printer printed must hold both lines.
#
#   install_test.sh BUILD_DIR LIBDIR        (LIBDIR: the configured CMAKE_INSTALL_LIBDIR)
set -euo pipefail
build=$(cd "$1" && pwd)
libdir_rel=$2
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
sim=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$sim" ] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

# Every program that loads the driver does so in a state directory of the test's own.
export PRT_STATE_DIR="$work/state"
prefix=$work/prefix
libdir=$prefix/$libdir_rel
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The C program, with what pkg-config says about the installed prtapi.pc. -rpath-link lets
# the linker find libprtlink.so.1, which libprtapi.so needs, outside the system's paths.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags prtapi) "$here/print_line.c" \
  -o "$work/print_line" $(pkg-config --libs prtapi) "-Wl,-rpath-link,$libdir"

# The C++ program, through the installed CMake package; it must be the one in the prefix.
cmake -S "$here/cmake_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configure failed"; }
found=$(sed -n 's/^prtstack_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[ "$found" = "$libdir/cmake/prtstack" ] || fail "find_package found prtstack in '$found'"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "build failed"; }

# The installed tools find the installed libraries by themselves, under any prefix.
"$prefix/bin/prtctl" --help >"$work/prtctl.out" 2>&1 || { cat "$work/prtctl.out"; fail "installed prtctl does not run"; }

# The monitor's systemd unit names the kvrmon of this installation.
unit=$prefix/lib/systemd/user/kvrmon.service
grep -qx "ExecStart=$prefix/bin/kvrmon --syslog" "$unit" ||
  fail "the unit does not start $prefix/bin/kvrmon: $(grep ExecStart "$unit")"

export LD_LIBRARY_PATH=$libdir
[ "$("$work/consumer/kvr_link_check")" = 1 ] || fail "kvr_link_check did not run"

# The emulated printer, as installed, on a free loopback port.
export PRT_NAMESPACE="inst$$" PRT_RUNTIME_DIR="$work/run" PRT_CONFIG_DIR="$work/cfg"
mkdir -p "$PRT_CONFIG_DIR"
mkfifo "$work/sim.in"
"$prefix/bin/prtsim" --listen 127.0.0.1:0 --long-on <"$work/sim.in" >"$work/sim.out" &
sim=$!
exec 3>"$work/sim.in"   # prtsim serves while its standard input is open
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
addr=$(sed -n 's/^listening on //p' "$work/sim.out" | head -1)
[ -n "$addr" ] || fail "prtsim did not start"
cat >"$PRT_CONFIG_DIR/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://$addr"
REG

"$work/print_line" "INSTALLED C CONSUMER 4711" || fail "the pkg-config program failed"
"$work/consumer/print_line_x" "INSTALLED C++ CONSUMER 0815" || fail "the find_package program failed"

# The code-page and font files of the installation are found from where its library lies:
# not in the configuration directory, the current directory or the program's directory.
# The printer is switched off and on, so that the driver reloads its fonts, and code page
# 850 is not resident, so that it is downloaded from the installed 7395S.DCP.
[ -z "$(ls "$PRT_CONFIG_DIR" | grep -i -e '\.dcp$' -e '\.pch$')" ] || fail "data files in PRT_CONFIG_DIR"
if [ -d /usr/share/prtlink ] || [ -d /usr/local/share/prtlink ]; then
  echo "install_test: note: this machine has a system-wide data directory as well"
fi
echo "power cycle" >&3
(cd "$work" && env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "$prefix/bin/prtctl" codepage 850) \
  >"$work/codepage.out" 2>&1 || { cat "$work/codepage.out"; fail "prtctl codepage 850 failed"; }
grep -q "code page 850" "$work/codepage.out" || { cat "$work/codepage.out"; fail "no code page 850"; }
echo fonts >&3

echo page >&3
exec 3>&-
wait "$sim" || true
sim=
grep -q "unit=1 font=" "$work/sim.out" || { cat "$work/sim.out"; fail "the fonts were not reloaded after the power-on"; }
page=$(tail -n +2 "$work/sim.out")
first=$(grep -n 'INSTALLED C CONSUMER 4711' <<<"$page" | cut -d: -f1)
second=$(grep -n 'INSTALLED C++ CONSUMER 0815' <<<"$page" | cut -d: -f1)
if [ -z "$first" ] || [ -z "$second" ] || [ "$first" -ge "$second" ]; then
  echo "$page" >&2
  fail "the page does not hold both lines in order"
fi
echo "install_test: both programs printed on the emulated printer"
