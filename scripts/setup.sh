#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and only those that are missing,
# so that a second run does nothing. Needs root (or sudo) only when something is to be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++                 # host build
  clang lld libclang-rt-14-dev          # firmware image; sanitizer and fuzzer runtimes
  googletest libgtest-dev libgmock-dev  # tests
  libbenchmark-dev                      # benchmarks
  nlohmann-json3-dev libcli11-dev       # board descriptions and the command line
  acpica-tools                          # iasl, for the boards' DSDT sources; acpiexec, for the tests
  seabios                               # acpi-dsdt.aml: a real DSDT the ACPI tests patch
  qemu-system-x86 ovmf                  # the firmware image run under real UEFI firmware
  uefitool-cli                          # UEFIExtract, which reads the packaged FFS file in the tests
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing packages (${missing[*]}); run this script as root to install them" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
