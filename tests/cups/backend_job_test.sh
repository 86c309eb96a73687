#!/usr/bin/env bash
# The CUPS backend's end, run as the scheduler runs it (as root, with DEVICE_URI and TMPDIR)
# on the emulated printer:
#   - killed (SIGKILL) while a page waits for a sheet, it leaves no job directory
#     (TMPDIR/prtlink-cups-*) behind;
#   - canceled (SIGTERM) while the driver waits for a printer that stopped answering, it ends
#     within its grace time, says so, and leaves no job directory;
#   - a cover opened during the document is reported as cover-open (from the library's
#     noted reason, not its words) and the job fails;
#   - a printer whose port server is not there is said in words and as offline-report, and
#     the job waits to try again; canceled in that wait, it ends at once, says so and leaves
#     no job directory; an unconfigured printer whose default port cannot be opened stops
#     the queue, with why;
#   - with font files that are no font files, on a printer just switched on, the job prints
#     (the fonts are passed over) instead of looping on power-on resets.
#
#   backend_job_test.sh BUILD_DIR SOURCE_DIR [BACKEND]
#
# BACKEND: the program to run, by default the tests' build of the backend (which takes the
# configuration and state directories from the environment). Exit 77 (skipped) when not run
# as root.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
backend=${3:-$build/tests/cups/prtlink-testdirs}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the backend runs only as root, as the scheduler runs it: run this test as root"
  exit 77
fi

