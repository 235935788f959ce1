/*
 * Puts the driver's globals back to load-time values, swaps in a one-hook board list when a loop
 * count is given, and enters the driver under the entry phase.
 */
#include "harness/boot/boot.h"

#include "core/entry_point.h"
#include "harness/machine/driver_state.h"

namespace harness {
namespace {

uint8_t gBoardSocketLoopCount = 1;

UINT8 BoardSocketLoopHook() { return gBoardSocketLoopCount; }

const INIT_HOOK kBoardHookList[] = {BoardSocketLoopHook, nullptr};

}  // namespace

EFI_STATUS Boot(sim::Machine& machine, std::optional<uint8_t> socket_loop_count) {
  ResetDriverState();
  // Comes after the reset, which would otherwise undo the replacement list.
  if (socket_loop_count) {
    gBoardSocketLoopCount = *socket_loop_count;
    gInitHookList = kBoardHookList;
  }
  machine.trace().SetPhase(kEntryPhase);
  return IioInitEntryPoint(machine.image_handle(), machine.system_table());
}

}  // namespace harness
