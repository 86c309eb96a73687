#!/bin/bash
# Run by scripts/clean_system_check.sh as root in a clean Debian chroot where the packages
# (/debs) and prometheus-node-exporter have just been installed with apt-get, on a
# loopback of its own. Checks as an administrator would: a clerk in the group dialout
# prints to the emulated printer, lpinfo -v lists the CUPS backend (0700 root: CUPS runs it
# as root and it drops to lp and dialout) and lp prints through a
# queue made with the shipped PPD, the metrics unit's command writes its file as the unit
# runs it (its user, groups, capabilities, umask and writable paths), the clerk imports the
# Python package; then everything is purged and nothing of it may be left: files,
# statoverrides, /run/prtlink, byte code. Each check prints "ok" or "FAIL"; /out/failed
# marks a failure, /out/prtlink.prom is the metrics file for promtool outside.
set -uo pipefail
failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# check WHAT COMMAND...: the command's output is shown when it fails.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what"; printf '%s\n' "$out" | tail -20 | sed 's/^/     /'; fi
}
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@"
}

ours=()
for d in /debs/*.deb; do ours+=("$(dpkg-deb -f "$d" Package)"); done
echo "packages: ${ours[*]}"

# --- the counter PC: a clerk prints -------------------------------------------------------------
check "/run/prtlink made at installation, 2770 root:dialout" \
  test "$(stat -c '%a %U:%G' /run/prtlink 2>&1)" = "2770 root:dialout"
useradd -m -G dialout clerk
mkfifo /var/tmp/sim.in
prtsim --listen 127.0.0.1:0 --long-on </var/tmp/sim.in >/var/tmp/sim.out 2>&1 &
sim_pid=$!
exec 3>/var/tmp/sim.in  # prtsim serves while its standard input is open
wait_for 5 grep -q '^listening on' /var/tmp/sim.out
addr=$(sed -n 's/^listening on //p' /var/tmp/sim.out | head -1)
mkdir -p /etc/prtlink
cat >/etc/prtlink/registry.reg <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://$addr"
REG
# What prtsim has printed so far (it lists the page on "page").
printed() { echo page >&3; sleep 0.3; grep -q -- "$1" /var/tmp/sim.out; }
echo "COUNTER PC LINE 4711" >/home/clerk/line.txt
check "the clerk prints with prtctl" runuser -u clerk -- prtctl print --text /home/clerk/line.txt
check "prtsim printed the clerk's line" printed "COUNTER PC LINE 4711"

# --- the CUPS host -------------------------------------------------------------------------
backend=/usr/lib/cups/backend/prtlink
# CUPS runs a backend that only root may run as root; it drops to lp and dialout itself.
mode="$(stat -c '%a %U:%G' "$backend" 2>&1) $(dpkg-statoverride --list "$backend")"
check "the backend is 0700 root:root, no statoverride (it is $mode)" test "$mode" = "700 root:root "
mkdir -p /run/cups
# The scheduler's log says what a job did, should one fail.
sed -i 's/^LogLevel .*/LogLevel debug/' /etc/cups/cupsd.conf
cupsd -f >/var/tmp/cupsd.out 2>&1 &
cupsd_pid=$!
wait_for 10 lpstat -r >/dev/null
check "lpinfo -v lists prtlink:/1" bash -c 'lpinfo -v | tee /dev/stderr | grep -q "^direct prtlink:/1 *$"'
check "lpadmin makes a queue with the shipped PPD" \
  lpadmin -p passbook -E -v prtlink:/1 -P /usr/share/ppd/prtstack/prtlink-passbook.ppd
echo "CUPS QUEUE LINE 0815" >/home/clerk/queue.txt
before=$failures
job=$(runuser -u clerk -- lp -d passbook /home/clerk/queue.txt 2>&1 | sed -n 's/request id is \([^ ]*\).*/\1/p')
# The document waits for its sheet, which the clerk puts in.
wait_for 20 bash -c 'lpstat -l -p passbook | grep -q "Waiting for a sheet for page 1"' >/dev/null
echo insert >&3
check "the clerk's job $job completes" \
  wait_for 30 bash -c "lpstat -W completed -o passbook | grep -q '^$job '"
check "prtsim printed the job's line" printed "CUPS QUEUE LINE 0815"
check "the backend printed as lp with the group dialout" \
  grep -q "\[Job ${job#passbook-}\] printer 1 as user lp, group lp, extra group dialout" /var/log/cups/error_log
if [ "$failures" != "$before" ]; then
  lpstat -l -p passbook -o 2>&1 | sed 's/^/     /'
  grep -E "\[Job ${job#passbook-}\]" /var/log/cups/error_log | grep -vE 'envp|argv|Loading|Sending' |
    tail -40 | sed 's/^/     /'
