// The call recorder: every call the driver makes into the firmware, in the ordered event form of the
// simulator's trace, one JSON object per line. It wraps the function pointers of the boot, runtime
// and DXE services tables in place, and the members of every protocol interface the driver locates
// or opens (root bridge, S3 save state, status code, ACPI SDT and support, CPU enumeration, DMAR
// data, PCI I/O), and the members of the SMM access interfaces it installs, and the notify functions
// of the events it creates.
//
// The same freestanding code records on two platforms, as the consumer checks run on two: in the
// OVMF runner, against real firmware, and in the host tool ovmf_sim_record, against the simulator.
// What differs is given by Platform: where lines go, and the call stack of a call.
//
// A call is the driver's when the driver is running (its entry point, one of its notify functions,
// one of its SMM access members) and no other wrapped call is under way (calls the firmware makes
// inside a service are its own), and when the platform places the return address in the driver's
// code. Each line carries "frames": the return addresses of the stack that the platform reports
// (the OVMF runner: offsets in the image, innermost first; the host: addresses in the process), and
// events carry "notify_address" for a notify function; the host tools turn both into names ("step",
// "notify") with the image's link map or the process's symbols.
#ifndef FIRMWARE_OVMF_RUNNER_RECORDER_H_
#define FIRMWARE_OVMF_RUNNER_RECORDER_H_

#include "platform/efi_system_table.h"

namespace ovmf_recorder {

struct Platform {
  void (*Line)(void* Context, const char* Text);
  // True when Address (a return address) lies in the driver's code.
  bool (*InDriver)(void* Context, const void* Address);
  // Fills Out with up to Max stack entries of the call being recorded, innermost first, as the
  // platform names them; returns how many. Frame is where the recording wrapper's return address
  // lies (its frame address where the compiler cannot say).
  UINTN (*Frames)(void* Context, void* Frame, UINT64* Out, UINTN Max);
  // Turns a code address (a notify function) into the number the lines carry.
  UINT64 (*CodeAddress)(void* Context, const void* Address);
  void* Context;
};

// Wraps the tables of SystemTable (and the DXE services table of its configuration table). Call
// once, before the driver starts.
void Install(EFI_SYSTEM_TABLE* SystemTable, const Platform& Out);

// The phase the next events carry: "entry" while the driver's entry point runs, then the action
// the caller performs. The recorder also names the phase itself when another module signals one
// of the known event groups or calls an SMM access member.
void SetPhase(const char* Phase);

// Marks the driver as running (its entry point); Leave ends it.
void EnterDriver();
void LeaveDriver();

// The lines written so far (events, and the marks of an incomplete record): the runner announces
// the count at the end, so that the host can tell a record that lost lines on the way.
UINTN EventCount();

}  // namespace ovmf_recorder

#endif  // FIRMWARE_OVMF_RUNNER_RECORDER_H_
