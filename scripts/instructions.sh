#!/usr/bin/env bash
# Instructions per checked boot, counted by callgrind (a figure the machine's load does not move):
# the slope between a 2-value and a 34-value `iioinit-sim sweep` in one worker, so that what a
# sweep does once (the CLI, the base board parsed) drops out. With --bench, also the instructions
# per `boot_bench` boot of the default and four-socket boards, the slope between 10 and 30 boots
# (`boot_bench --boots=N BOARD`), so the benchmark's own set-up drops out the same way.
#
#   scripts/instructions.sh BUILD_DIR [--bench]
set -euo pipefail
build=${1:?usage: instructions.sh BUILD_DIR [--bench]}
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

total() { grep -h '^totals:' "$1" | awk '{print $2}'; }

valgrind --tool=callgrind --callgrind-out-file="$scratch/cg.2" "$build/iioinit-sim" sweep \
  --vary setup.bytes.121=0,1 -j 1 >/dev/null 2>&1
valgrind --tool=callgrind --callgrind-out-file="$scratch/cg.34" "$build/iioinit-sim" sweep \
  --vary "setup.bytes.121=$(seq -s, 0 33)" -j 1 >/dev/null 2>&1
a=$(total "$scratch/cg.2"); b=$(total "$scratch/cg.34")
echo "instructions per checked boot in sweep: $(( (b - a) / 32 )) (2 values: $a, 34 values: $b)"

if [ "${2:-}" = --bench ]; then
  for board in default examples/four-socket.json; do
    valgrind --tool=callgrind --callgrind-out-file="$scratch/b.10" "$build/bench/boot_bench" --boots=10 "$board" >/dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$scratch/b.30" "$build/bench/boot_bench" --boots=30 "$board" >/dev/null 2>&1
    a=$(total "$scratch/b.10"); b=$(total "$scratch/b.30")
    echo "instructions per boot_bench boot, $board board: $(( (b - a) / 20 ))"
  done
fi
