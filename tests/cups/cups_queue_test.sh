#!/usr/bin/env bash
# A CUPS queue for the emulated printer, on Debian's own scheduler: cupsd runs in the
# foreground with a configuration of its own in a scratch directory (its own spool, log,
# cache and state, a private socket, no browsing), its ServerBin a private tree of Debian's
# filters and backends with ours beside them, so that nothing is installed. The backend is
# set up as the package sets it up, root:root 0700, so that the scheduler runs it as root and
# it makes itself lp with the group dialout; the driver's state directory is root:dialout
# 2770. It is the tests' build of the backend, which takes the configuration directory, the
# state directory and the namespace from the scheduler's SetEnv lines.
#
#   cups_queue_test.sh BUILD_DIR SOURCE_DIR
#
# Exit 77 (skipped) when cupsd is missing or the test does not run as root. KEEP=1 keeps the scratch directory (the
# scheduler's log, the pages) and says where it is.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

for tool in cupsd lpadmin lpinfo lp lpstat cancel; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "SKIP: $tool is not installed (Debian: cups-daemon cups-client; scripts/deps.sh installs them)"
    exit 77
  fi
done
export PATH=$PATH:/usr/sbin
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the backend runs only as root, as the scheduler runs it: run this test as root"
  exit 77
fi

