// The hardware primitives of platform/hardware.h for the host build: every access goes to the
// current simulated machine.
#include "platform/hardware.h"

#include "sim/cpu.h"
#include "sim/machine.h"
#include "sim/mmio.h"

namespace {

sim::Mmio& Space() { return sim::Machine::Current().mmio(); }

}  // namespace

UINT8 MmioRead8(UINT64 Address) { return static_cast<UINT8>(Space().Read(Address, 8)); }
UINT16 MmioRead16(UINT64 Address) { return static_cast<UINT16>(Space().Read(Address, 16)); }
UINT32 MmioRead32(UINT64 Address) { return static_cast<UINT32>(Space().Read(Address, 32)); }
UINT64 MmioRead64(UINT64 Address) { return Space().Read(Address, 64); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { Space().Write(Address, 8, Value); }
VOID MmioWrite16(UINT64 Address, UINT16 Value) { Space().Write(Address, 16, Value); }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { Space().Write(Address, 32, Value); }
VOID MmioWrite64(UINT64 Address, UINT64 Value) { Space().Write(Address, 64, Value); }

VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  const sim::Cpu::CpuidResult r = sim::Machine::Current().cpu().Cpuid(Leaf, SubLeaf);
  if (Eax != nullptr) *Eax = r.eax;
  if (Ebx != nullptr) *Ebx = r.ebx;
  if (Ecx != nullptr) *Ecx = r.ecx;
  if (Edx != nullptr) *Edx = r.edx;
}

UINT64 AsmReadMsr64(UINT32 Index) { return sim::Machine::Current().cpu().ReadMsr(Index); }

// The simulator places the tables it hands out by physical address where the number is the pointer.
VOID* PhysicalAddressToPointer(UINT64 Address) { return reinterpret_cast<VOID*>(static_cast<uintptr_t>(Address)); }
