#!/usr/bin/env bash
# The layers of the stack, read from the sources: the consumers (tools/, cups/, python/) reach
# the libraries only through their public headers (each library's include/: prtlink.h,
# prtapi.h, kvr8260.h, prtsvc.h), never into their private parts (prtlink/state/,
# prtlink/link/, prtlink/core/, prtlink/codepage/, kvr8260/internal.h, prtsvc's own
# headers...): no #include of them, and no build file that compiles their sources or puts
# them on a path.
#
#   check_layers.sh SOURCE_DIR     exit 0 when the layers hold, 1 with each arrow found
#   check_layers.sh --self-test    shows that each kind of arrow is found (fixtures with one)
set -euo pipefail

# A path into a library's directory, other than its public include/.
private='(prtlink|prtapi|kvr8260|prtsvc)/'
public='(prtlink|prtapi|kvr8260|prtsvc)/include(/|$|[^A-Za-z0-9_])'

check() {
  local root=$1 found=0
  for dir in tools cups python; do
    [ -d "$root/$dir" ] || continue
    while IFS= read -r hit; do
      echo "layering: ${hit#"$root"/} reaches into a library's private parts" >&2
      found=1
    done < <( { grep -rnE "#[[:space:]]*include[[:space:]]*[\"<]${private}" "$root/$dir" \
                 --include='*.c' --include='*.cpp' --include='*.h' || true;
               grep -rnE "(^|[^A-Za-z0-9_-])${private}" "$root/$dir" \
                 --include=CMakeLists.txt --include='*.cmake' || true; } |
             grep -vE "^[^:]*:[0-9]+:[^#]*${public}[^/]*$" || true)
  done
  return $found
}

if [ "${1:-}" = --self-test ]; then
  w=$(mktemp -d)
  trap 'rm -rf "$w"' EXIT
  mkdir -p "$w/tools" "$w/cups"
  printf '#include "prtsvc.h"\n#include "kvr8260.h"\n' >"$w/tools/fine.cpp"
  printf 'target_include_directories(x PUBLIC ${PROJECT_SOURCE_DIR}/kvr8260/include)\n' \
    >"$w/cups/CMakeLists.txt"
  if ! check "$w" 2>/dev/null; then echo "layering self-test: a clean tree was refused" >&2; exit 1; fi
  # Each arrow: the file and the line that makes it.
  cases=(
    'tools/peek.cpp|#include "prtlink/state/shared.h"'
    'tools/peek.cpp|#include "prtlink/codepage/codepage.h"'
    'tools/peek.cpp|#include "kvr8260/internal.h"'
    'cups/peek.h|#include <prtsvc/svc_internal.h>'
    'cups/CMakeLists.txt|add_library(x STATIC ${PROJECT_SOURCE_DIR}/prtlink/link/status_record.cpp)'
    'tools/x.cmake|target_include_directories(x PRIVATE ${CMAKE_SOURCE_DIR}/prtlink/include/../state)'
  )
  for c in "${cases[@]}"; do
    file=${c%%|*} line=${c#*|}
    cp -a "$w" "$w.case"
    printf '%s\n' "$line" >>"$w.case/$file"
    if check "$w.case" 2>/dev/null; then
      rm -rf "$w.case"
      echo "layering self-test: not found: $line in $file" >&2
      exit 1
    fi
    rm -rf "$w.case"
  done
  echo "layering self-test: passed"
  exit 0
fi
check "$1" && echo "layering: no consumer reaches into a library's private parts"
