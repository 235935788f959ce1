// VT-d remapping-unit set-up: each processed socket's remapping unit gets an 8 KB register window
// below the socket's low MMIO limit, programmed into the IIO with its enable bit, published in the
// DSDT as VTD0..VTD3 and kept for the DMAR table; the DMAR completion handler is registered on
// the platform's DMAR event group.
#ifndef ACPI_VTD_H_
#define ACPI_VTD_H_

#include "core/platform_data.h"
#include "platform/dxe_services.h"
#include "platform/efi_system_table.h"

// Signalled by the platform's VT-d module once its DMAR structures are ready.
constexpr EFI_GUID kVtdDmarEventGroupGuid = {
    0xE8794934, 0x4C77, 0x4C40, {0x97, 0x9E, 0x34, 0xD2, 0xA9, 0x03, 0xD3, 0xD8}};

// Setup bytes the set-up reads from its own copy of the variable.
constexpr UINTN kSetupVtdEnable = 206;
constexpr UINTN kSetupVtdCoherencyOption = 207;
constexpr UINTN kSetupVtdDeviceTlbOption = 208;

constexpr UINT64 kVtdWindowSize = 0x2000;
constexpr UINTN kVtdWindowAlignment = 13;  // log2 of 8 KB

// The set-up's pool copy of "Setup" and its size; null (and 0) when the variable could not be read.
extern UINT8* VtdSetupCopy;
extern UINTN VtdSetupCopySize;
// Register window base of each socket's unit; 0 while the socket has none.
extern UINT32 VtdBaseAddress[kMaxSockets];
// The DMAR event-group event; never closed.
extern EFI_EVENT gVtdDmarEvent;
// What InitVtdRemapping found for the per-socket set-up: the DXE services table and the platform
// record reached through the platform-data protocol.
extern EFI_DXE_SERVICES* gVtdDxeServices;
extern const UINT8* gVtdPlatformData;

// Reads Setup, sets up every enabled socket below SocketLoopCount and creates the DMAR event.
// EFI_SUCCESS without doing anything when VtdEnable is 0; the platform-data lookup's status when
// the record is not published; EFI_NOT_FOUND when there are no DXE services; else the status of
// the event's creation.
EFI_STATUS InitVtdRemapping(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// One socket: window, DSDT name, IIO registers, capability registers. Returns the DSDT update's
// status, or the status of the step that stopped the socket (no save-state protocol, no window, no
// DSDT). A socket that gets no window is left entirely alone.
EFI_STATUS InitVtdSocket(UINT8 Socket, EFI_HANDLE ImageHandle);

#endif  // ACPI_VTD_H_
