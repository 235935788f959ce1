#!/usr/bin/env bash
# ovmf_compare without QEMU: a firmware record and a simulator trace written here, held against
# each other. Agreement passes, a differing member fails, a rule of the explained-differences form
# explains it, an event only the firmware has needs an "extra" rule, and a record the runner did not
# finish is refused.
#
#   bash tests/firmware/ovmf_compare_test.sh BUILD_DIR
set -euo pipefail
build=$1
compare=$build/ovmf/ovmf_compare
map=$build/ovmf/IioInitDriver.map
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

locate='{"kind":"service","phase":"entry","service":"LocateProtocol","args":{"_":0,"protocol":"EFI_S3_SAVE_STATE_PROTOCOL"},"status":"0x0","status_name":"EFI_SUCCESS","frames":[]}'
record='{"kind":"boot-script","phase":"entry","interface":"s3-save-state","opcode":"EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE","width":32,"address":"0xE00001B0","count":1,"values":["0x0"],"status":"0x0","status_name":"EFI_SUCCESS","frames":[]}'
printf 'noise\r\nEV %s\r\nEV %s\r\nEV-END 2\r\n' "$locate" "$record" >"$work/serial.log"
sim_event() {  # the simulator's form of the two events, the record's value given
  printf '{"trace": [{"kind":"service","phase":"entry","service":"LocateProtocol","args":{"protocol":"EFI_S3_SAVE_STATE_PROTOCOL"},"status":"0x0","status_name":"EFI_SUCCESS","step":"","handler":""},
  {"kind":"boot-script","phase":"entry","interface":"s3-save-state","opcode":"EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE","width":32,"address":"0xE00001B0","count":1,"values":["%s"],"status":"0x0","status_name":"EFI_SUCCESS","step":"","handler":""}%s]}\n' "$1" "${2:-}"
}
echo "# nothing to explain" >"$work/none.txt"
echo "boot script | opcode=EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE | values=* | a fact, with its evidence" >"$work/values.txt"

sim_event 0x0 >"$work/same.json"
if ! "$compare" "$work/serial.log" "$map" "$work/same.json" "$work/none.txt" t >"$work/out.txt"; then
  fail "identical records: $(cat "$work/out.txt")"
fi
grep -q "ovmf: t: boot script: 1 agree, 0 explained" "$work/out.txt" || fail "no boot-script point: $(cat "$work/out.txt")"
grep -q "ovmf: t: protocols: 1 agree, 0 explained" "$work/out.txt" || fail "no protocol point: $(cat "$work/out.txt")"

sim_event 0xFFFF >"$work/differs.json"
status=0
"$compare" "$work/serial.log" "$map" "$work/differs.json" "$work/none.txt" t >"$work/out.txt" || status=$?
[ $status -eq 1 ] || fail "a differing value gave status $status"
grep -q "UNEXPLAINED boot script: differs in values (firmware \[\"0x0\"\], simulator \[\"0xFFFF\"\])" "$work/out.txt" ||
  fail "the difference is not named: $(cat "$work/out.txt")"

if ! "$compare" "$work/serial.log" "$map" "$work/differs.json" "$work/values.txt" t >"$work/out.txt"; then
  fail "an explained difference failed: $(cat "$work/out.txt")"
fi
grep -q "boot script: 0 agree, 1 explained" "$work/out.txt" || fail "not counted as explained: $(cat "$work/out.txt")"

# One more simulator event: only the simulator has it, and no rule says so.
sim_event 0x0 ',{"kind":"service","phase":"entry","service":"FreePool","args":{"buffer":"pointer"},"status":"0x0","status_name":"EFI_SUCCESS","step":"","handler":""}' >"$work/more.json"
status=0
"$compare" "$work/serial.log" "$map" "$work/more.json" "$work/none.txt" t >"$work/out.txt" || status=$?
[ $status -eq 1 ] && grep -q "UNEXPLAINED service calls: only the simulator" "$work/out.txt" ||
  fail "an event only the simulator has was not caught (status $status)"
echo "service calls | service=FreePool | missing | a fact, with its evidence" >"$work/missing.txt"
"$compare" "$work/serial.log" "$map" "$work/more.json" "$work/missing.txt" t >"$work/out.txt" ||
  fail "a \"missing\" rule did not explain it: $(cat "$work/out.txt")"

# A record the runner never finished, and a rule line of the wrong form, are refused.
printf 'EV %s\r\n' "$locate" >"$work/cut.log"
status=0
"$compare" "$work/cut.log" "$map" "$work/same.json" "$work/none.txt" t >"$work/out.txt" 2>&1 || status=$?
[ $status -eq 2 ] || fail "an unfinished record gave status $status"
echo "boot script | values=*" >"$work/bad.txt"
status=0
"$compare" "$work/serial.log" "$map" "$work/same.json" "$work/bad.txt" t >"$work/out.txt" 2>&1 || status=$?
[ $status -eq 2 ] || fail "a malformed rule gave status $status"

[ $failures -eq 0 ] || exit 1
echo "ovmf_compare: all cases behave"
