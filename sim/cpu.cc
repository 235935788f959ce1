// The simulated boot processor: see cpu.h.
#include "sim/cpu.h"

#include <cstdio>

#include "platform/efi_types.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr uint32_t kSignatureLeaf = 1;  // CPUID leaf 1: EAX = processor signature

}  // namespace

Cpu::Cpu(Machine& machine) : machine_(machine) { msrs_[kIa32ApicBase] = kDefaultApicBase; }

void Cpu::SetSignature(uint32_t signature) { cpuid_[{kSignatureLeaf, 0}].eax = signature; }

uint32_t Cpu::signature() const { return Cpuid(kSignatureLeaf, 0).eax; }

void Cpu::SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result) { cpuid_[{leaf, subleaf}] = result; }

void Cpu::SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }

Cpu::CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto it = cpuid_.find({leaf, subleaf});
  if (it == cpuid_.end()) it = cpuid_.find({leaf, 0});
  return it == cpuid_.end() ? CpuidResult{} : it->second;
}

uint64_t Cpu::ReadMsr(uint32_t index) {
  const auto it = msrs_.find(index);
  if (it != msrs_.end()) return it->second;
  // On hardware RDMSR of an unimplemented MSR raises #GP; here it is recorded and reads 0.
  unknown_msr_reads_.push_back(index);
  machine_.trace().Spelled(
      "ReadMsr",
      SpelledArgs().Add(TraceArg::Number("MSR ", index)).Add(TraceArg::Literal(" not implemented (#GP on hardware)")),
      EFI_UNSUPPORTED);
  return 0;
}

}  // namespace sim
