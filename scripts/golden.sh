#!/usr/bin/env bash
# The golden reports: what `iioinit-sim` prints for every board under boards/ and boards/examples/
# (and the built-in default board), with every action the CLI offers, kept under tests/golden/ and
# compared byte for byte.
#
#   scripts/golden.sh update SIM [BOARD...]   rewrite tests/golden/<name>/ from SIM's output
#   scripts/golden.sh check  SIM [BOARD...]   run the same cases and compare; exit 1 on a difference
#
# BOARD is "builtin" or a path relative to the source tree (boards/examples/four-socket.json);
# without any, every board. scripts/update_goldens.sh builds the CLI and runs `update` for all.
#
# The cases run from the source tree with relative board paths, so no report names a directory of
# this machine; the scratch directory (the NVRAM and DSDT files the CLI writes) is replaced by
# <tmp> and the source tree by <src> in case a message names them. A pool finding names the host
# address of the block the driver handed back (it moves from run to run on the boards whose DSDT
# buffer the driver frees), so that address reads <pointer>. Nothing else is rewritten.
set -euo pipefail

mode=${1:?usage: golden.sh update|check SIM [BOARD...]}
sim=${2:?usage: golden.sh update|check SIM [BOARD...]}
shift 2
case "$mode" in update | check) ;; *) echo "golden.sh: unknown mode $mode" >&2; exit 2 ;; esac

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sim=$(cd "$(dirname "$sim")" && pwd)/$(basename "$sim")
cd "$src"

if [ $# -eq 0 ]; then
  set -- builtin boards/*.json boards/examples/*.json
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Golden folder of a board: builtin, default, examples-four-socket, ...
name_of() {
  local board=$1
  if [ "$board" = builtin ]; then echo builtin; return; fi
  board=${board#boards/}
  board=${board%.json}
  echo "${board//\//-}"
}

# Every action the CLI offers, over two runs after a run with none: the benchmarks' whole boot,
# and the rest (a Setup change, SMM capabilities and the framework SMM interface's calls).
whole=(--signal dmar --signal ready-to-boot --signal setup-change --install-pci-io 00:05.4
  --smm open --smm close --smm lock)
rest=(--set-setup 150=1 --signal setup-change --smm capabilities --smm fw-open:0 --smm fw-close:0
  --smm fw-lock:0)

normalise() {
  sed -E -e "s#${scratch}#<tmp>#g" -e "s#${src}#<src>#g" \
    -e 's/(pool: [a-z ]+) 0x[0-9A-Fa-f]+/\1 <pointer>/g'
}

# run OUT STATUS CASE ARGS...: stdout of the case to OUT, its exit code and stderr to STATUS.
run() {
  local out=$1 status=$2 case_name=$3
  shift 3
  local rc=0
  "$sim" "$@" >"$out.raw" 2>"$scratch/stderr" || rc=$?
  normalise <"$out.raw" >"$out"
  rm -f "$out.raw"
  { echo "$case_name exit $rc"; normalise <"$scratch/stderr"; } >>"$status"
}

# All cases of one board into directory $2.
produce() {
  local board=$1 dir=$2
  local arg=()
  [ "$board" = builtin ] || arg=("$board")
  mkdir -p "$dir"
  : >"$dir/status.txt"
  local st=$dir/status.txt
  run "$dir/plain.json" "$st" plain boot "${arg[@]}" --json
  run "$dir/whole.json" "$st" whole.json boot "${arg[@]}" --json --trace --s3 "${whole[@]}"
  run "$dir/whole.txt" "$st" whole.txt boot "${arg[@]}" --trace --s3 "${whole[@]}"
  run "$dir/rest.json" "$st" rest.json boot "${arg[@]}" --json --trace --s3 "${rest[@]}"
  run "$dir/checks.txt" "$st" checks checks "${arg[@]}"
  run "$dir/review.json" "$st" review review "${arg[@]}" --json
  run "$dir/sweep.txt" "$st" sweep.txt sweep "${arg[@]}" --vary socket_loop_count=1,2 --vary setup.bytes.121=0,1 -j 1
  run "$dir/sweep.json" "$st" sweep.json sweep "${arg[@]}" --vary cpu.signature=0x306E4,0x306F2 --json -j 2
  # A second boot from the variables the first left behind, and the store and DSDT it leaves.
  rm -f "$scratch/nvram.bin" "$scratch/dsdt.aml"
  run "$scratch/first.json" "$scratch/first-status" nvram-first boot "${arg[@]}" --json --nvram "$scratch/nvram.bin"
  run "$dir/second.json" "$st" second boot "${arg[@]}" --json --nvram "$scratch/nvram.bin" \
    --dsdt-out "$scratch/dsdt.aml" "${whole[@]}"
  cat "$scratch/first-status" >>"$st"
  rm -f "$scratch/first-status"
  if [ -f "$scratch/nvram.bin" ]; then cp "$scratch/nvram.bin" "$dir/nvram.bin"; fi
  if [ -f "$scratch/dsdt.aml" ]; then cp "$scratch/dsdt.aml" "$dir/dsdt.aml"; fi
}

failed=0
for board in "$@"; do
  name=$(name_of "$board")
  golden=$src/tests/golden/$name
  if [ "$mode" = update ]; then
    rm -rf "$golden"
    produce "$board" "$golden"
    echo "updated tests/golden/$name"
    continue
  fi
  if [ ! -d "$golden" ]; then
    echo "FAIL $board: no tests/golden/$name (run scripts/update_goldens.sh)"
    failed=1
    continue
  fi
  fresh=$scratch/$name
  produce "$board" "$fresh"
  if diff -rq "$golden" "$fresh" >"$scratch/differs"; then
    echo "ok $board"
  else
    failed=1
    echo "FAIL $board: the output differs from tests/golden/$name"
    sed -e "s#${scratch}#<new>#g" -e "s#${src}/##g" "$scratch/differs"
    for f in "$fresh"/*; do
      base=$(basename "$f")
      if [ -f "$golden/$base" ] && ! cmp -s "$golden/$base" "$f"; then
        diff -u --label "golden/$name/$base" --label "now/$name/$base" "$golden/$base" "$f" | head -40 || true
      fi
    done
  fi
done
exit $failed