fi
lpadmin -x passbook
kill "$cupsd_pid"
wait "$cupsd_pid"

# --- the Prometheus host: the metrics unit's command, as the unit runs it --------------------
unit=/usr/lib/systemd/system/prtlink-metrics.service
key() { sed -n "s/^$1=//p" "$unit" | tail -1; }
user=$(key User)
user=${user:-root}
groups=$(key SupplementaryGroups | tr ' ' ,)
textdir=/var/lib/prometheus/node-exporter
check "Debian's textfile directory as prometheus-node-exporter makes it" \
  test "$(stat -c '%a %U:%G' "$textdir" 2>&1)" = "755 root:root"
run=(setpriv --reuid="$user" --regid="$(id -g "$user")")
if [ -n "$groups" ]; then run+=(--groups="$groups"); else run+=(--init-groups); fi
[ "$(key NoNewPrivileges)" = yes ] && run+=(--no-new-privs)
if grep -qx 'CapabilityBoundingSet=' "$unit"; then run+=(--bounding-set=-all --inh-caps=-all); fi
# ProtectSystem=strict: every directory read-only but /dev, /proc, /sys and the
# ReadWritePaths (a leading '-': the path may be missing); PrivateTmp: /tmp of its own.
um=$(key UMask)
sandbox="umask ${um:-0022}"
if [ "$(key ProtectSystem)" = strict ]; then
  for d in /*; do
    [ -d "$d" ] && [ ! -L "$d" ] || continue
    case $d in /proc | /sys | /dev) continue ;; esac
    sandbox="$sandbox; mount --rbind $d $d; mount -o remount,bind,ro $d"
  done
  for p in $(key ReadWritePaths); do
    q=${p#-}
    [ "$q" = "$p" ] && sandbox="$sandbox; [ -e $q ]"
    sandbox="$sandbox; if [ -e $q ]; then mount --bind $q $q; mount -o remount,bind,rw $q; fi"
  done
fi
[ "$(key PrivateTmp)" = yes ] && sandbox="$sandbox; mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /var/tmp"
check "the metrics unit's command writes its file (as $user${groups:+, groups $groups})" \
  unshare --mount --propagation unchanged sh -ec "$sandbox; exec ${run[*]} $(key ExecStart)"
check "the metrics file is there" test -s "$textdir/prtlink.prom"
cp "$textdir/prtlink.prom" /out/ 2>/dev/null

# --- Python ----------------------------------------------------------------------------------
check "byte code compiled at installation" \
  bash -c 'ls /usr/lib/python3/dist-packages/prtstack/__pycache__/*.pyc >/dev/null'
check "the clerk imports prtstack" runuser -u clerk -- python3 -c 'import prtstack'
# Where there is none (a Python version the installation did not compile for), root's
# import writes byte code of its own: purge must take that as well.
rm -rf /usr/lib/python3/dist-packages/prtstack/__pycache__
check "root imports prtstack, writing byte code" \
  bash -c "python3 -c 'import prtstack' && ls /usr/lib/python3/dist-packages/prtstack/__pycache__/*.pyc"

exec 3>&-
wait "$sim_pid"

# --- purge: nothing of the packages is left --------------------------------------------------
dpkg -L "${ours[@]}" 2>/dev/null | sort -u >/var/tmp/owned
check "apt-get purge of every package" \
  env DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 purge "${ours[@]}"
check "no statoverride left" bash -c '! dpkg-statoverride --list | grep -E "prtlink|prtstack"'
check "no /run/prtlink left" test ! -e /run/prtlink
check "no metrics file left" bash -c "! ls -A $textdir | grep prtlink"
check "no byte code left" test ! -e /usr/lib/python3/dist-packages/prtstack
# Every file the packages had is gone, bar the directories other packages share.
left=$(while read -r f; do [ -e "$f" ] && [ ! -d "$f" ] && echo "$f"; done </var/tmp/owned)
check "no file of the packages left" test -z "$left"
[ -z "$left" ] || printf '     %s\n' $left
# Nor anything else with the stack's names, but the administrator's own configuration.
named=$(find / -xdev \( -path /proc -o -path /debs -o -path /out -o -path /etc/prtlink \) -prune -o \
          \( -iname '*prtlink*' -o -iname '*prtstack*' -o -iname '*prtapi*' -o -iname '*kvr8260*' \
             -o -iname 'prtsim*' -o -iname 'prtctl*' -o -iname 'prttrace*' -o -iname 'kvrmon*' \) -print)
check "nothing named after the stack left" test -z "$named"
[ -z "$named" ] || printf '     %s\n' $named

[ "$failures" = 0 ] || : >/out/failed
echo "clean system: $failures failed"
