/*
 * Resets the driver's state before entry and names the phase first, so entry's trace carries it.
 */
#include "harness/boot.h"

#include "core/entry_point.h"
#include "harness/driver_state.h"

namespace harness {

EFI_STATUS Boot(sim::Machine& machine) {
  ResetDriverState();
  machine.trace().SetPhase(kEntryPhase);
  return IioInitEntryPoint(machine.image_handle(), machine.system_table());
}

}  // namespace harness
