// Processor identification over the CPUID and RDMSR primitives; reads the boot processor only.
#include "core/processor.h"

#include "platform/hardware.h"

namespace {

constexpr UINT32 kCpuidVersionInfoLeaf = 1;               // EAX: processor signature
constexpr UINT32 kSignatureWithoutStepping = 0xFFFFFFF0;  // stepping is bits 3:0

}  // namespace

VOID ExecuteCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  // ECX carries the sub-leaf in; a caller that passes none asks for sub-leaf 0.
  const UINT32 SubLeaf = Ecx != nullptr ? *Ecx : 0;
  UINT32 A = 0;
  UINT32 B = 0;
  UINT32 C = 0;
  UINT32 D = 0;
  AsmCpuid(Leaf, SubLeaf, &A, &B, &C, &D);
  if (Eax != nullptr) {
    *Eax = A;
  }
  if (Ebx != nullptr) {
    *Ebx = B;
  }
  if (Ecx != nullptr) {
    *Ecx = C;
  }
  if (Edx != nullptr) {
    *Edx = D;
  }
}

UINT64 ReadMsr64(UINT32 Index) { return AsmReadMsr64(Index); }

UINT32 GetCpuSignature() {
  UINT32 Signature = 0;
  UINT32 SubLeaf = 0;
  ExecuteCpuid(kCpuidVersionInfoLeaf, &Signature, nullptr, &SubLeaf, nullptr);
  return Signature;
}

BOOLEAN IsTargetProcessor() {
  return (GetCpuSignature() & kSignatureWithoutStepping) == kTargetProcessorSignature ? TRUE : FALSE;
}

BOOLEAN IsX2ApicEnabled() { return (ReadMsr64(kIa32ApicBaseMsr) & kIa32ApicBaseX2ApicEnable) != 0 ? TRUE : FALSE; }
