// The board the OVMF runner hands the driver, generated at build time from the same board file
// that `iioinit-sim checks` boots (firmware/ovmf_runner/board_data_gen.cc), so that the simulator
// and the real firmware see one board: its GUID HOBs as the simulator's HOB list carries them, and
// the variables its store holds before the driver starts, and the interfaces of the board's other
// modules.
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

// The CPU module's processor enumeration: entry i answers call i, later calls fail.
struct CpuEnumerationEntry {
  UINT32 Id;
  UINT32 ThreadCount;
};
extern const bool kBoardHasCpuEnumeration;
extern const CpuEnumerationEntry kBoardCpuEnumeration[];
extern const UINTN kBoardCpuEnumerationCount;

// The VT-d module's DMAR structures as it hands them out before the driver completes them (four
// DRHD headers, the ATSR header, four RHSA structures, the device-scope buffer), and what its
// device-scope buffer call answers.
constexpr UINTN kBoardDeviceScopeRecords = 3;
extern const bool kBoardHasDmarData;
extern const UINT8 kBoardDrhdHeaders[];
extern const UINT8 kBoardAtsrHeader[];
extern const UINT8 kBoardRhsaArray[];
extern const UINT8 kBoardDeviceScopes[];
extern const EFI_STATUS kBoardDeviceScopeStatus;

// Whether the board has the framework ACPI support protocol (the runner provides it over the
// firmware's tables when the firmware has none).
extern const bool kBoardHasAcpiSupport;

}  // namespace ovmf_runner

#endif  // FIRMWARE_OVMF_RUNNER_BOARD_DATA_H_
