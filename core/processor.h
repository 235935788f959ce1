// Processor identification: the CPUID leaf-1 signature, the one processor generation the driver
// tells apart, and whether the local APIC runs in x2APIC mode.
#ifndef CORE_PROCESSOR_H_
#define CORE_PROCESSOR_H_

#include "platform/efi_types.h"

// Signature (stepping bits cleared) of the processor generation some register steps single out.
constexpr UINT32 kTargetProcessorSignature = 0x000306E0;
constexpr UINT32 kIa32ApicBaseMsr = 0x1B;
constexpr UINT64 kIa32ApicBaseX2ApicEnable = 1ULL << 10;

// CPUID with EAX = Leaf and ECX = *Ecx (sub-leaf 0 when Ecx is null); each output is stored when
// its pointer is not null.
VOID ExecuteCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT64 ReadMsr64(UINT32 Index);
UINT32 GetCpuSignature();
BOOLEAN IsTargetProcessor();
BOOLEAN IsX2ApicEnabled();

#endif  // CORE_PROCESSOR_H_
