// Loading the driver on a built machine: its globals back to load-time values, then the image
// entry point, traced under the phase "entry".
#ifndef HARNESS_BOOT_H_
#define HARNESS_BOOT_H_

#include "platform/efi_types.h"
#include "sim/machine.h"

namespace harness {

inline constexpr const char* kEntryPhase = "entry";

// ResetDriverState(), then IioInitEntryPoint(image handle, system table). Returns its status.
EFI_STATUS Boot(sim::Machine& machine);

}  // namespace harness

#endif  // HARNESS_BOOT_H_
