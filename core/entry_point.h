// The driver's image entry point and its start-up sequence.
#ifndef CORE_ENTRY_POINT_H_
#define CORE_ENTRY_POINT_H_

#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI IioInitEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// A start-up hook: returns the number of sockets the per-socket loops of the start-up sequence
// visit. The entry point calls every hook of the list in order and keeps the last result in
// SocketLoopCount.
typedef UINT8 (*INIT_HOOK)();

// Returns 1: the bounded loops visit socket 0 only.
UINT8 DefaultSocketCountHook();

// The image's hook list, null-terminated.
extern const INIT_HOOK InitHookList[];

// The list the entry point walks. It is InitHookList in the image; a host test may point it at a
// list of its own (null-terminated) before calling the entry point.
extern const INIT_HOOK* gInitHookList;

// Start-up status codes (PI status-code encoding, chipset computing unit).
constexpr UINT32 kIioInitProgressCode = 0x00068005;  // start of the sequence
constexpr UINT32 kIioInitErrorCode = 0x0006800D;     // the sequence stopped on a failure

// "SetupCpuFeatures": 32 bytes under the Setup vendor GUID; byte 31 is VtdAvailable.
constexpr UINTN kSetupCpuFeaturesSize = 32;
constexpr UINTN kSetupCpuFeaturesVtdAvailable = 31;
// FeatureLevel from which the platform has VT-d (unsigned comparison).
constexpr UINT8 kVtdFeatureLevel = 7;

#endif  // CORE_ENTRY_POINT_H_
