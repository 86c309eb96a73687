#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
# One group a line, each with what it serves.
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev python3 python3-serial)
# cairo and a DejaVu font draw the emulated printer's pages; nlohmann-json writes prtctl's JSON.
pkgs+=(libcairo2-dev fonts-dejavu-core nlohmann-json3-dev)
# The installation test and the Debian packages (lintian checks them); mandoc checks the
# man pages.
pkgs+=(dpkg-dev file lintian mandoc)
# The clean-system check of the packages: a Debian chroot (mmdebstrap) on a loopback of its
# own (iproute2).
pkgs+=(mmdebstrap iproute2)
# The locale sources from which a test makes a Latin-9 locale.
pkgs+=(locales)
# The Python package: pytest and mypy test it; setuptools and wheel build it for pip; venv
# gives the test an environment to install it into.
pkgs+=(python3-pytest mypy python3-setuptools python3-wheel python3-venv)
# The CUPS backend and filter (libcups2-dev); the queue test runs Debian's scheduler
# (cups-daemon), its device and driver helpers and filters (cups), and its clients.
pkgs+=(libcups2-dev cups-daemon cups-client cups)
# prtsim's front panel serves its page with cpp-httplib; its browser tests drive Debian's
# chromium headless through chromedriver with python3-selenium.
pkgs+=(libcpp-httplib-dev chromium chromium-driver python3-selenium)
# prometheus (promtool) and prometheus-node-exporter check and scrape prtctl's metrics.
pkgs+=(prometheus prometheus-node-exporter)
# "deps.sh clang" (from scripts/test.sh and scripts/fuzz.sh; the demo needs none of it):
# clang and its sanitizers' run time build the AddressSanitizer tree and the libFuzzer
# targets; llvm's llvm-symbolizer names the frames of their reports (which the leak
# suppressions match).
if [ "${1:-}" = clang ]; then pkgs+=(clang libclang-rt-dev llvm); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
