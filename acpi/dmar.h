// DMAR table completion: the notify function of the platform's DMAR event group. It fills in what
// only this driver knows into the structures the platform's VT-d module hands out: each socket's
// remapping-unit base, its proximity domain from the SRAT, which unit covers every remaining PCI
// device, the default device scopes (I/O APICs and HPET) and the ATS reporting structure's type.
#ifndef ACPI_DMAR_H_
#define ACPI_DMAR_H_

#include "platform/dmar_data.h"
#include "platform/efi_types.h"

// The default device scopes: 8-byte records (byte 0 is 0x04, bytes 1 and 2 are 0, then the scope
// type, enumeration ID, start bus, device and function), followed by their count.
struct DEFAULT_DEVICE_SCOPES {
  UINT8 Records[3][kDeviceScopeRecordSize];
  UINT16 Count;
};
extern const DEFAULT_DEVICE_SCOPES DefaultDeviceScopes;

// Context is not used. Runs at every signal of the group and writes the same values each time.
VOID EFIAPI CompleteDmarTable(EFI_EVENT Event, VOID* Context);

#endif  // ACPI_DMAR_H_
