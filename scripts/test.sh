#!/usr/bin/env bash
# Runs every test: the default configuration (host build with warnings as errors, and the
# firmware image with its checks), then the AddressSanitizer + UBSan configuration of the host
# build. Stops with a non-zero status at the first configuration that fails to build or pass.
set -euo pipefail
cd "$(dirname "$0")/.."

# Parallel jobs: every processor unless IIOINIT_JOBS says otherwise (on a shared machine).
jobs=${IIOINIT_JOBS:-$(nproc)}

for preset in default asan; do
  echo "=== ${preset}: configure, build, test"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --no-tests=error
done
