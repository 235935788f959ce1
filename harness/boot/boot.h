// Loading the driver on a built machine: its globals back to load-time values, then the image
// entry point, traced under the phase "entry".
#ifndef HARNESS_BOOT_H_
#define HARNESS_BOOT_H_

#include <cstdint>
#include <optional>

#include "platform/efi_types.h"
#include "sim/machine.h"

namespace harness {

inline constexpr const char* kEntryPhase = "entry";

// ResetDriverState(), then IioInitEntryPoint(image handle, system table). Returns its status.
// With `socket_loop_count`, the driver runs a one-hook list returning that value instead of its
// own, as a porting platform's hook list would.
EFI_STATUS Boot(sim::Machine& machine, std::optional<uint8_t> socket_loop_count = std::nullopt);

}  // namespace harness

#endif  // HARNESS_BOOT_H_
