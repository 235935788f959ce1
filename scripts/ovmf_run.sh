#!/usr/bin/env bash
# Runs the driver under real UEFI firmware: Debian's OVMF on QEMU's q35 machine, headless, with the
# OVMF runner (BOOTX64.EFI, firmware/ovmf_runner/) and the shipped image (size/IioInitDriver.efi)
# on a FAT directory disk. The runner prints one PASS or FAIL line per step and check on the serial
# port and powers the machine off. The run fails on any FAIL line, on a check line that differs
# from what `iioinit-sim checks` prints for the same board (or is missing), on a processor
# exception reported by the firmware, and on the time-out.
#
#   bash scripts/ovmf_run.sh BUILD_DIR [BOARD.json]
#
# BUILD_DIR is a build with the firmware image (build/default, for instance); BOARD.json must be
# the board the runner was built with: BUILD_DIR/ovmf/board.json (boards/ovmf-q35.json with its
# DSDT) unless IIOINIT_OVMF_RUN_BOARD named another. IIOINIT_OVMF_TIMEOUT sets the time-out in seconds (60). The serial output is kept in
# BUILD_DIR/ovmf/serial.log.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [BOARD.json]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
board=${2:-$build/ovmf/board.json}
timeout_seconds=${IIOINIT_OVMF_TIMEOUT:-60}

ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
runner=$build/ovmf/BOOTX64.EFI
driver=$build/size/IioInitDriver.efi
sim=$build/iioinit-sim
for file in "$ovmf_code" "$ovmf_vars" "$runner" "$driver" "$sim"; do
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
mkdir -p "$work/disk/EFI/BOOT"
cp "$runner" "$work/disk/EFI/BOOT/BOOTX64.EFI"
cp "$driver" "$work/disk/IioInitDriver.efi"
cp "$ovmf_vars" "$work/vars.fd"  # a fresh variable store for every run
log=$build/ovmf/serial.log
rm -f "$log"

# What the simulator reports for the same board: the lines the real firmware must print too.
set +e
"$sim" checks "$board" >"$work/expected.txt"
sim_status=$?
set -e
if [ $sim_status -eq 2 ]; then
  echo "ovmf: iioinit-sim checks could not boot $board" >&2
  exit 1
fi

# No KVM: the machines that run this have a /dev/kvm that cannot run it, so TCG is named.
# The CPUID signature is the target processor's (family 6, model 62, stepping 4: 0x306E4).
# q35 has no IIO at 00:05.0, so socket 0's D5:F0 would read all ones and the driver would refuse
# TSEG and end its start-up there; QEMU's PCI test device at 00:05.0 reads 0 in its unused
# registers (0xD0: a top of low memory of 64 MB, so TSEG at 0x02800000), and the board models it.
started=$(date +%s)
set +e
timeout "$timeout_seconds" qemu-system-x86_64 \
  -machine q35 -accel tcg -cpu qemu64,family=6,model=62,stepping=4 -m 256 \
  -nodefaults -display none -no-reboot \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive format=raw,file=fat:"$work/disk",snapshot=on \
  -device pci-testdev,addr=05.0 \
  -serial file:"$log"
qemu_status=$?
set -e
elapsed=$(($(date +%s) - started))

tr -d '\r' <"${log}" >"$work/serial.txt" 2>/dev/null || : >"$work/serial.txt"
grep -a -E '^(PASS|FAIL|DONE) ' "$work/serial.txt" >"$work/lines.txt" || true

failures=()
if [ $qemu_status -eq 124 ]; then
  failures+=("time-out: QEMU still ran after ${timeout_seconds} s")
elif [ $qemu_status -ne 0 ]; then
  failures+=("QEMU exited with status $qemu_status")
fi
if grep -a -q '!!!! X64 Exception' "$work/serial.txt"; then
  failures+=("the firmware reported a processor exception")
fi
while IFS= read -r line; do
  failures+=("$line")
done < <(grep -a '^FAIL ' "$work/lines.txt" || true)
if [ $sim_status -ne 0 ]; then
  failures+=("iioinit-sim checks failed on the simulator too")
fi
# The runner's own steps, then every line of the simulator's, exactly.
for step in "board HOBs" "board variables" "board modules" "driver image"; do
  if ! grep -a -q "^PASS ${step}: " "$work/lines.txt"; then
    failures+=("no PASS line for the runner's step \"${step}\"")
  fi
done
while IFS= read -r expected; do
  if ! grep -a -F -x -q -- "$expected" "$work/lines.txt"; then
    if [[ $expected == DONE* ]]; then
      actual=$(grep -a '^DONE ' "$work/lines.txt" | head -n 1 || true)
    else
      check=${expected#* }
      check=${check%%:*}
      actual=$(grep -a -F -- " ${check}:" "$work/lines.txt" | head -n 1 || true)
    fi
    failures+=("simulator: ${expected}" "firmware:  ${actual:-(no line)}")
  fi
done <"$work/expected.txt"

cat "$work/lines.txt"
if [ ${#failures[@]} -ne 0 ]; then
  echo "--- serial output ($log):"
  cat "$work/serial.txt"
  echo "---"
  printf 'ovmf: %s\n' "${failures[@]}"
  echo "ovmf: FAILED after ${elapsed} s"
  exit 1
fi
echo "ovmf: $(wc -l <"$work/expected.txt") lines agree with iioinit-sim on $(basename "$board"), ${elapsed} s under OVMF"