w=$(mktemp -d)
chmod 755 "$w"
sim_pid= job_pid=
stop_sim() {
  exec 3>&-
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  sim_pid=
}
cleanup() {
  [ -n "$job_pid" ] && { kill -9 "$job_pid" 2>/dev/null || true; }
  stop_sim
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $w" || rm -rf "$w"
}
trap cleanup EXIT
fail() { echo "backend_job_test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Waits up to $2 seconds for the command after it to succeed.
within() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  "$@"
}
no_job_dir() { [ -z "$(ls -A "$w/tmp")" ]; }
# Asks prtsim a command of one line of answer, and prints it: prtsim answers in order, so
# the answer is out once the answer to a command after it is (one it does not know, which
# it answers with its name).
ask() {
  local mark
  mark="end-of-answer-$(date +%s%N)"
  echo "$1" >&3
  echo "$mark" >&3
  within 10 grep -q "unknown command '$mark'" "$w/sim.out" || return 1
  grep -B1 "unknown command '$mark'" "$w/sim.out" | head -1
}
# The count of breaks the driver sent to the printer.
breaks_in() { ask stats | sed -n 's/.* breaks-in=\([0-9]*\) .*/\1/p'; }
# The driver's recovery is under way once it has broken the line since $breaks_before.
recovering() { [ "$(breaks_in)" -gt "$breaks_before" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# A printer on a loopback port with the configuration in $w/cfg; prtsim's options as given.
start_sim() {
  rm -f "$w/sim.in"
  mkfifo "$w/sim.in"
  "$build/emulator/prtsim" --listen 127.0.0.1:0 "$@" <"$w/sim.in" >"$w/sim.out" 2>&1 &
  sim_pid=$!
  exec 3>"$w/sim.in"
  for _ in $(seq 100); do grep -q '^listening on' "$w/sim.out" 2>/dev/null && break; sleep 0.05; done
  local addr
  addr=$(sed -n 's/^listening on //p' "$w/sim.out" | head -1)
  [ -n "$addr" ] || fail "prtsim did not start: $(cat "$w/sim.out")"
  cat >"$w/cfg/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://$addr"
REG
}

# Cancels the running job as the scheduler does (SIGTERM): it must end within its grace
# time, with exit status 0, say that the job was canceled, and leave no job directory.
cancel_job() {
  kill -TERM "$job_pid"
  local start rc=0
  start=$(date +%s%N)
  # The backend's grace time is 5 s.
  within 10 gone "$job_pid" || fail "the backend did not end within 10 s of SIGTERM: $(tail -3 "$w/job.err")"
  echo "ended $((($(date +%s%N) - start) / 1000000)) ms after SIGTERM"
  wait "$job_pid" || rc=$?
  job_pid=
  [ $rc -eq 0 ] || fail "exit status $rc after the cancel, not 0: $(tail -3 "$w/job.err")"
  grep -q '^INFO: Job canceled' "$w/job.err" ||
    fail "the backend did not say that the job was canceled: $(tail -3 "$w/job.err")"
  within 5 no_job_dir || fail "the canceled backend left $(ls -A "$w/tmp") in TMPDIR"
}

# Starts the job in the background, as the scheduler would.
start_job() {
  : >"$w/job.err"
  env -i DEVICE_URI=prtlink:/1 TMPDIR="$w/tmp" PRT_CONFIG_DIR="$w/cfg" PRT_STATE_DIR="$w/state" \
    PRT_NAMESPACE="jobtest$$" "$backend" 1 clerk statement 1 "" "$w/job.prn" 2>"$w/job.err" &
  job_pid=$!
}

mkdir -p "$w/cfg" "$w/state" "$w/tmp"
cp "$src"/data/*.DCP "$src"/data/*.PCH "$w/cfg/"
chgrp dialout "$w/state"
chmod 2770 "$w/state"
chown lp "$w/tmp"   # the scheduler's TempDir belongs to its user
printf '\033@\033CPage one\r\n\f\033CPage two\r\n\f' >"$w/job.prn"

step "killed while a page waits for a sheet"
start_sim --long-on
echo remove >&3
start_job
within 20 grep -q 'Waiting for a sheet for page 1' "$w/job.err" ||
  fail "the job does not wait for a sheet: $(cat "$w/job.err")"
[ -n "$(ls -A "$w/tmp")" ] || fail "no job directory in TMPDIR while the job runs"
kill -9 "$job_pid"
wait "$job_pid" 2>/dev/null || true
job_pid=
within 5 no_job_dir || fail "the killed backend left $(ls -A "$w/tmp") in TMPDIR"
stop_sim

step "canceled while the driver waits for a printer that has stopped answering"
# The line is cut under a printing job: the driver's recovery (breaks, repeated polls, a
# link reset) runs inside one call of the document library, for longer than a cancel waits.
# The answers stop once the job waits for its sheet: the backend says "Printing" before
# the transaction has started, whose start would fail at once without them and be tried
# again later.
start_sim --long-on
start_job
within 20 grep -q 'Waiting for a sheet for page 1' "$w/job.err" ||
  fail "the job does not wait for a sheet: $(cat "$w/job.err")"
breaks_before=$(breaks_in)
[ -n "$breaks_before" ] || fail "prtsim did not answer: $(tail -3 "$w/sim.out")"
echo 'fault lose-answer 999999999' >&3
within 20 recovering || fail "the driver did not begin its recovery: $(tail -3 "$w/sim.out")"
gone "$job_pid" && fail "the job ended before the cancel: $(cat "$w/job.err")"
grep -q 'trying again' "$w/job.err" && fail "the document ended before the cancel: $(cat "$w/job.err")"
cancel_job

step "a cover opened during the document"
stop_sim
start_sim
start_job
# The sheet goes in once the page waits for it; the page's first write meets the open cover.
within 20 grep -q 'Waiting for a sheet for page 1' "$w/job.err" ||
  fail "the job does not wait for a sheet: $(cat "$w/job.err")"
echo "completion status 01" >&3
echo insert >&3
within 30 gone "$job_pid" || fail "the job did not end after the cover opened: $(cat "$w/job.err")"
rc=0
wait "$job_pid" || rc=$?
job_pid=
grep -q '^STATE: +cover-open' "$w/job.err" || fail "no cover-open for the open cover: $(cat "$w/job.err")"
[ $rc -ne 0 ] || fail "the job ended by the cover succeeded: $(cat "$w/job.err")"
stop_sim

step "font files that are no font files, on a printer just switched on"
for f in "$w"/cfg/*.PCH; do printf 'this is no font file\n' >"$f"; done
start_sim --clerk 100
start_job
within 30 gone "$job_pid" || fail "the job did not end within 30 s: $(tail -3 "$w/job.err")"
rc=0
wait "$job_pid" || rc=$?
job_pid=
[ $rc -eq 0 ] || fail "exit status $rc: $(tail -3 "$w/job.err")"
grep -q '^INFO: Printed' "$w/job.err" || fail "the job did not print: $(tail -3 "$w/job.err")"
stop_sim

step "a port server that is not there, and a printer without configuration"
closed="rfc2217://127.0.0.1:1"
cat >"$w/cfg/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="$closed"
REG
start_job
within 20 grep -q 'connection refused by 127.0.0.1:1' "$w/job.err" ||
  fail "the refused port is not said: $(cat "$w/job.err")"
grep -q '^STATE: +offline-report' "$w/job.err" || fail "a refused port is no offline-report: $(cat "$w/job.err")"
gone "$job_pid" && fail "the job ended instead of waiting for the port server: $(cat "$w/job.err")"
within 10 grep -q 'trying again in' "$w/job.err" || fail "the job does not wait to try again: $(cat "$w/job.err")"
# Canceled in its pause before the next try: the pause ends on the signal, before the 5 s
# of grace that would end a backend stuck in the library.
cancel_job
grep -q 'did not end in time' "$w/job.err" && fail "the pause did not end on the cancel: $(tail -3 "$w/job.err")"

step "started with its standard streams closed, waiting to try again"
# Its own pipes take no standard stream's number: a message to standard error written into
# the pipe that wakes the pause would end every pause at once, and the job would try again
# without a pause.
env -i DEVICE_URI=prtlink:/1 TMPDIR="$w/tmp" PRT_CONFIG_DIR="$w/cfg" PRT_STATE_DIR="$w/state" \
  PRT_NAMESPACE="jobtest$$" "$backend" 1 clerk statement 1 "" "$w/job.prn" <&- >&- 2>&- &
job_pid=$!
# The job directory is made after the backend's pipes; its pause follows the refused port.
within 20 bash -c '[ -n "$(ls -A "$1")" ]' _ "$w/tmp" || fail "the job made no job directory"
for fd in 0 1 2; do
  t=$(readlink "/proc/$job_pid/fd/$fd" 2>/dev/null) || continue
  case $t in
    pipe:*) [ "$(find "/proc/$job_pid/fd" -lname "$t" | wc -l)" -lt 2 ] ||
      fail "descriptor $fd (standard stream) is a pipe of the backend's own, both ends in it" ;;
  esac
done
kill -TERM "$job_pid"
within 10 gone "$job_pid" || fail "the backend did not end within 10 s of SIGTERM"
rc=0
wait "$job_pid" || rc=$?
job_pid=
[ $rc -eq 0 ] || fail "exit status $rc after the cancel, not 0"
within 5 no_job_dir || fail "the canceled backend left $(ls -A "$w/tmp") in TMPDIR"
cat >"$w/cfg/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="$closed"
REG
start_job
within 20 gone "$job_pid" || fail "the job for an unconfigured printer did not end: $(cat "$w/job.err")"
rc=0
wait "$job_pid" || rc=$?
job_pid=
[ $rc -eq 4 ] || fail "exit status $rc for an unconfigured printer, not 4 (stop the queue): $(cat "$w/job.err")"
grep -q '^ERROR: Printer 1: printer 1 is not configured' "$w/job.err" ||
  fail "the missing configuration is not said: $(cat "$w/job.err")"

echo "backend_job_test: all passed"
