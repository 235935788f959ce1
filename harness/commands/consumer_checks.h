// What another firmware module would check of the driver once it has started: the entry status,
// the published platform record, the variables it wrote and the callbacks it left behind, each
// reached only through the firmware's own tables (boot and runtime services, configuration
// table), never through the driver's globals.
//
// The same checks run on two platforms and must print the same lines: on the simulator
// (`iioinit-sim checks`) and on real UEFI firmware, compiled into the OVMF runner application
// (firmware/ovmf_runner/). This file and consumer_checks.cc are therefore freestanding: they use
// only platform/ and no library at all.
//
// Each check prints one line, "PASS <check>: <facts>" or "FAIL <check>: <facts>", whose facts hold
// no address or other value that differs between two correct platforms; the last line is
// "DONE <n> checks, <m> failed".
#ifndef HARNESS_CONSUMER_CHECKS_H_
#define HARNESS_CONSUMER_CHECKS_H_

#include "platform/efi_system_table.h"

namespace consumer_checks {

// Where the lines go: Line is called once per line, with the text without a line end.
struct Output {
  void (*Line)(void* Context, const char* Text);
  void* Context;
};

// A line of at most kLineCapacity - 1 characters built piece by piece; longer text is cut.
class LineBuilder {
 public:
  static constexpr UINTN kLineCapacity = 192;

  LineBuilder& Text(const char* Text);
  LineBuilder& Hex(UINT64 Value);      // 0x with upper-case digits, no leading zeros
  LineBuilder& Decimal(UINT64 Value);
  const char* c_str() const { return Buffer; }
  void Clear();

 private:
  char Buffer[kLineCapacity] = {};
  UINTN Length = 0;
};

// Runs every check against the firmware of SystemTable after the driver's entry point returned
// EntryStatus; the checks signal event groups and change Setup as other modules would. Returns
// the number of failed checks.
UINTN RunConsumerChecks(EFI_SYSTEM_TABLE* SystemTable, EFI_STATUS EntryStatus, const Output& Out);

}  // namespace consumer_checks

#endif  // HARNESS_CONSUMER_CHECKS_H_
