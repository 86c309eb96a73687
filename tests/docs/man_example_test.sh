#!/bin/sh
# The way prtctl(1) gives to try the tools without hardware, run as written in a script
# (where a background job's standard input is /dev/null): the registry of FILES, then
#   prtsim --listen 127.0.0.1:4001 &
#   prtctl --timeout 3000 info
# with a free port in place of 4001, in a namespace and directories of the test's own.
# Then the driver's counters file is where FILES of prtctl(1) says.
#
#   man_example_test.sh PRTSIM_DIR PRTCTL_DIR MAN_DIR
set -eu
work=$(mktemp -d)
sim=
cleanup() { [ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export PATH="$1:$2:$PATH" PRT_NAMESPACE="manex$$" PRT_RUNTIME_DIR="$work/run" PRT_CONFIG_DIR="$work/cfg" \
    PRT_STATE_DIR="$work/state"
mkdir -p "$PRT_CONFIG_DIR"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$PRT_CONFIG_DIR/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001
"BaudRate"=dword:00002580

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://127.0.0.1:$port"
REG
prtsim --listen 127.0.0.1:$port >"$work/sim.out" &
sim=$!
prtctl --timeout 3000 info >"$work/info.out" 2>&1 || { cat "$work/info.out" "$work/sim.out"; exit 1; }
grep -q "model          0x1C" "$work/info.out" || { cat "$work/info.out"; exit 1; }
# Still serving: the next command too.
prtctl status >"$work/status.out" 2>&1 || { cat "$work/status.out"; exit 1; }
kill "$sim"
wait "$sim" || true
sim=
# FILES names the counters file as $VARIABLE/prtlink.counters (with the namespace before it).
var=$(sed -n 's|^\.I \$\(PRT_[A-Z_]*\)/prtlink\.counters$|\1|p' "$3/prtctl.1")
[ -n "$var" ] || { echo "prtctl(1) FILES names no prtlink.counters"; exit 1; }
eval "dir=\${$var}"
[ -f "$dir/$PRT_NAMESPACE.prtlink.counters" ] ||
    { echo "prtctl(1) says \$$var/prtlink.counters; not there:"; ls -R "$work"; exit 1; }
echo "man page example: prtsim served in the background, prtctl info and status answered;" \
    "the counters file is in \$$var"
