// Fixed resource reservation: the platform's fixed address windows (six MMIO windows just below
// 4 GB, the PCI Express enhanced configuration window and the legacy configuration ports at 0xCF8)
// made present in the GCD, owned by this driver and uncacheable, and the DXE services table
// through which that is done.
#ifndef CORE_FIXED_RESOURCES_H_
#define CORE_FIXED_RESOURCES_H_

#include "platform/dxe_services.h"

// One range to reserve: four little-endian u64 fields, 32 bytes.
struct FIXED_RESOURCE_ENTRY {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Type;        // GCD memory or I/O type; replaced by the type the GCD records for an unowned range
  UINT64 Attributes;  // EFI memory attributes the range must get; kIoResourceAttributes for an I/O range
};
static_assert(sizeof(FIXED_RESOURCE_ENTRY) == 32, "resource entry layout");

// Attributes of all ones mark an I/O entry.
constexpr UINT64 kIoResourceAttributes = 0xFFFFFFFFFFFFFFFFULL;

// Capabilities given to every memory range the reservation adds: RUNTIME, WP, WB, WT, UC.
constexpr UINT64 kFixedResourceCapabilities = 0x800000000000100DULL;

// The platform's fixed ranges. Writable: the reservation keeps a Type it replaced.
constexpr UINTN FixedResourceCount = 8;
extern FIXED_RESOURCE_ENTRY FixedResourceTable[FixedResourceCount];
// The table as the image carries it, for whoever must put FixedResourceTable back to its
// load-time content (a host that boots the driver more than once).
extern const FIXED_RESOURCE_ENTRY kFixedResourceTableAtLoad[FixedResourceCount];

// The DXE services table, found once through the configuration table and kept.
extern EFI_DXE_SERVICES* gDS;

// EFI_INVALID_PARAMETER when gST is not set; EFI_NOT_AVAILABLE_YET when the configuration table
// has no DXE services table. Otherwise stores gDS through Table (when not null), EFI_SUCCESS.
EFI_STATUS GetDxeServices(EFI_DXE_SERVICES** Table);

// Adds each range of Table to the GCD, allocates every range that no image owns yet to
// ImageHandle/DeviceHandle at its own address, makes the whole span of the memory ranges
// uncacheable when they all ask for UC, and gives each memory range its attributes (one retry with
// the caching bits reduced). Returns the status of the last GCD call, or the first allocation
// error, which ends the reservation at once. EFI_INVALID_PARAMETER for a null Table with a
// non-zero Count.
EFI_STATUS ReserveFixedResources(FIXED_RESOURCE_ENTRY* Table, UINTN Count, EFI_HANDLE ImageHandle,
                                 EFI_HANDLE DeviceHandle);

#endif  // CORE_FIXED_RESOURCES_H_
