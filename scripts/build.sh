#!/usr/bin/env bash
# Configures and builds one of the test builds, the same way for every script that uses it,
# so that scripts/demo.sh and scripts/test.sh share build-release instead of reconfiguring it
# (a changed option rebuilds everything).
#
#   scripts/build.sh KIND [TARGET...]     KIND: release, asan or tsan; no TARGET: all
#
# release is what the packages are made from: installed under /usr (the Debian layout),
# warnings as errors, the test dependencies required. ccache is used when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1
shift
dir=build-$kind
opts=(-DPRT_WERROR=ON -DPRT_REQUIRE_TEST_DEPS=ON)
case $kind in
  release) opts+=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
                  -DCMAKE_INSTALL_PREFIX=/usr) ;;
  # -g1: line tables are all the sanitizers' reports need, and they build faster. clang
  # builds this tree in three fifths of the processor time g++ takes.
  asan) opts+=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=Debug
               -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPRT_SANITIZE=ON -DPRT_BUILD_BENCH=OFF)
        # CMake empties the cache of a tree configured with another compiler, and the
        # options given with the new one are lost with it: such a tree is started afresh.
        if [ -f "$dir/CMakeCache.txt" ] &&
           ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
          rm -rf "$dir"
        fi ;;
  # -O1: what ThreadSanitizer asks for at least; it builds a quarter faster than -O2.
  tsan) opts+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
               -DPRT_TSAN=ON -DPRT_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: KIND is release, asan or tsan" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
