// Firmware service helpers: the service-table globals and the small routines through which the
// rest of the driver reaches the firmware (configuration table, HOB list, byte compare and copy,
// pool, variables, the ready-to-boot event, status codes).
#ifndef CORE_FIRMWARE_SERVICES_H_
#define CORE_FIRMWARE_SERVICES_H_

#include "platform/efi_system_table.h"
#include "platform/hob.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/status_code.h"

extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_HANDLE gImageHandle;
// The root-bridge I/O interface every configuration cycle of the driver goes through; located by
// the start-up sequence.
extern EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gPciRootBridgeIo;
// Cache of the status-code protocol; null until a lookup succeeds.
extern EFI_STATUS_CODE_PROTOCOL* gStatusCodeProtocol;

constexpr EFI_GUID kEventGroupReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// Sets the four service globals from the first call's arguments; later calls change nothing.
VOID InitServiceGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Table address of the first configuration-table entry whose GUID equals Guid, or null.
VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* SystemTable, const EFI_GUID* Guid);

// 0 when equal; else the difference of the first differing pair, each byte taken as signed.
INTN CompareBytes(const VOID* A, const VOID* B, UINTN Length);

// memmove semantics: overlapping ranges in either direction are copied correctly.
VOID CopyBytes(VOID* Destination, const VOID* Source, UINTN Length);

// Moves *Cursor to the next HOB of Type after the one it points to. EFI_NOT_FOUND (cursor
// unchanged) at the end of the list, EFI_INVALID_PARAMETER for a null cursor. A HOB whose length is
// shorter than a HOB header ends the walk as the end of the list would.
EFI_STATUS GetNextHobOfType(UINT16 Type, VOID** Cursor);

// Moves *Cursor to the next GUID-extension HOB named Guid; the cursor is unchanged on failure.
// A GUID HOB too short to hold its 16-byte name never matches.
EFI_STATUS FindNextGuidHob(const EFI_GUID* Guid, VOID** Cursor);

// EfiBootServicesData pool of Size bytes, or null (also before InitServiceGlobals).
VOID* AllocateBootPool(UINTN Size);

// Reads a variable into the pool buffer held in *Buffer, growing it (free and reallocate) once when
// the variable is larger. Ownership of *Buffer passes to the routine; when the reallocation fails
// the cell is null and EFI_OUT_OF_RESOURCES returned. EFI_INVALID_PARAMETER for a null DataSize or
// cell.
EFI_STATUS GetVariableAlloc(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                            VOID** Buffer);

EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                  EFI_EVENT* Event);
VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID* Context);

// EFI_SUCCESS once the status-code protocol is cached; a failed lookup (or one that yields no
// interface) leaves the cache null so that the next call looks again.
EFI_STATUS LocateStatusCodeProtocol();
EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                        const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);

UINTN AsciiLength(const CHAR8* String);

#endif  // CORE_FIRMWARE_SERVICES_H_
