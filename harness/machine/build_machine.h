// Builds the simulated platform a board describes and starts its firmware, ready for the driver.
#ifndef HARNESS_BUILD_MACHINE_H_
#define HARNESS_BUILD_MACHINE_H_

#include <memory>
#include <string>
#include <string_view>

#include "harness/board/board.h"
#include "sim/machine.h"

namespace harness {

// Phase of what the harness has the firmware do while it builds the board; Machine::Start() tags
// its own work "start". Neither is the driver's.
inline constexpr const char* kFirmwarePhase = "firmware";
inline bool IsFirmwarePhase(std::string_view phase) { return phase == kFirmwarePhase || phase == "start"; }

// A configured machine with Start() called, or null with *error set (an ACPI file that cannot be
// read, for instance). The machine is current from then on (see sim/machine.h).
std::unique_ptr<sim::Machine> BuildMachine(const Board& board, std::string* error = nullptr);

struct HardwareOf;

// Whether two boards describe the same hardware, in the sense MachineBuilder reboots on.
bool SameHardware(const Board& a, const Board& b);

// Machine after machine for a process that boots board after board (a sweep worker, a benchmark,
// a fuzzer). When a board describes the hardware exactly as the one before it (the PCI functions,
// VT-d units, I/O APICs, plain memory, the configuration window, and the socket buses of its
// platform record), the machine is rebooted (sim::Machine::Reboot()) and only the firmware is laid
// on it again; otherwise it is built anew. Either way the machine is what BuildMachine() gives.
class MachineBuilder {
 public:
  MachineBuilder();
  ~MachineBuilder();
  MachineBuilder(const MachineBuilder&) = delete;
  MachineBuilder& operator=(const MachineBuilder&) = delete;

  // The machine for `board`, current and valid until the next Build() or until the builder goes;
  // null with *error set when the board cannot be built (the earlier machine is gone then too).
  sim::Machine* Build(const Board& board, std::string* error = nullptr);

 private:
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<HardwareOf> hardware_;  // what machine_'s hardware was set up from
};

// For a process that builds and drops machine after machine (a sweep worker, a benchmark, a
// fuzzer): keeps the memory a dropped machine frees in the process instead of handing it back to
// the kernel, which the next machine would then fault in again page by page. Affects only the
// C library's allocator; call once, before the first machine.
void KeepHeapBetweenMachines();

}  // namespace harness

#endif  // HARNESS_BUILD_MACHINE_H_
