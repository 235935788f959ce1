// The image's hardware primitives (firmware/hardware.cc), compiled here under other names beside
// the simulator's: MMIO of each width on ordinary memory, and CPUID against the compiler's own
// <cpuid.h>. RDMSR is privileged and cannot run here.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#define MmioRead8 FirmwareMmioRead8
#define MmioRead16 FirmwareMmioRead16
#define MmioRead32 FirmwareMmioRead32
#define MmioRead64 FirmwareMmioRead64
#define MmioWrite8 FirmwareMmioWrite8
#define MmioWrite16 FirmwareMmioWrite16
#define MmioWrite32 FirmwareMmioWrite32
#define MmioWrite64 FirmwareMmioWrite64
#define AsmCpuid FirmwareAsmCpuid
#define AsmReadMsr64 FirmwareAsmReadMsr64
#define PhysicalAddressToPointer FirmwarePhysicalAddressToPointer
#define PLATFORM_HARDWARE_H_  // the renamed declarations follow
#include "platform/efi_types.h"
UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite16(UINT64 Address, UINT16 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);
VOID MmioWrite64(UINT64 Address, UINT64 Value);
VOID AsmCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT64 AsmReadMsr64(UINT32 Index);
VOID* PhysicalAddressToPointer(UINT64 Address);
#include "firmware/hardware.cc"

namespace {

using Window = std::array<uint8_t, 16>;

UINT64 AddressOf(Window& w, size_t offset) { return reinterpret_cast<uintptr_t>(w.data() + offset); }

// Each access touches exactly its width at the address, little-endian, and reads back what it wrote.
TEST(FirmwareHardware, MmioAccessesHaveTheirWidth) {
  struct Case {
    unsigned width;
    uint64_t value;
  };
  for (const Case c : {Case{8, 0xA1}, Case{16, 0xB2A1}, Case{32, 0xD4C3B2A1}, Case{64, 0x0807060504030201}}) {
    SCOPED_TRACE(c.width);
    alignas(8) Window w;
    w.fill(0xEE);
    const UINT64 at = AddressOf(w, 8);
    uint64_t read = 0;
    switch (c.width) {
      case 8: MmioWrite8(at, static_cast<UINT8>(c.value)); read = MmioRead8(at); break;
      case 16: MmioWrite16(at, static_cast<UINT16>(c.value)); read = MmioRead16(at); break;
      case 32: MmioWrite32(at, static_cast<UINT32>(c.value)); read = MmioRead32(at); break;
      case 64: MmioWrite64(at, c.value); read = MmioRead64(at); break;
    }
    EXPECT_EQ(read, c.value);
    for (size_t i = 0; i < w.size(); ++i) {
      const bool inside = i >= 8 && i < 8 + c.width / 8;
      const uint8_t expected = inside ? static_cast<uint8_t>(c.value >> (8 * (i - 8))) : 0xEE;
      EXPECT_EQ(w[i], expected) << "byte " << i;
    }
  }
}

TEST(FirmwareHardware, CpuidMatchesTheInstructionAndAllowsNullOutputs) {
  for (const unsigned leaf : {0u, 1u}) {
    SCOPED_TRACE(leaf);
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
    AsmCpuid(leaf, 0, &eax, &ebx, &ecx, &edx);
    // Leaf 1 EBX[31:24] is the initial APIC ID of whichever processor ran the instruction.
    const UINT32 ebx_mask = leaf == 1 ? 0x00FFFFFFu : 0xFFFFFFFFu;
    EXPECT_EQ(eax, a);
    EXPECT_EQ(ebx & ebx_mask, b & ebx_mask);
    EXPECT_EQ(ecx, c);
    EXPECT_EQ(edx, d);
  }
  UINT32 signature = 0;
  AsmCpuid(1, 0, &signature, nullptr, nullptr, nullptr);
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(1, 0, a, b, c, d);
  EXPECT_EQ(signature, a);
}

TEST(FirmwareHardware, PhysicalAddressIsThePointer) {
  int object = 0;
  EXPECT_EQ(PhysicalAddressToPointer(reinterpret_cast<uintptr_t>(&object)), &object);
}

}  // namespace
