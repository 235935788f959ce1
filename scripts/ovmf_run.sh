#!/usr/bin/env bash
# Runs the driver under real UEFI firmware: Debian's OVMF on QEMU's q35 machine, headless, with the
# OVMF runner (BOOTX64.EFI, firmware/ovmf_runner/) and the image of the run (ovmf/IioInitDriver.efi:
# the shipped sources, each function in its own frame) on a FAT directory disk, once per scenario of
# BUILD_DIR/ovmf/scenarios.txt (the q35 board, without "Setup", on a non-target processor, and the
# shipped image size/IioInitDriver.efi on the q35 board, held to the check lines alone). The
# runner prints one PASS or FAIL line per step and check on the serial port, and one "EV" line per
# call the driver makes into the firmware, and powers the machine off.
#
# A scenario fails on any FAIL line, on a check line that differs from what `iioinit-sim checks`
# prints for the same board (or is missing), on a processor exception reported by the firmware, on
# the time-out, and on any difference between the firmware's record of calls and the simulator's
# (ovmf_sim_record) that firmware/ovmf_runner/explained.txt does not explain; ovmf_compare prints
# "ovmf: SCENARIO: CATEGORY: N agree, M explained" per category. Last, the comparison of the first
# scenario is run once more against a simulator with one rule broken on purpose, and must fail.
#
#   bash scripts/ovmf_run.sh BUILD_DIR [SCENARIO...]
#
# BUILD_DIR is a build with the firmware image (build/default, for instance); the scenarios default
# to all. IIOINIT_OVMF_TIMEOUT sets the time-out of one QEMU run in seconds (60). The serial output
# and both records are kept in BUILD_DIR/ovmf/SCENARIO/ (serial.log, ovmf-trace.json,
# sim-trace.json).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SCENARIO...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
timeout_seconds=${IIOINIT_OVMF_TIMEOUT:-60}
scenarios_file=$build/ovmf/scenarios.txt
explained=$(cd "$(dirname "$0")/.." && pwd)/firmware/ovmf_runner/explained.txt

ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
driver=$build/ovmf/IioInitDriver.efi
driver_map=$build/ovmf/IioInitDriver.map
shipped=$build/size/IioInitDriver.efi
sim=$build/iioinit-sim
sim_record=$build/ovmf/ovmf_sim_record
compare=$build/ovmf/ovmf_compare
for file in "$ovmf_code" "$ovmf_vars" "$driver" "$driver_map" "$shipped" "$sim" "$sim_record" "$compare" "$scenarios_file" \
            "$explained"; do
  if [ ! -f "$file" ]; then
    echo "ovmf: $file is missing (scripts/setup.sh installs QEMU and OVMF; the build makes the rest)" >&2
    exit 1
  fi
done
if ! command -v qemu-system-x86_64 >/dev/null 2>&1; then
  echo "ovmf: qemu-system-x86_64 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One scenario: NAME, the QEMU -cpu argument, the board file the runner was built with, and how
