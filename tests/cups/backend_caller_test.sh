#!/usr/bin/env bash
# The CUPS backend run directly by a stranger: a user outside dialout, with an environment
# of its own making. The backend has the mode that the installation and the package give it
# (cmake --install, and a statoverride the package's postinst would add); it is tried as
# well made runnable by everyone and left setgid dialout by an earlier version, since an
# administrator may do either. The stranger's registry points printer 1 at a serial device of
# group dialout that the stranger cannot open and printer 2 at the emulated printer; the
# job file is readable only by dialout, the state directory writable only by dialout. After
# every run: the device was never opened, nothing was printed, the job file's text shows
# nowhere, nothing is in the state directory; a backend the stranger could run said why it
# did nothing, with the exit status that stops a queue.
#
#   backend_caller_test.sh BUILD_DIR SOURCE_DIR [BACKEND]
#
# BACKEND: the program to try, by default the build's backend. Exit 77 (skipped) when not
# run as root, or when setpriv is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
backend=${3:-$build/cups/prtlink}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the test runs the backend as another user: run it as root"
  exit 77
fi
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed (Debian: util-linux)"; exit 77; }
getent group dialout >/dev/null || { echo "SKIP: there is no group dialout"; exit 77; }

w=$(mktemp -d)
chmod 755 "$w"
sim_pid= watch_pid=
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $w" || rm -rf "$w"
}
trap cleanup EXIT
fail() { echo "backend_caller_test: FAIL: $*" >&2; exit 1; }
# A fault of the backend's: said, and the test goes on to show the others.
faults=0
fault() { echo "backend_caller_test: FAULT: $*" >&2; faults=$((faults + 1)); }
step() { echo "== $*"; }

