// Setup-driven handling of IIO device 4 and of the uncore bit-4 group: Setup byte 205 refreshed
// from the earlier boot phase's HOB at start-up, and at the first ready-to-boot either the uncore
// writes again (Setup byte 203 zero) or every present device 4 function programmed.
#ifndef ACPI_SETUP_DRIVEN_H_
#define ACPI_SETUP_DRIVEN_H_

#include "platform/efi_system_table.h"

// GUID HOB whose first data byte says whether the device 4 window features are supported.
constexpr EFI_GUID kDevice4FeatureHobGuid = {
    0x6865C455, 0x8626, 0x40D8, {0x90, 0xF4, 0xA6, 0x94, 0x60, 0xA4, 0xAB, 0x5A}};

// Setup bytes of this step.
constexpr UINTN kSetupIioDevice4Enable = 203;
constexpr UINTN kSetupDevice4FeatureEnable = 204;
constexpr UINTN kSetupDevice4FeatureSupported = 205;

// 1 at load; the ready-to-boot handler acts while it is non-zero and clears it at the end.
extern UINT8 ReadyToBootActionsPending;

// Refreshes Setup byte 205 from the HOB and stores "Setup" back, sets bit 4 of the uncore group
// when Setup byte 203 is 0, and registers SetupDrivenReadyToBoot.
VOID SetupDrivenInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The HOB's first data byte; 0 without a HOB list, without the HOB, or for a HOB with no data.
UINT8 ReadDevice4FeatureHob(EFI_SYSTEM_TABLE* SystemTable);

// Ready-to-boot notify (TPL_CALLBACK); does its work on the first signal only.
VOID EFIAPI SetupDrivenReadyToBoot(EFI_EVENT Event, VOID* Context);

#endif  // ACPI_SETUP_DRIVEN_H_
