// The simulated boot processor through the host's CPUID and RDMSR primitives.
#include "sim/cpu.h"

#include <gtest/gtest.h>

#include "platform/hardware.h"
#include "sim/machine.h"

namespace sim {
namespace {

// Loads CPUID leaves and MSR values into the board's processor, then reads them back through
// AsmCpuid and AsmReadMsr64, which take no machine argument. Each test therefore constructs its
// Machine before the first read. A leaf that was not set reads as zero, and so does an unknown
// MSR, but the MSR read also leaves a record in the processor's list and an error event in the
// trace.
TEST(CpuTest, CpuidReturnsTheBoardsLeaves) {
  Machine machine;
  machine.cpu().SetSignature(0x000306E4);
  machine.cpu().SetCpuid(0x0B, 1, {0x5, 0x20, 0x0201, 0x3});

  // Non-zero starting values, so a zero below shows that the output was written.
  UINT32 eax = 1, ebx = 1, ecx = 1, edx = 1;
  AsmCpuid(1, 0, &eax, &ebx, &ecx, &edx);
  EXPECT_EQ(eax, 0x000306E4u);
  EXPECT_EQ(ebx, 0u);
  EXPECT_EQ(ecx, 0u);
  EXPECT_EQ(edx, 0u);

  AsmCpuid(0x0B, 1, &eax, &ebx, &ecx, &edx);
  EXPECT_EQ(eax, 0x5u);
  EXPECT_EQ(ecx, 0x0201u);
  AsmCpuid(0x0B, 0, &eax, nullptr, nullptr, nullptr);  // another sub-leaf, null outputs allowed
  EXPECT_EQ(eax, 0u);
  AsmCpuid(0x80000008, 0, &eax, nullptr, nullptr, nullptr);
  EXPECT_EQ(eax, 0u);
}

TEST(CpuTest, ApicBaseDefaultsToEnabledBspAndFollowsTheBoard) {
  Machine machine;
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00900u);
  machine.cpu().SetMsr(0x1B, 0xFEE00D00);  // x2APIC mode
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00D00u);
  EXPECT_TRUE(machine.cpu().unknown_msr_reads().empty());
}

TEST(CpuTest, ReadingAnUnknownMsrIsRecordedAndReadsZero) {
  Machine machine;
  // Start from an empty trace, so the single event expected below belongs to this read.
  machine.trace().Clear();
  EXPECT_EQ(AsmReadMsr64(0x3A), 0u);
  ASSERT_EQ(machine.cpu().unknown_msr_reads().size(), 1u);
  EXPECT_EQ(machine.cpu().unknown_msr_reads()[0], 0x3Au);
  ASSERT_EQ(machine.trace().events().size(), 1u);
  EXPECT_EQ(machine.trace().events()[0].service, "ReadMsr");
  EXPECT_TRUE(EFI_ERROR(machine.trace().events()[0].status));
}

}  // namespace
}  // namespace sim
