#!/usr/bin/env bash
# The layers of the stack, read from the sources: the consumers (tools/, cups/, python/) reach
# the driver only through its public headers and libprtsvc, never into the driver's private
# parts (prtlink/state/, prtlink/link/, prtlink/core/): no #include of them, and no build file
# that compiles their sources or puts them on a path.
#
#   check_layers.sh SOURCE_DIR     exit 0 when the layers hold, 1 with each arrow found
#   check_layers.sh --self-test    shows that an arrow is found (a fixture with one)
set -euo pipefail

check() {
  local root=$1 found=0
  local private='prtlink/(state|link|core)/'
  for dir in tools cups python; do
    [ -d "$root/$dir" ] || continue
    while IFS= read -r hit; do
      echo "layering: ${hit#"$root"/} reaches into the driver's private parts" >&2
      found=1
    done < <(grep -rnE "#[[:space:]]*include[[:space:]]*[\"<]${private}" "$root/$dir" \
               --include='*.c' --include='*.cpp' --include='*.h' || true;
             grep -rnE "${private}" "$root/$dir" --include=CMakeLists.txt --include='*.cmake' || true)
  done
  return $found
}

if [ "${1:-}" = --self-test ]; then
  w=$(mktemp -d)
  trap 'rm -rf "$w"' EXIT
  mkdir -p "$w/tools" "$w/cups"
  printf '#include "prtsvc.h"\n' >"$w/tools/fine.cpp"
  if ! check "$w" 2>/dev/null; then echo "layering self-test: a clean tree was refused" >&2; exit 1; fi
  printf '#include "prtlink/state/shared.h"\n' >"$w/tools/peek.cpp"
  if check "$w" 2>/dev/null; then echo "layering self-test: an include of prtlink/state/ was not found" >&2; exit 1; fi
  rm "$w/tools/peek.cpp"
  printf 'add_library(x STATIC ${PROJECT_SOURCE_DIR}/prtlink/link/status_record.cpp)\n' >"$w/cups/CMakeLists.txt"
  if check "$w" 2>/dev/null; then echo "layering self-test: a build of prtlink/link/ was not found" >&2; exit 1; fi
  echo "layering self-test: passed"
  exit 0
fi
check "$1" && echo "layering: no consumer reaches into the driver's private parts"
