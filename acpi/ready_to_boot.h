// The ready-to-boot DSDT patch: the last root-port register settings of every present socket,
// each socket's uncore bus number written into the DSDT, the host bridge's revision-ID byte, and on
// early steppings of the target processor one register in each PCI function an earlier boot phase
// lists.
#ifndef ACPI_READY_TO_BOOT_H_
#define ACPI_READY_TO_BOOT_H_

#include "platform/efi_system_table.h"

// GUID HOB listing PCI functions (Count, then 32 buses, 32 devices and 32 functions).
constexpr EFI_GUID kPciFunctionListHobGuid = {
    0xAD391C92, 0x6A5B, 0x41EC, {0xAF, 0xF7, 0xB2, 0xA1, 0x60, 0x5F, 0x8F, 0x35}};

// Setup byte 232: non-zero selects the revision-ID clear mask 0x69, zero the mask 0x17.
constexpr UINTN kSetupHostRevisionIdOption = 232;

// Read the register; when none of the Mask bits is set, store value OR Mask and record it as a
// MEM_WRITE of that width; otherwise neither write nor record.
VOID S3MmioSetBitsIfClear32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Mask);
VOID S3MmioSetBitsIfClear16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Mask);

// Ready-to-boot notify (TPL_CALLBACK). Closes its event after a pass that found the DSDT; when the
// DSDT cannot be found it returns after the root-port registers and runs again at the next signal.
VOID EFIAPI ReadyToBootDsdtHandler(EFI_EVENT Event, VOID* Context);

#endif  // ACPI_READY_TO_BOOT_H_
