#!/usr/bin/env bash
# Builds everything and runs every test: once in the release build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (LeakSanitizer on), then the Debian
# packages on a clean system (scripts/clean_system_check.sh), then the tests where
# threads meet under ThreadSanitizer, then each fuzz target for 4 seconds, one a core
# (scripts/fuzz.sh SECONDS runs longer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Each stage's line says how long the script has run, for seeing where the time goes.
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

# The release build is the one scripts/demo.sh builds (scripts/build.sh configures both
# alike), so after the demo only what it did not need is built here.
for kind in release asan; do
  dir=build-$kind
  bash scripts/build.sh "$kind"
  echo "== tests ($kind), built at $(at)"
  # The contention test runs 10 s here and its full 20 s under ThreadSanitizer below.
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 PRT_CONTENTION_SECONDS=10 \
     ctest -j"$jobs" --output-on-failure --timeout 300) |
    tee -a "$log"
done

# The packages on a clean Debian system (a chroot from the Debian mirror, cached in
# /var/cache/prtstack-ci): installed with apt-get, used as a counter PC, a CUPS host and a
# Prometheus host would use them, then purged. It needs root (chroot, mounts).
echo "== clean system, from $(at)"
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/clean_system_check.sh build-release | tee -a "$log"
elif sudo -n true 2>/dev/null; then
  sudo bash scripts/clean_system_check.sh build-release | tee -a "$log"
else
  echo "clean system check NOT RUN: it needs root (sudo scripts/clean_system_check.sh)"
fi

# ThreadSanitizer: the contention test (several processes of two threads each), the tests
# that run driver calls on several threads of one process (one handle shared by a writer
# and a status thread among them), and background printing.
dir=build-tsan
bash scripts/build.sh tsan contention_test contender drvchild driver_hardening_test link_print_test \
  link_shared_handle_test
echo "== tests (tsan), built at $(at)"
(cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -j"$jobs" --output-on-failure --timeout 300 \
     -R '^(Contention|Hardening|BackgroundTest|SharedHandleTest)') | tee -a "$log"

# The fuzz targets (clang, libFuzzer), a short fixed run each (sixteen targets at 4 s, one a
# core: about as long as the stage has always taken); scripts/fuzz.sh SECONDS for a longer
# one.
echo "== fuzz, from $(at)"
bash scripts/fuzz.sh 4 | tee -a "$log"

# One closing line over every run above; any failure has stopped the script before here.
passed=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log"); do passed=$((passed + n)); done
passed=$((passed + $(grep -c '^fuzz_.*: ok' "$log" || true)))
passed=$((passed + $(grep -c '^ok   ' "$log" || true)))
echo "all: $passed passed, 0 failed, in $(at)"
