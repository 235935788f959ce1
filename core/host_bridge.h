// The host bridge (bus 0, device 0, function 0): its own IDs copied into its subsystem ID
// registers, and the 4 KB MMIO page whose address it holds at configuration offset 0x50. Every
// write goes through the root-bridge I/O protocol and is recorded for S3 resume after it.
#ifndef CORE_HOST_BRIDGE_H_
#define CORE_HOST_BRIDGE_H_

#include "platform/efi_system_table.h"

// Host-bridge configuration registers (bus 0, device 0, function 0).
constexpr UINT16 kHostBridgeVendorIdOffset = 0x00;           // 16-bit
constexpr UINT16 kHostBridgeDeviceIdOffset = 0x02;           // 16-bit
constexpr UINT16 kHostBridgeSubsystemVendorIdOffset = 0x2C;  // 16-bit
constexpr UINT16 kHostBridgeSubsystemIdOffset = 0x2E;        // 16-bit
constexpr UINT16 kHostBridgeMmioPageOffset = 0x50;           // 32-bit, bit 0 kept clear

// Page address programmed when there is no platform record to take a bound from.
constexpr UINT32 kHostBridgeFallbackMmioPage = 0xF0000000;

// Device ID into the subsystem ID (0x02 -> 0x2E). A device ID that cannot be read is not copied.
VOID CopyHostBridgeDeviceId();
// Vendor ID into the subsystem vendor ID (0x00 -> 0x2C), likewise.
VOID CopyHostBridgeVendorId();

// Allocates the highest free 4 KB MMIO page that ends at or below LowMmioLimit of socket 0 to
// ImageHandle and programs its address at 0x50; LowMmioBase of socket 0 when no such page can be
// had (no DXE services table included: EFI_NOT_AVAILABLE_YET), 0xF0000000 without the platform
// record. Bit 0 is always cleared. Returns the status of the record lookup, or of the allocation
// when one was attempted.
EFI_STATUS ProgramHostBridgeMmioPage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#endif  // CORE_HOST_BRIDGE_H_
