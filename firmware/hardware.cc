// The hardware primitives of platform/hardware.h for the firmware image: each MMIO access is one
// volatile load or store of its width, and CPUID and RDMSR are the processor instructions. DXE runs
// with paging identity-mapped, so a physical address is usable as a pointer as it stands.
#include "platform/hardware.h"

namespace {

template <typename T>
volatile T* MmioPointer(UINT64 Address) {
  return reinterpret_cast<volatile T*>(static_cast<UINTN>(Address));
}

}  // namespace

UINT8 MmioRead8(UINT64 Address) { return *MmioPointer<UINT8>(Address); }
UINT16 MmioRead16(UINT64 Address) { return *MmioPointer<UINT16>(Address); }
UINT32 MmioRead32(UINT64 Address) { return *MmioPointer<UINT32>(Address); }
UINT64 MmioRead64(UINT64 Address) { return *MmioPointer<UINT64>(Address); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { *MmioPointer<UINT8>(Address) = Value; }
VOID MmioWrite16(UINT64 Address, UINT16 Value) { *MmioPointer<UINT16>(Address) = Value; }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { *MmioPointer<UINT32>(Address) = Value; }
VOID MmioWrite64(UINT64 Address, UINT64 Value) { *MmioPointer<UINT64>(Address) = Value; }

// Null output pointers are allowed: the caller may want only some of the registers.
VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 a;
  UINT32 b;
  UINT32 c;
  UINT32 d;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf), "c"(SubLeaf));
  if (Eax != nullptr) *Eax = a;
  if (Ebx != nullptr) *Ebx = b;
  if (Ecx != nullptr) *Ecx = c;
  if (Edx != nullptr) *Edx = d;
}

// RDMSR returns the register in EDX:EAX.
UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 low;
  UINT32 high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(Index));
  return (static_cast<UINT64>(high) << 32) | low;
}

VOID* PhysicalAddressToPointer(UINT64 Address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(Address)); }