# many consumer checks fail by the board's design (without "Setup", the two checks that change it),
# and the image: "traced" (the image of the run, whose calls are compared) or "shipped" (the shipped
# image, held to the check lines alone: its inlined helpers and missing unwind data name no steps).
run_scenario() {
  local name=$1 cpu=$2 board=$3 may_fail=$4 image=$5
  local image_file=$driver
  [ "$image" != shipped ] || image_file=$shipped
  local runner=$build/ovmf/$name/BOOTX64.EFI
  local out=$build/ovmf/$name
  [ "$image" != shipped ] || out=$build/ovmf/$name/shipped
  local dir=$work/$name-$image
  mkdir -p "$out"
  if [ ! -f "$runner" ]; then
    echo "ovmf: $runner is missing (the build makes it)" >&2
    return 1
  fi
  mkdir -p "$dir/disk/EFI/BOOT"
  cp "$runner" "$dir/disk/EFI/BOOT/BOOTX64.EFI"
  cp "$image_file" "$dir/disk/IioInitDriver.efi"
  cp "$ovmf_vars" "$dir/vars.fd"  # a fresh variable store for every run
  local log=$out/serial.log
  rm -f "$log" "$out/ovmf-trace.json" "$out/sim-trace.json"

  # What the simulator reports for the same board: the lines the real firmware must print too.
  local sim_status=0
  "$sim" checks "$board" >"$dir/expected.txt" || sim_status=$?
  if [ $sim_status -ge 2 ]; then
    echo "ovmf: $name: iioinit-sim checks could not boot $board" >&2
    return 1
  fi

  # No KVM: the machines that run this have a /dev/kvm that cannot run it, so TCG is named.
  # The CPUID signature is the scenario's (the target processor: family 6, model 62, stepping 4).
  local started qemu_status=0 elapsed
  started=$(date +%s)
  # q35 has no IIO at 00:05.0, so socket 0's D5:F0 would read all ones and the driver would refuse
  # TSEG and end its start-up there; QEMU's PCI test device at 00:05.0 reads 0 in its unused
  # registers (0xD0: a top of low memory of 64 MB, so TSEG at 0x02800000), and the board models it.
  timeout "$timeout_seconds" qemu-system-x86_64 \
    -machine q35 -accel tcg -cpu "$cpu" -m 256 \
    -nodefaults -display none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -drive format=raw,file=fat:"$dir/disk",snapshot=on \
    -device pci-testdev,addr=05.0 \
    -serial file:"$log" || qemu_status=$?
  elapsed=$(($(date +%s) - started))

  tr -d '\r' <"${log}" >"$dir/serial.txt" 2>/dev/null || : >"$dir/serial.txt"
  grep -a -E '^(PASS|FAIL|DONE) ' "$dir/serial.txt" >"$dir/lines.txt" || true

  local failures=()
  if [ $qemu_status -eq 124 ]; then
    failures+=("time-out: QEMU still ran after ${timeout_seconds} s")
  elif [ $qemu_status -ne 0 ]; then
    failures+=("QEMU exited with status $qemu_status")
  fi
  if grep -a -q '!!!! X64 Exception' "$dir/serial.txt"; then
    failures+=("the firmware reported a processor exception")
  fi
  local line expected actual check sim_failed
  # A FAIL line is one only when the simulator does not print it too: a board can make checks fail
  # by design, and then both platforms must fail them alike.
  while IFS= read -r line; do
    grep -a -F -x -q -- "$line" "$dir/expected.txt" || failures+=("$line")
  done < <(grep -a '^FAIL ' "$dir/lines.txt" || true)
  sim_failed=$(sed -n 's/^DONE [0-9]* checks, \([0-9]*\) failed$/\1/p' "$dir/expected.txt")
  if [ "${sim_failed:-none}" != "$may_fail" ]; then
    failures+=("iioinit-sim checks: ${sim_failed:-no} checks failed on the simulator, the scenario allows $may_fail")
  fi
  # The runner's own steps, then every line of the simulator's, exactly.
  for step in "board HOBs" "board variables" "board modules" "driver image" "PCI I/O instance"; do
    if ! grep -a -q "^PASS ${step}: " "$dir/lines.txt"; then
      failures+=("no PASS line for the runner's step \"${step}\"")
    fi
  done
  while IFS= read -r expected; do
    if ! grep -a -F -x -q -- "$expected" "$dir/lines.txt"; then
      if [[ $expected == DONE* ]]; then
        actual=$(grep -a '^DONE ' "$dir/lines.txt" | head -n 1 || true)
      else
        check=${expected#* }
        check=${check%%:*}
        actual=$(grep -a -F -- " ${check}:" "$dir/lines.txt" | head -n 1 || true)
      fi
      failures+=("simulator: ${expected}" "firmware:  ${actual:-(no line)}")
    fi
  done <"$dir/expected.txt"

  [ "$image" != shipped ] || name="$name (shipped image)"
  sed "s/^/ovmf: $name: /" "$dir/lines.txt"
  # Every call and record, against the simulator's on the same board.
  if [ "$image" = shipped ]; then
    :
  elif ! "$sim_record" "$board" "$out/sim-trace.json"; then
    failures+=("ovmf_sim_record could not record $board")
  elif ! "$compare" "$log" "$driver_map" "$out/sim-trace.json" "$explained" "$name" "$out/ovmf-trace.json"; then
    failures+=("the firmware's record of calls differs from the simulator's")
  fi
  if [ ${#failures[@]} -ne 0 ]; then
    echo "--- serial output ($log), without the event lines:"
    grep -a -v '^EV ' "$dir/serial.txt" || true
    echo "---"
    printf "ovmf: $name: %s\n" "${failures[@]}"
    echo "ovmf: $name: FAILED after ${elapsed} s"
    return 1
  fi
  echo "ovmf: $name: $(wc -l <"$dir/expected.txt") check lines of the $image image agree with iioinit-sim on $(basename "$board"), ${elapsed} s under OVMF"
}

# The comparison must catch a simulator that is wrong: the first scenario's record once more,
# against the simulator with one of its rules broken on purpose (ovmf_sim_record --break).
check_broken_rule() {
  local name=$1 board=$2 rule=$3
  local out=$build/ovmf/$name
  "$sim_record" --break "$rule" "$board" "$work/broken.json"
  local status=0
  "$compare" "$out/serial.log" "$driver_map" "$work/broken.json" "$explained" "$name, $rule broken" \
    >"$work/broken.txt" || status=$?
  if [ $status -ne 1 ]; then
    cat "$work/broken.txt"
    echo "ovmf: the comparison did not fail against a simulator whose rule \"$rule\" is broken (status $status)"
    return 1
  fi
  echo "ovmf: $name: the comparison fails, as it must, against a simulator whose rule \"$rule\" is broken ($(grep -c UNEXPLAINED "$work/broken.txt") differences shown)"
}

failed=0
first=""
total=$(date +%s)
while read -r name cpu board may_fail image; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
    continue
  fi
  if run_scenario "$name" "$cpu" "$board" "${may_fail:-0}" "${image:-traced}"; then
    [ -n "$first" ] || [ "${image:-traced}" = shipped ] || first="$name $board"
  else
    failed=1
  fi
done <"$scenarios_file"
if [ -n "$first" ]; then
  for rule in ${IIOINIT_OVMF_BROKEN_RULES:-undecoded-window sdt-free}; do
    # shellcheck disable=SC2086  # name and board, split on purpose
    check_broken_rule $first "$rule" || failed=1
  done
fi
if [ $failed -ne 0 ]; then
  echo "ovmf: FAILED"
  exit 1
fi
echo "ovmf: every scenario agrees with the simulator, $(($(date +%s) - total)) s"
