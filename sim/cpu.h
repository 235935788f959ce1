// The boot processor of the simulated platform, behind AsmCpuid and AsmReadMsr64: CPUID leaves
// and MSRs as the board describes them. Reading an MSR the board has not described is recorded
// as a fault (on hardware it would raise #GP) and reads 0.
#ifndef SIM_CPU_H_
#define SIM_CPU_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace sim {

class Machine;

class Cpu {
 public:
  static constexpr uint32_t kIa32ApicBase = 0x1B;
  // BSP (bit 8) and global enable (bit 11) at the architectural default base 0xFEE00000.
  static constexpr uint64_t kDefaultApicBase = 0xFEE00900;

  struct CpuidResult {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  };

  explicit Cpu(Machine& machine);

  // Leaf 1 EAX: family, model and stepping.
  void SetSignature(uint32_t signature);
  uint32_t signature() const;
  void SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result);
  void SetMsr(uint32_t index, uint64_t value);

  // What the processor answers; undescribed leaves read 0 (subleaf 0's values serve other subleaves).
  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const;
  uint64_t ReadMsr(uint32_t index);

  // MSR indexes read that the board did not describe, in order.
  const std::vector<uint32_t>& unknown_msr_reads() const { return unknown_msr_reads_; }

 private:
  Machine& machine_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid_;
  std::map<uint32_t, uint64_t> msrs_;
  std::vector<uint32_t> unknown_msr_reads_;
};

}  // namespace sim

#endif  // SIM_CPU_H_
