#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
# cairo and a DejaVu font draw the emulated printer's pages; nlohmann-json writes prtctl's
# JSON; pkg-config, dpkg-dev and file serve the installation test and the Debian package;
# locales has the locale sources from which a test makes a Latin-9 locale.
# python3-pytest and mypy test the Python package; python3-setuptools and python3-wheel build
# it for pip, python3-venv gives the test an environment to install it into.
# prometheus (promtool) and prometheus-node-exporter check and scrape prtctl's metrics.
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev python3 python3-serial
      libcairo2-dev fonts-dejavu-core nlohmann-json3-dev dpkg-dev file locales
      python3-pytest mypy python3-setuptools python3-wheel python3-venv
      prometheus prometheus-node-exporter)
# "deps.sh fuzz" (from scripts/fuzz.sh): clang and its libFuzzer runtime as well.
if [ "${1:-}" = fuzz ]; then pkgs+=(clang libclang-rt-dev); fi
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
