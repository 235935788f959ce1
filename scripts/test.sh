#!/usr/bin/env bash
# Runs every test: a bounded run of every fuzz target (clang, libFuzzer), the default
# configuration (host build with warnings as errors, and the firmware images with their checks),
# the optimised release configuration, then the AddressSanitizer + UBSan configuration of the host
# build. Stops with a non-zero status at the first configuration that fails to build or pass.
set -euo pipefail
cd "$(dirname "$0")/.."

# Parallel jobs: every processor unless IIOINIT_JOBS says otherwise (on a shared machine).
jobs=${IIOINIT_JOBS:-$(nproc)}

echo "=== fuzz: build the fuzz targets and run each on a bounded number of inputs"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  log="build/fuzz/$(basename "$target").log"
  # The start-up fuzz target boots a whole simulated machine per input; the others are cheap.
  name=$(basename "$target")
  case "$name" in
    boot_fuzz) runs=${IIOINIT_BOOT_FUZZ_RUNS:-2000} ;;
    nvram_fuzz) runs=${IIOINIT_NVRAM_FUZZ_RUNS:-20000} ;;
    *) runs=${IIOINIT_FUZZ_RUNS:-200000} ;;
  esac
  # Seeds from the test fixtures; new inputs go to a corpus in the build tree, the seeds stay as
  # they are.
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  case "$name" in
    board_json_fuzz) seeds=(boards boards/examples); max_len=8192 ;;
    nvram_fuzz) seeds=(fuzz/seeds/nvram); max_len=8192 ;;
    aml_patch_fuzz) seeds=(build/fuzz/fuzz/aml_seeds); max_len=8192 ;;
    dmar_fuzz) seeds=(); max_len=4096 ;;
    *) seeds=(); max_len=2048 ;;
  esac
  if ! "$target" "$corpus" "${seeds[@]}" -runs="$runs" -seed=1 -max_len="$max_len" -artifact_prefix=build/fuzz/ >"$log" 2>&1; then
    cat "$log"
    echo "fuzz target $(basename "$target") failed"
    exit 1
  fi
  echo "$name: $(tail -n 1 "$log")"
done

presets=(default release asan)
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure, build, test"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --no-tests=error | tee "build/${preset}/ctest-summary.log"
  if [ "$preset" = default ]; then
    # The figure docs/performance.md keeps: the image as it ships, optimised for size.
    echo "firmware image: $(stat -c %s build/default/size/IioInitDriver.efi) bytes optimised for size (-Oz)," \
         "$(stat -c %s build/default/IioInitDriver.efi) bytes at -O2"
  fi
done

# One closing line for every configuration, from ctest's own summaries.
passed=0
failed=0
skipped=0
for preset in "${presets[@]}"; do
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "build/${preset}/ctest-summary.log")
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/')
  skip=$(grep -cE '^\s+[0-9]+ - .*\(Skipped\)$' "build/${preset}/ctest-summary.log" || true)
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
done
echo "${passed} passed, ${failed} failed, ${skipped} skipped"
