// I/O APIC set-up: each processed socket's IIO I/O APIC (D5:F4 on the socket's BusBase) gets
// memory decoding and bus mastering, its register window and its APIC ID, and a PCI I/O
// notification that sets the memory and bus-master attributes again once the PCI bus driver has
// produced an instance for the function.
#ifndef ACPI_IOAPIC_H_
#define ACPI_IOAPIC_H_

#include "platform/efi_system_table.h"

// Register window and APIC ID of each socket's I/O APIC. Socket 0's are fixed (0xFEC01000, ID 2);
// sockets 1 to 3 follow it at 4 KB steps with the next IDs, which the D5:F4 0x40 encoding
// (address bits 19:8) and the 4-bit ID field both hold.
constexpr UINT64 kIoApicBase[4] = {0xFEC01000, 0xFEC02000, 0xFEC03000, 0xFEC04000};
constexpr UINT8 kIoApicId[4] = {2, 3, 4, 5};

// Locates the platform-data protocol (its status is the result; EFI_NOT_FOUND when the interface
// carries no record) and sets up the I/O APIC of every enabled socket below SocketLoopCount.
EFI_STATUS InitIoApics(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Programs socket Socket's D5:F4 command and APIC-base registers (recorded) and the I/O APIC's ID
// (not recorded), and registers IoApicPciIoNotify for PCI I/O installations.
VOID InitSocketIoApic(EFI_HANDLE ImageHandle, UINT8 Socket);

// PCI I/O installation notify (TPL_CALLBACK): every instance the registration has not yet handed
// out is looked at; one of D5:F4 on bus 0 or on the IIO bus of socket 1, 2 or 3 gets the MEMORY and
// BUS_MASTER attributes it supports added.
VOID EFIAPI IoApicPciIoNotify(EFI_EVENT Event, VOID* Context);

// Module-wide cells: the agent handle for OpenProtocol and the registration key of the last
// RegisterProtocolNotify.
extern EFI_HANDLE gIoApicAgentHandle;
extern VOID* gIoApicPciIoRegistration;

#endif  // ACPI_IOAPIC_H_
