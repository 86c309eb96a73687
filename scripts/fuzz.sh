#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, and runs each one for a fixed time, starting
# from its seed corpus in fuzz/corpus/<name>.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]     SECONDS per target (default 20); NAME is a
#                                           target without its fuzz_ prefix (default: all)
#   scripts/fuzz.sh build [NAME...]         builds them and runs nothing (scripts/test.sh
#                                           builds them while other tests run)
#
# Fails when a target crashes, leaks, hangs or a sanitizer reports; the input that did it
# is kept in build-fuzz/findings/<name>/ and its report in build-fuzz/logs/<name>.log.
# What the runs learn goes to build-fuzz/corpus/<name>/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang

secs=${1:-20}
[ $# -gt 0 ] && shift
build_only=
[ "$secs" = build ] && build_only=1 secs=0
case "$secs" in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac
all=(registry telnet rfc2217_server driver_answer emu_frame trace_format data_files codepage
     interpret settings kvrmon monitor_exchange prompt_answer autoexec page_model prtctl)
names=("$@")
[ ${#names[@]} -eq 0 ] && names=("${all[@]}")

root=$PWD
dir=$root/build-fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DPRT_SANITIZE=ON -DPRT_FUZZ=ON \
  -DPRT_BUILD_TESTS=OFF -DPRT_BUILD_BENCH=OFF -DPRT_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${names[@]/#/fuzz_}"
[ -n "$build_only" ] && exit 0

# Flags of single targets.
target_flags() {
  case $1 in
    # A script of 156 bytes (the longest answer and steps after it) reaches every path of
    # the link; a longer one only repeats them, at the cost of its frames in every run.
    driver_answer) echo -max_len=160 ;;
  esac
}

# One target: its result line into logs/<name>.result; fails on a finding. It runs in an
# empty directory of its own: the driver looks for its data files in the working directory
# at every power-on restore, and reading the source tree there cost a quarter of a run.
run_one() {
  local n=$1 work="$dir/corpus/$1" found="$dir/findings/$1" log="$dir/logs/$1.log"
  local cwd="$dir/run/$1"
  rm -rf "$cwd"
  mkdir -p "$work" "$found" "$(dirname "$log")" "$cwd"
  # The per-input time-out catches a hang, the memory limit a blow-up.
  # shellcheck disable=SC2046
  if (cd "$cwd" && exec "$dir/fuzz/fuzz_$n" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
      $(target_flags "$n") -print_final_stats=1 -artifact_prefix="$found/" "$work" \
      "$root/fuzz/corpus/$n") >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$n: ok, ${runs:-?} runs in ${secs} s" >"$dir/logs/$n.result"
  else
    { echo "fuzz_$n: FAILED (report: $log, input: $found/)"
      grep -E "^(==[0-9]+==ERROR|SUMMARY)|runtime error" "$log" | head -5 || true
    } >"$dir/logs/$n.result"
    return 1
  fi
}

# As many targets at once as there are cores (each fuzzer is one process).
failed=()
jobs=$(nproc)
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  batch=("${names[@]:i:jobs}")
  pids=()
  for n in "${batch[@]}"; do run_one "$n" & pids+=($!); done
  for k in "${!batch[@]}"; do
    wait "${pids[$k]}" || failed+=("${batch[$k]}")
    cat "$dir/logs/${batch[$k]}.result"
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
