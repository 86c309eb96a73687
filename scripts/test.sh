#!/usr/bin/env bash
# Builds everything and runs every test: once in the release build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (LeakSanitizer on) with the Debian
# packages on a clean system beside it (scripts/clean_system_check.sh), then the tests
# where threads meet under ThreadSanitizer, then each fuzz target for 4 seconds, one a core
# (scripts/fuzz.sh SECONDS runs longer). The other trees are built one after another while
# the test passes run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang
jobs=$(nproc)
log=$(mktemp)
# Each stage's line says how long the script has run, for seeing where the time goes.
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

# Tests mostly wait on sockets and timers, so the next trees are built while a test pass
# runs, at the lowest priority: the tests get a core whenever they want one. A background
# job's output goes to a file of its own, shown when it is waited for.
# Each runs in a process group of its own, ended with the script if that stops first.
bg_start() {  # LOG COMMAND...: starts COMMAND at low priority; its pid in $bg_pid
  local out=$1
  shift
  setsid nice -n 19 "$@" >"$out" 2>&1 &
  bg_pid=$!
  bg_pids+=("$bg_pid")
}
bg_wait() {  # PID LOG WHAT: waits for a background job, shows its output, fails with it
  local rc=0
  wait "$1" || rc=$?
  cat "$2"
  if [ $rc -ne 0 ]; then echo "test.sh: the $3 failed" >&2; exit $rc; fi
}
bg_pids=()
bglog1=$(mktemp) bglog3=$(mktemp) asan_built=
end_all() {
  for p in "${bg_pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  rm -f "$log" "$bglog1" "$bglog3" "$asan_built"
}
trap end_all EXIT

run_tests() {  # KIND: the whole ctest pass of build-KIND
  echo "== tests ($1), from $(at)"
  # The contention test runs 10 s here and its full 20 s under ThreadSanitizer below.
  (cd "build-$1" && ASAN_OPTIONS=detect_leaks=1 PRT_CONTENTION_SECONDS=10 \
     ctest -j"$jobs" --output-on-failure --timeout 300) |
    tee -a "$log"
}

# The release build is the one scripts/demo.sh builds (scripts/build.sh configures both
# alike), so after the demo only what it did not need is built here.
bash scripts/build.sh release
echo "== release built at $(at)"
# The other trees are built one after another in the background, while the test passes
# run: the AddressSanitizer tree first (its pass comes next); then the ThreadSanitizer
# subset (the contention test, several processes of two threads each; the tests that run
# driver calls on several threads of one process, one handle shared by a writer and a
# status thread among them; background printing) and the fuzz targets, during the
# AddressSanitizer pass; last the benchmarks, not in the test builds, built (not run) so that
# they keep building.
asan_built=$(mktemp -u)
bg_start "$bglog1" bash -c "bash scripts/build.sh asan && touch $asan_built &&
  bash scripts/build.sh tsan contention_test contender drvchild driver_hardening_test \
    link_print_test link_shared_handle_test &&
  bash scripts/fuzz.sh build && bash scripts/build.sh release benchmarks"
builds_pid=$bg_pid
run_tests release
# The AddressSanitizer pass starts once its tree is built, while the others go on.
while [ ! -e "$asan_built" ]; do
  if ! kill -0 "$builds_pid" 2>/dev/null; then
    bg_wait "$builds_pid" "$bglog1" "AddressSanitizer build"
    [ -e "$asan_built" ] || { echo "test.sh: the AddressSanitizer build failed" >&2; exit 1; }
  fi
  sleep 0.5
done
echo "== asan built at $(at)"
# And the packages on a clean Debian system (a chroot from the Debian mirror, cached in
# /var/cache/prtstack-ci, on a network of its own): installed with apt-get, used as a
# counter PC, a CUPS host and a Prometheus host would use them, then purged. It needs root
# (chroot, mounts).
echo "== clean system, from $(at)"
bg_start "$bglog3" bash -c 'if [ "$(id -u)" -eq 0 ]; then
    bash scripts/clean_system_check.sh build-release
  elif sudo -n true 2>/dev/null; then
    sudo bash scripts/clean_system_check.sh build-release
  else
    echo "clean system check NOT RUN: it needs root (sudo scripts/clean_system_check.sh)"
  fi'
clean_pid=$bg_pid
run_tests asan
bg_wait "$clean_pid" "$bglog3" "clean-system check"
cat "$bglog3" >>"$log"
echo "== clean system checked at $(at)"

bg_wait "$builds_pid" "$bglog1" "ThreadSanitizer, fuzz or benchmark build"
echo "== tests (tsan), built at $(at)"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -j"$jobs" --output-on-failure --timeout 300 \
     -R '^(Contention|Hardening|BackgroundTest|SharedHandleTest)') | tee -a "$log"

# The fuzz targets (clang, libFuzzer), built above, a short fixed run each (sixteen targets
# at 4 s, one a core: about as long as the stage has always taken); scripts/fuzz.sh SECONDS
# for a longer one.
echo "== fuzz, from $(at)"
bash scripts/fuzz.sh 4 | tee -a "$log"

# One closing line over every run above; any failure has stopped the script before here.
passed=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log"); do passed=$((passed + n)); done
passed=$((passed + $(grep -c '^fuzz_.*: ok' "$log" || true)))
passed=$((passed + $(grep -c '^ok   ' "$log" || true)))
echo "all: $passed passed, 0 failed, in $(at)"
