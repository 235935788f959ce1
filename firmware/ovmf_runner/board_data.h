// The board the OVMF runner hands the driver, generated at build time from the same board file
// that `iioinit-sim checks` boots (firmware/ovmf_runner/board_data_gen.cc), so that the simulator
// and the real firmware see one board: its GUID HOBs as the simulator's HOB list carries them, and
// the variables its store holds before the driver starts.
#ifndef FIRMWARE_OVMF_RUNNER_BOARD_DATA_H_
#define FIRMWARE_OVMF_RUNNER_BOARD_DATA_H_

#include "platform/efi_types.h"

namespace ovmf_runner {

struct BoardVariable {
  const CHAR16* Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  const UINT8* Data;
  UINTN Size;
};

// The board's name, ASCII.
extern const char kBoardName[];
// Whole GUID-extension HOBs (PI HOB format, each a multiple of 8 bytes), back to back.
extern const UINT8 kBoardGuidHobs[];
extern const UINTN kBoardGuidHobsSize;
extern const UINTN kBoardGuidHobCount;
extern const BoardVariable kBoardVariables[];
extern const UINTN kBoardVariableCount;

}  // namespace ovmf_runner

#endif  // FIRMWARE_OVMF_RUNNER_BOARD_DATA_H_