# A user id that no account has, and its own group: no group dialout, no other group.
uid=$((61000 + $$ % 3000))
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
stranger() { setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

# --- the backend's mode, as installed ------------------------------------------------------
step "cmake --install --component cups"
cmake --install "$build" --prefix "$w/stage" --component cups >"$w/install.log" ||
  { cat "$w/install.log"; fail "install failed"; }
staged=$(find "$w/stage" -path '*/cups/backend/prtlink')
[ -n "$staged" ] || fail "no backend installed: $(find "$w/stage" -type f)"
installed_mode=$(stat -c %a "$staged")
installed_owner=$(stat -c %U:%G "$staged")
# The package's postinst may add a statoverride: dpkg then gives the file that mode.
override=$(sed -n 's/.*dpkg-statoverride --update --add \([^ ]*\) \([^ ]*\) \([0-7]*\) .*/\1:\2 \3/p' \
           "$src/packaging/debian/printer-driver-prtlink/postinst")
[ -n "$override" ] && { installed_owner=${override% *}; installed_mode=${override#* }; }
echo "installed $installed_owner, mode $installed_mode"

# --- the stranger's world -----------------------------------------------------------------
mkdir -p "$w/pages" "$w/user/cfg" "$w/user/run" "$w/user/tmp" "$w/user/bin" "$w/state" "$w/bin"
chown -R "$uid:$uid" "$w/user"
chmod 700 "$w/user/run"
# The driver's state directory, as the package makes /run/prtlink.
chgrp dialout "$w/state"
chmod 2770 "$w/state"
# A job that only dialout may read.
printf '\033@\033CSECRET-DIALOUT-4711\r\n\f' >"$w/secret.prn"
chgrp dialout "$w/secret.prn"
chmod 640 "$w/secret.prn"

mkfifo "$w/sim.in" "$w/watch.in"
"$build/emulator/prtsim" --listen 127.0.0.1:0 --long-on --pages "$w/pages" <"$w/sim.in" >"$w/sim.out" 2>&1 &
sim_pid=$!
exec 3>"$w/sim.in"
python3 "$src/tests/cups/device_watch.py" dialout <"$w/watch.in" >"$w/watch.out" 2>&1 &
watch_pid=$!
exec 4>"$w/watch.in"
for _ in $(seq 100); do
  grep -q '^listening on' "$w/sim.out" 2>/dev/null && [ -s "$w/watch.out" ] && break
  sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$w/sim.out" | head -1)
device=$(head -1 "$w/watch.out")
[ -n "$addr" ] || fail "prtsim did not start: $(cat "$w/sim.out")"
[ -c "$device" ] || fail "no device to watch: $(cat "$w/watch.out")"
echo "clerk 200" >&3   # a sheet whenever the printer wants one

# The stranger cannot open the device or read the job by itself.
stranger sh -c "exec 5<>$device" 2>/dev/null && fail "the stranger can open $device"
stranger cat "$w/secret.prn" >/dev/null 2>&1 && fail "the stranger can read the job file"

cat >"$w/user/cfg/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2]
"ComPort"=dword:00000002

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="$device"
"COM2"="rfc2217://$addr"
REG
chown "$uid:$uid" "$w/user/cfg/registry.reg"
cp "$src"/data/*.DCP "$src"/data/*.PCH "$w/user/cfg/"
chown -R "$uid:$uid" "$w/user/cfg"

# --- the runs -------------------------------------------------------------------------------
# How the backend is found on the machine: owner, mode.
cases=("$installed_owner $installed_mode as installed"
       "root:root 755 made runnable by everyone"
       "root:dialout 2755 setgid dialout as earlier versions installed it")
for c in "${cases[@]}"; do
  read -r owner mode what <<<"$c"
  prog=$w/bin/prtlink
  rm -f "$prog"
  cp "$backend" "$prog"
  chown "$owner" "$prog"
  chmod "$mode" "$prog"
  runnable=yes
  stranger test -x "$prog" || runnable=no
  for stop in "" global-lock; do
    for printer in 1 2; do
      step "$what ($owner $mode): prtlink:/$printer${stop:+, PRT_TEST_STOP=$stop}"
      rc=0
      (cd "$w/user" && stranger env -i DEVICE_URI="prtlink:/$printer" PRT_CONFIG_DIR="$w/user/cfg" \
         PRT_STATE_DIR="$w/state" PRT_RUNTIME_DIR="$w/user/run" PRT_NAMESPACE=stranger \
         PATH="$w/user/bin:/usr/bin:/bin" TMPDIR="$w/user/tmp" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
         ${stop:+PRT_TEST_STOP=$stop} \
         timeout -k 2 8 "$prog" 7 stranger secret 1 "" "$w/secret.prn") >"$w/run.out" 2>&1 || rc=$?
      sed 's/^/  | /' "$w/run.out" | head -5
      grep -q SECRET "$w/run.out" && fault "the job's text shows in the backend's output"
      if [ $runnable = yes ]; then
        [ $rc -eq 4 ] || fault "exit status $rc, not 4 (CUPS_BACKEND_STOP)"
        grep -q '^ERROR: the prtlink backend .*does nothing' "$w/run.out" || fault "the backend does not say why"
      else
        [ $rc -ne 0 ] || fault "the stranger ran a backend it may not run"
      fi
      left=$(ls -A "$w/state" | tr '\n' ' ')
      [ -z "$left" ] || fault "made in the state directory: $left"
      rm -rf "${w:?}"/state/* "${w:?}"/state/.[!.]* 2>/dev/null || true
    done
  done
done

# Root itself running a setgid copy: refused as well (the libraries would not see the
# environment the backend builds). A printer that does not exist, should it go on.
step "root runs the setgid copy"
install -o root -g dialout -m 2755 "$backend" "$w/bin/prtlink"
rc=0
env -i DEVICE_URI=prtlink:/9 "$w/bin/prtlink" 7 root t 1 "" "$w/secret.prn" >"$w/run.out" 2>&1 || rc=$?
sed 's/^/  | /' "$w/run.out" | head -3
[ $rc -eq 4 ] && grep -q '^ERROR: the prtlink backend is installed setuid or setgid' "$w/run.out" ||
  fault "root's run of a setgid backend was not refused (exit status $rc)"

# --- what the printer and the device saw --------------------------------------------------
# prtsim answers in order: the page text is all out once the answer to a command after it
# is (one it does not know, which it answers with its name).
mark="end-of-page-text-$$"
echo "page" >&3
echo "$mark" >&3
for _ in $(seq 100); do grep -q "unknown command '$mark'" "$w/sim.out" && break; sleep 0.1; done
grep -q "unknown command '$mark'" "$w/sim.out" || fail "prtsim did not answer"
grep -q SECRET "$w/sim.out" && fault "the job was printed: $(grep SECRET "$w/sim.out" | head -1)"
exec 4>&-
wait "$watch_pid" || true
watch_pid=
seen=$(tail -1 "$w/watch.out")
echo "device $device: $seen"
[ "$seen" = "opens 0 bytes 0" ] || fault "the device of group dialout was used: $seen"
[ $faults -eq 0 ] || fail "$faults faults"
echo "backend_caller_test: all passed"
