// Processor identification against the simulated boot processor's CPUID leaves and MSRs.
#include "core/processor.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "harness/machine/driver_state.h"
#include "sim/cpu.h"
#include "sim/machine.h"

namespace {

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() { harness::ResetDriverState(); }
  ~ProcessorTest() override { harness::ResetDriverState(); }
  sim::Machine machine;
};

struct SignatureCase {
  uint32_t signature;
  bool target;
};

class TargetProcessorTest : public ProcessorTest, public ::testing::WithParamInterface<SignatureCase> {};

// Signature fields (CPUID leaf 1 EAX): stepping 3:0, model 7:4, family 11:8, type 13:12,
// extended model 19:16, extended family 27:20. Only the stepping may differ from 0x306E0.
TEST_P(TargetProcessorTest, MatchesWhateverTheStepping) {
  machine.cpu().SetSignature(GetParam().signature);
  EXPECT_EQ(GetCpuSignature(), GetParam().signature);
  EXPECT_EQ(IsTargetProcessor(), GetParam().target ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Signatures, TargetProcessorTest,
                         ::testing::Values(SignatureCase{0x000306E0, true},   // stepping 0
                                           SignatureCase{0x000306E4, true},   // stepping 4
                                           SignatureCase{0x000306EF, true},   // stepping 15
                                           SignatureCase{0x000306F4, false},  // model 0xF
                                           SignatureCase{0x000306D4, false},  // model 0xD
                                           SignatureCase{0x000206E4, false},  // extended model 2
                                           SignatureCase{0x000406E0, false},  // extended model 4
                                           SignatureCase{0x001306E0, false},  // extended family 1
                                           SignatureCase{0x000305E0, false},  // family 5
                                           SignatureCase{0x000316E0, false},  // processor type 1
                                           SignatureCase{0x00000000, false}));

struct ApicBaseCase {
  uint64_t apic_base;
  bool x2apic;
};

class X2ApicTest : public ProcessorTest, public ::testing::WithParamInterface<ApicBaseCase> {};

// IA32_APIC_BASE (MSR 0x1B): bit 10 enables x2APIC mode; bit 11 (global enable) does not count.
TEST_P(X2ApicTest, FollowsBitTenOnly) {
  machine.cpu().SetMsr(0x1B, GetParam().apic_base);
  EXPECT_EQ(ReadMsr64(0x1B), GetParam().apic_base);
  EXPECT_EQ(IsX2ApicEnabled(), GetParam().x2apic ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(ApicBase, X2ApicTest,
                         ::testing::Values(ApicBaseCase{0xFEE00900, false},  // BSP + global enable
                                           ApicBaseCase{0xFEE00D00, true},   // ... + x2APIC
                                           ApicBaseCase{0x00000400, true},   // bit 10 alone
                                           ApicBaseCase{0x00000800, false},  // bit 11 alone
                                           ApicBaseCase{0xFFFFFFFFFFFFFBFFull, false},
                                           ApicBaseCase{0, false}));

TEST_F(ProcessorTest, CpuidPassesTheSubLeafAndSkipsNullOutputs) {
  machine.cpu().SetCpuid(7, 0, {0x10, 0x11, 0x12, 0x13});
  machine.cpu().SetCpuid(7, 1, {0x20, 0x21, 0x22, 0x23});

  UINT32 eax = 0, ebx = 0, ecx = 1, edx = 0;
  ExecuteCpuid(7, &eax, &ebx, &ecx, &edx);
  EXPECT_EQ(eax, 0x20u);
  EXPECT_EQ(ebx, 0x21u);
  EXPECT_EQ(ecx, 0x22u);
  EXPECT_EQ(edx, 0x23u);

  // Only the outputs asked for are stored; a missing ECX means sub-leaf 0.
  UINT32 only_edx = 0;
  ExecuteCpuid(7, nullptr, nullptr, nullptr, &only_edx);
  EXPECT_EQ(only_edx, 0x13u);
}

}  // namespace