w=$(mktemp -d)
chmod 755 "$w"   # the backend, run as lp, reads the configuration below it
sim_pid= cupsd_pid=
cleanup() {
  local rc=$?
  exec 3>&- 2>/dev/null || true
  [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    echo "--- scheduler log (last 60 lines)"; tail -60 "$w/log/error_log" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] && echo "kept $w" || rm -rf "$w"
}
trap cleanup EXIT
fail() { echo "cups_queue_test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# --- the emulated printer ---------------------------------------------------------------
mkdir -p "$w/cfg" "$w/pages"
cp "$src"/data/*.DCP "$src"/data/*.PCH "$w/cfg/"
mkfifo "$w/sim.in"
"$build/emulator/prtsim" --listen 127.0.0.1:0 --long-on --pages "$w/pages" <"$w/sim.in" >"$w/sim.out" 2>&1 &
sim_pid=$!
exec 3>"$w/sim.in"
for _ in $(seq 100); do grep -q '^listening on' "$w/sim.out" 2>/dev/null && break; sleep 0.05; done
addr=$(sed -n 's/^listening on //p' "$w/sim.out" | head -1)
[ -n "$addr" ] || fail "prtsim did not start: $(cat "$w/sim.out")"
sim() { echo "$*" >&3; }

cat >"$w/cfg/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]
"CTS_Line"=dword:00000001

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001
"BaudRate"=dword:00002580

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_2]
"ComPort"=dword:00000007

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://$addr"
"COM7"="/dev/ttyUSB5"
REG

# --- the scheduler ------------------------------------------------------------------------
mkdir -p "$w/root/ppd" "$w/spool/tmp" "$w/cache" "$w/state" "$w/log" "$w/bin/backend" "$w/bin/filter" \
         "$w/prtstate"
for d in /usr/lib/cups/*; do
  case $(basename "$d") in backend|filter) ;; *) ln -s "$d" "$w/bin/";; esac
done
for f in /usr/lib/cups/backend/* /usr/lib/cups/filter/*; do
  ln -s "$f" "$w/bin/$(basename "$(dirname "$f")")/"
done
install -m 0700 "$build/tests/cups/prtlink-testdirs" "$w/bin/backend/prtlink"
install -m 0755 "$build/cups/texttoprtlink" "$w/bin/filter/texttoprtlink"
ns="cupstest$$"
# The driver's state directory belongs to the printing group, which the backend keeps.
chgrp dialout "$w/prtstate"
chmod 2770 "$w/prtstate"
chown lp "$w/spool/tmp"

cat >"$w/root/cups-files.conf" <<EOF
ServerRoot $w/root
ServerBin $w/bin
RequestRoot $w/spool
TempDir $w/spool/tmp
CacheDir $w/cache
StateDir $w/state
ErrorLog $w/log/error_log
AccessLog $w/log/access_log
PageLog $w/log/page_log
Printcap $w/printcap
User lp
Sandboxing relaxed
SetEnv PRT_NAMESPACE $ns
SetEnv PRT_CONFIG_DIR $w/cfg
SetEnv PRT_STATE_DIR $w/prtstate
EOF
cat >"$w/root/cupsd.conf" <<EOF
Listen $w/cups.sock
Browsing No
WebInterface No
LogLevel debug
JobRetryInterval 1
MaxLogSize 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cupsd -f -c "$w/root/cupsd.conf" -s "$w/root/cups-files.conf" >"$w/log/cupsd.out" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER=$w/cups.sock
for _ in $(seq 100); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.1; done
lpstat -r | grep -q "is running" || fail "cupsd did not start: $(cat "$w/log/cupsd.out")"

# Polls `lpstat -l -p passbook` (or another command) until its output matches, at most
# $2 seconds.
wait_for() {
  local pattern=$1 seconds=$2; shift 2
  local out
  for _ in $(seq $((seconds * 10))); do
    out=$("$@" 2>&1 || true)
    grep -qE "$pattern" <<<"$out" && { printf '%s\n' "$out"; return 0; }
    sleep 0.1
  done
  printf '%s\n' "$out" >&2
  return 1
}
printer_state() { lpstat -l -p passbook; }
job_state() { lpstat -W "$1" -l -o passbook; }
# The page text as prtsim has it now: prtsim answers its commands in order, so the text is
# all out once the answer to a command after it is (one it does not know, which it answers
# with its name).
pages_text() {
  local mark
  mark="end-of-page-text-$(date +%s%N)"
  sim page
  sim "$mark"
  wait_for "unknown command '$mark'" 15 cat "$w/sim.out" >/dev/null || fail "prtsim did not answer"
  cat "$w/sim.out"
}
count() { grep -c -- "$1" <<<"$2" || true; }

# --- lpinfo and lpadmin -------------------------------------------------------------------
step "lpinfo -v"
devices=$(lpinfo -v)
grep "prtlink" <<<"$devices"
grep -q '^direct prtlink:/1$' <<<"$devices" || fail "printer 1 not listed"
grep -q '^direct prtlink:/2$' <<<"$devices" || fail "printer 2 not listed"
lpinfo -l -v | grep -A4 'uri = prtlink:/2' | grep -q 'info = Passbook printer 2 (COM7: /dev/ttyUSB5)' ||
  fail "printer 2's port not described: $(lpinfo -l -v | grep -A4 prtlink:/2)"

step "lpadmin -p passbook -v prtlink:/1 -P prtlink-passbook.ppd -E"
lpadmin -p passbook -v prtlink:/1 -P "$src/cups/prtlink-passbook.ppd" -E -o printer-error-policy=abort-job
lpstat -v passbook

# --- a text in UTF-8 over three pages; the sheet leaves with each form feed -------------
# The clerk hands no sheet by itself (an hour): each one is put in by this test.
sim clerk 3600000
sim insert
{
  printf 'Kontoauszug Schönbrunner Straße 7 – Café du Château, José Peña, Ålesund\n'
  for i in $(seq 2 130); do printf 'Zeile %03d  Überweisung %d,00 €\n' "$i" "$i"; done
  printf 'Letzte Zeile: Grüße aus Köln\n'
} >"$w/statement.txt"
step "lp -d passbook statement.txt (131 lines: three pages of 63 lines)"
job=$(lp -d passbook -t statement "$w/statement.txt" | sed -n 's/request id is \([^ ]*\).*/\1/p')
echo "job $job"
step "page 2 waits for a sheet: lpstat -l -p passbook"
state=$(wait_for 'Waiting for a sheet for page 2' 15 printer_state) || fail "no wait for page 2 shown"
printf '%s\n' "$state"
grep -q 'Alerts: .*media-empty' <<<"$state" || fail "media-empty not among the printer's alerts"
sim insert
step "sheet in: page 3 waits next"
state=$(wait_for 'Waiting for a sheet for page 3' 15 printer_state) || fail "no wait for page 3 shown"
printf '%s\n' "$state"
sim insert
step "sheet in: the job completes"
wait_for "$job" 20 lpstat -W completed -o passbook >/dev/null || fail "job $job did not complete"
state=$(printer_state)
printf '%s\n' "$state"
grep -q 'Alerts: none' <<<"$state" || fail "alerts left after the job: $state"
# The sheet's absence was cleared as each sheet came, while the job went on, not at its end.
n=${job#passbook-}
trail=$(grep -E "\[Job $n\] (STATE: |Waiting|Printing page)" "$w/log/error_log" | sed 's/.*\] //')
printf '%s\n' "$trail"
[ "$(tr '\n' '|' <<<"$trail")" = "STATE: -media-empty,cover-open,offline-report|STATE: +media-empty|Waiting for a sheet for page 2|STATE: -media-empty|Printing page 2|STATE: +media-empty|Waiting for a sheet for page 3|STATE: -media-empty|Printing page 3|" ] ||
  fail "the job's state did not follow the sheets"
pages=$(pages_text)
# Three pages, broken after 63 lines each.
grep -A1 "Zeile 063" <<<"$pages" | tail -1 | grep -q $'^\f$' || fail "no page break after line 63"
grep -A1 'Zeile 126' <<<"$pages" | tail -1 | grep -q $'^\f$' || fail "no page break after line 126"
# The pictures as prtsim lists them once it has written them: three, no fourth.
sim pages
wait_for 'page-003.png' 5 cat "$w/sim.out" >/dev/null || fail "no third page picture"
grep -q 'page-004.png' "$w/sim.out" && fail "more than three pages"
grep -q "\[Job ${job#passbook-}\] printer 1 as user lp, group lp, extra group dialout" "$w/log/error_log" ||
  fail "the backend did not run as lp with the extra group dialout"

for text in 'Schönbrunner Straße 7' 'Café du Château, José Peña, Ålesund' 'Zeile 063' 'Zeile 064' \
            'Zeile 130' 'Letzte Zeile: Grüße aus Köln'; do
  [ "$(count "$text" "$pages")" -eq 1 ] || fail "'$text' printed $(count "$text" "$pages") times"
done


# --- a print stream as it is --------------------------------------------------------------
# The sheets are still put in by this test, none between jobs: the printer keeps the events
# of its sheets for the next job (the driver no longer resets a printer it knows), so a
# sheet handed and taken out again between jobs would reach the next job as two events.
python3 "$src/scripts/sample_document.py" >"$w/statement.prn"
step "lp -d passbook -o raw statement.prn"
job=$(lp -d passbook -o raw -t stream "$w/statement.prn" | sed -n 's/request id is \([^ ]*\).*/\1/p')
for page in 1 2; do
  wait_for "Waiting for a sheet for page $page" 15 printer_state >/dev/null ||
    fail "no wait for page $page of the stream shown"
  sim insert
done
wait_for "$job" 20 lpstat -W completed -o passbook >/dev/null || fail "job $job did not complete"
pages=$(pages_text)
for text in 'Sparkasse dankt für Ihr Vertrauen' 'Miete Schönbrunner Straße 7' 'Buchhandlung Ålesund'; do
  [ "$(count "$text" "$pages")" -eq 1 ] || fail "'$text' printed $(count "$text" "$pages") times"
done

# --- cancel a job that waits for a sheet; the next job prints at once ---------------------
sim clerk 0
sim remove
printf 'Dieser Auftrag wird abgebrochen\n' >"$w/canceled.txt"
printf 'Der nächste Auftrag\n' >"$w/next.txt"
step "a job waits for a sheet: cancel it"
job=$(lp -d passbook -t canceled "$w/canceled.txt" | sed -n 's/request id is \([^ ]*\).*/\1/p')
wait_for 'Waiting for a sheet for page 1' 15 printer_state >/dev/null || fail "no wait for page 1 shown"
cancel "$job"
start=$(date +%s%N)
state=$(wait_for 'is idle' 10 printer_state) || fail "the printer did not become idle after the cancel"
printf '%s\n' "$state" | head -1
grep -q 'Alerts: none' <<<"$state" || fail "alerts left after the cancel: $state"
out=$(job_state completed)
grep -A2 "^$job" <<<"$out"
grep -A2 "^$job" <<<"$out" | grep -q 'Alerts: job-canceled-by-user' || fail "job $job not canceled"
sim insert
step "the next job"
job=$(lp -d passbook -t next "$w/next.txt" | sed -n 's/request id is \([^ ]*\).*/\1/p')
wait_for "$job" 10 lpstat -W completed -o passbook >/dev/null || fail "job $job did not complete"
echo "cancel to the next job's end: $((($(date +%s%N) - start) / 1000000)) ms"
pages=$(pages_text)
[ "$(count 'Der nächste Auftrag' "$pages")" -eq 1 ] || fail "the next job was not printed once"
[ "$(count 'abgebrochen' "$pages")" -eq 0 ] || fail "the canceled job was printed"

# --- a job that fails: the printer's Stop key (or its cover) -----------------------------
# The library sees a sheet when the printer reports it put in: for each try of a job the
# clerk takes the sheet out, and puts it in again once the job waits for it.
# $2, when given, is a command for the printer once the job has it (and has reset its link).
sheet_for_page_1() {
  wait_for 'Waiting for a sheet for page 1' 10 printer_state >/dev/null || fail "$1: no wait for a sheet"
  [ -n "${2:-}" ] && sim "$2"
  sim insert
}
printf 'Gestoppt\n' >"$w/stopped.txt"
step "abort-job: the Stop key ends the job"
sim remove
job=$(lp -d passbook -t stopped "$w/stopped.txt" | sed -n 's/request id is \([^ ]*\).*/\1/p')
# The next write completes with the Stop key's status.
sheet_for_page_1 "$job" "completion status 01"
out=$(wait_for "^$job" 15 job_state completed) || fail "job $job did not end"
grep -A3 "^$job" <<<"$out"
grep -A3 "^$job" <<<"$out" | grep -q 'Status: The printer stopped the document: the Stop key was pressed or the cover was opened' ||
  fail "the job does not say why it failed"
grep -q "\[Job ${job#passbook-}\] Job aborted" "$w/log/error_log" || fail "job $job was not aborted"
state=$(printer_state)
printf '%s\n' "$state" | sed -n '1,2p;/Alerts/p'
grep -q 'Alerts: .*cover-open' <<<"$state" || fail "cover-open not among the printer's alerts"

step "retry-job: the job is tried again and prints"
lpadmin -p passbook -o printer-error-policy=retry-job
printf 'Wiederholt\n' >"$w/retried.txt"
sim remove
job=$(lp -d passbook -t retried "$w/retried.txt" | sed -n 's/request id is \([^ ]*\).*/\1/p')
n=${job#passbook-}
sheet_for_page_1 "$job, first try" "completion status 01"
# The first try's end in the scheduler's log: the printer's cover-open alert may still be
# the one the previous job left.
wait_for "\\[Job $n\\] Backend returned status" 20 cat "$w/log/error_log" >/dev/null ||
  fail "the first try did not fail"
printer_state | sed -n '1,2p;/Alerts/p'
sim remove
sheet_for_page_1 "$job, second try"
# The scheduler starts the retry on its own time, which a loaded machine stretches.
wait_for "$job" 90 lpstat -W completed -o passbook >/dev/null || fail "job $job was not retried to its end"
[ "$(grep -c "\\[Job $n\\] Started backend" "$w/log/error_log")" -eq 2 ] || fail "job $job not run twice"
state=$(printer_state)
grep -q 'Alerts: none' <<<"$state" || fail "alerts left after the retried job: $state"
pages=$(pages_text)
[ "$(count 'Gestoppt' "$pages")" -eq 1 ] || fail "the stopped job's text printed $(count 'Gestoppt' "$pages") times"
[ "$(count 'Wiederholt' "$pages")" -eq 2 ] || fail "the retried job's text printed $(count 'Wiederholt' "$pages") times, not once a try"

echo "cups_queue_test: all passed"
