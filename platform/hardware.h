// Direct hardware access: the only way driver code touches registers outside the root-bridge
// protocol. Each primitive makes exactly one access of its width. The firmware image defines them
// as volatile loads and stores and inline assembly; the host build links the simulator's
// definitions instead.
#ifndef PLATFORM_HARDWARE_H_
#define PLATFORM_HARDWARE_H_

#include "platform/efi_types.h"

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite16(UINT64 Address, UINT16 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);
VOID MmioWrite64(UINT64 Address, UINT64 Value);

// CPUID with EAX = Leaf and ECX = SubLeaf.
VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT64 AsmReadMsr64(UINT32 Index);

// A physical address handed over as a number (an ACPI table pointer in the FADT, for example)
// made into a pointer the driver can read. Identity in the firmware image.
VOID* PhysicalAddressToPointer(UINT64 Address);

#endif  // PLATFORM_HARDWARE_H_
