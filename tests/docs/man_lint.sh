#!/bin/sh
# mandoc -T lint on every man page: any message (error, warning or style) fails.
# 77: mandoc is not installed (scripts/deps.sh installs it).
command -v mandoc >/dev/null || { echo "mandoc not installed"; exit 77; }
out=$(for page in "$1"/*.[1-8]; do mandoc -T lint "$page"; done 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "man pages: mandoc -T lint clean"
