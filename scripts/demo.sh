#!/usr/bin/env bash
# The main job: a two-page account statement printed through the document library on the
# emulated printer, with the monitor kvrmon running and a clerk at the printer who takes each
# printed sheet out and puts the next one in. Shows the result of the document, the pages as
# text and where their pictures are, what kvrmon saw, and the driver's trace.
#
# The pictures and texts stay in demo-output/ (or $PRT_DEMO_OUT).
#
# The emulated printer's front panel is served on loopback (port $PRT_DEMO_HTTP, default a
# free one) and its address printed: open it in a browser to watch. With --watch the demo
# waits for Enter before it prints, the printer prints slowly enough to see the pages fill,
# and the page stays served after the document until Enter.
set -euo pipefail
cd "$(dirname "$0")/.."
watch=
case "${1:-}" in
  --watch) watch=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--watch]" >&2; exit 2 ;;
esac
bash scripts/deps.sh
# build-release, configured as scripts/test.sh builds it: the tests reuse what is built here.
bash scripts/build.sh release prtsim prttrace prtctl kvrmon KVR8260 >/dev/null
bin=$PWD/build-release

out=${PRT_DEMO_OUT:-$PWD/demo-output}
rm -rf "$out"
mkdir -p "$out/pages"
work=$(mktemp -d)
export PRT_NAMESPACE="demo$$" PRT_RUNTIME_DIR="$work/run" PRT_CONFIG_DIR="$work/cfg" PRT_STATE_DIR="$work/state"
mkdir -p "$PRT_CONFIG_DIR" "$PRT_RUNTIME_DIR"
cp data/*.DCP data/*.PCH "$PRT_CONFIG_DIR"/   # our code-page and font files

# The emulated printer with a clerk: a form feed takes the printed sheet out, and the next
# sheet goes in a second after the printer has none.
mkfifo "$work/sim.in"
slow=()
[ -n "$watch" ] && slow=(--rate 300)
"$bin/emulator/prtsim" --listen 127.0.0.1:0 --http "127.0.0.1:${PRT_DEMO_HTTP:-0}" --long-on \
  --clerk 1000 "${slow[@]}" --pages "$out/pages" --frame-log "$work/frames.log" \
  <"$work/sim.in" >"$work/sim.out" &
sim=$!
exec 3>"$work/sim.in"   # prtsim serves while its standard input is open
mon=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$mon" ] && kill "$mon" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^panel on' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
addr=$(sed -n 's/^listening on //p' "$work/sim.out" | head -1)
panel=$(sed -n 's/^panel on //p' "$work/sim.out" | head -1)
[ -n "$addr" ] && [ -n "$panel" ] || { echo "prtsim did not start" >&2; exit 1; }
echo "emulated printer listening on $addr"
echo "watch it in a browser: $panel"
echo insert >&3   # the clerk puts the first sheet in before the document starts

cat >"$PRT_CONFIG_DIR/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]
"CTS_Line"=dword:00000001

[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]
"ComPort"=dword:00000001
"BaudRate"=dword:00002580

[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]
"COM1"="rfc2217://$addr"
REG

# The monitor, as at a counter: it serves the paper waits and logs each document.
"$bin/tools/kvrmon" --recheck-ms 300 >"$out/kvrmon.log" 2>&1 3>&- &
mon=$!
for _ in $(seq 100); do [ -S "$PRT_RUNTIME_DIR/$PRT_NAMESPACE.KVR8260" ] && break; sleep 0.05; done
echo "kvrmon running (pid $mon)"

python3 scripts/sample_document.py >"$out/statement.prn"
if [ -n "$watch" ]; then
  read -r -p "open $panel in a browser, then press Enter to print the statement " _
fi
"$bin/tools/prttrace" create 1 >/dev/null
echo
echo "== prtctl document statement.prn"
status=0
# kvrmon serves the paper wait for page 2 until the clerk's sheet comes, at most 20 s, at a
# terminal or not (without one and without --paper-wait, prtctl would answer it at once).
"$bin/tools/prtctl/prtctl" document --paper-wait 20000 "$out/statement.prn" || status=$?
echo
if [ -n "$watch" ]; then
  read -r -p "the document has ended; press Enter to end the demo (the page stays live until then) " _
fi

# The pages as the printer printed them: prtsim answers "page", writes the last pictures and
# ends when its input closes.
echo page >&3
exec 3>&-
wait "$sim" || true
sed '1,3d' "$work/sim.out" >"$out/pages.txt"   # the addresses and the insert's "ok"
echo "== the pages, as the emulated printer printed them"
cat "$out/pages.txt"
echo
echo "== pictures of the pages"
ls -1 "$out"/pages/*.png
echo
kill "$mon" 2>/dev/null || true
wait "$mon" 2>/dev/null || true
mon=
echo "== what kvrmon saw"
cat "$out/kvrmon.log"
echo
"$bin/tools/prttrace" show 1 >"$out/trace.txt"
echo "== driver trace of printer 1: $(wc -l <"$out/trace.txt") records in $out/trace.txt; the last 10"
tail -10 "$out/trace.txt"
echo
echo "everything is in $out"
exit $status
