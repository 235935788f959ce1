// The root-bridge I/O protocol: address decode, widths and counts, the shared configuration store,
// parameter errors and injected faults.
#include "sim/pci_root_bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/hardware.h"
#include "sim/machine.h"
#include "sim/pci_config.h"

namespace sim {
namespace {

// Configuration accesses are made through the root-bridge protocol's function pointers and checked
// against the PciConfig store of the same Machine. A packed address is decoded into a function and
// an offset, and the access then lands in the store that machine.pci() and the memory-mapped
// window also reach. Tests therefore write by one path and read back by another. The machine's
// fault list and trace see these accesses as well.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Bridge(Machine& machine) { return machine.root_bridge().protocol(); }

TEST(PciRootBridgeTest, DecodesTheRootBridgeAddress) {
  const struct {
    // Bus, device, function and register take one byte each from the top of the low dword:
    // 0x170201A4 is bus 0x17, device 2, function 1, register 0xA4. A nonzero high dword supplies
    // the register instead.
    uint64_t address;
    PciFunction fn;
    uint16_t offset;
  } cases[] = {
      {0x000B03B0, {0, 11, 3}, 0xB0},
      {0x170201A4, {0x17, 2, 1}, 0xA4},
      {0xFF1F07FF, {0xFF, 31, 7}, 0xFF},
      {0x0000050000000000 | 0x00050000, {0, 5, 0}, 0x500},  // extended register in bits 63:32
      {0x0000018000050084, {0, 5, 0}, 0x180},               // bits 7:0 ignored when 63:32 is set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const PciRootBridge::Decoded d = PciRootBridge::Decode(c.address);
    EXPECT_EQ(d.function, c.fn);
    EXPECT_EQ(d.offset, c.offset);
  }
}

TEST(PciRootBridgeTest, RootBridgeAndEnhancedConfigurationWindowReachTheSameRegister) {
  Machine machine;
  // Without this the function is absent, its writes are dropped and both paths would read all
  // ones.
  machine.pci().SetPresent({0x17, 3, 2});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = Bridge(machine);

  UINT32 value = 0x12345678;
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, 0x170302A4, 1, &value), EFI_SUCCESS);
  // The window gives each function 4 KB: 0xE0000000 + 0x1700000 + 0x18000 + 0x2000 + 0xA4 =
  // 0xE171A0A4.
  EXPECT_EQ(MmioRead32(0xE0000000 + (0x17 << 20) + (3 << 15) + (2 << 12) + 0xA4), 0x12345678u);

  // Offset 0x504 does not fit the 8-bit register field, so the read below carries it in bits
  // 63:32.
  MmioWrite16(0xE0000000 + (0x17 << 20) + (3 << 15) + (2 << 12) + 0x504, 0xBEEF);
  UINT16 read = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint16, 0x0000050417030200, 1, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 0xBEEF);

  // Looked up right after the read, while that is still the newest event. The trace keeps the
  // packed address as the caller passed it, not the decoded offset.
  const TraceEvent& event = machine.trace().events().back();
  EXPECT_EQ(event.space, AccessSpace::kPci);
  EXPECT_EQ(event.kind, TraceEvent::Kind::kRead);
  EXPECT_EQ(event.width, 16u);
  EXPECT_EQ(event.address, 0x0000050417030200u);
  EXPECT_EQ(event.value, 0xBEEFu);
}

TEST(PciRootBridgeTest, WidthsCountsAndAbsentFunctions) {
  Machine machine;
  machine.pci().SetPresent({1, 0, 0});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = Bridge(machine);

  UINT8 bytes[4] = {0x11, 0x22, 0x33, 0x44};
  // Count is in units of the width, and both buffer and register advance: bytes 0x11 to 0x44 land
  // at 0x40 to 0x43 and read back as one little-endian dword.
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint8, 0x01000040, 4, bytes), EFI_SUCCESS);
  EXPECT_EQ(machine.pci().Read({1, 0, 0}, 0x40, 32), 0x44332211u);

  UINT64 qwords[2] = {};
  machine.pci().Write({1, 0, 0}, 0x48, 64, 0x0807060504030201ull);
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint64, 0x01000040, 2, qwords), EFI_SUCCESS);
  // Only 0x40 to 0x43 were written, so the upper half of this qword is still zero.
  EXPECT_EQ(qwords[0], 0x44332211u);
  EXPECT_EQ(qwords[1], 0x0807060504030201ull);

  UINT16 words[2] = {};
  // A FIFO width advances the buffer but not the register. An ordinary width would read 0x44 next
  // and give 0.
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthFifoUint16, 0x01000042, 2, words), EFI_SUCCESS);  // same register twice
  EXPECT_EQ(words[0], 0x4433);
  EXPECT_EQ(words[1], 0x4433);
  UINT32 fill = 0xA5A5A5A5;
  // A fill width is the reverse: the register advances while the one source dword is reused, for
  // 0x80 and 0x84.
  ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthFillUint32, 0x01000080, 2, &fill), EFI_SUCCESS);
  EXPECT_EQ(machine.pci().Read({1, 0, 0}, 0x80, 64), 0xA5A5A5A5A5A5A5A5ull);

  // Starts at 0, so the all ones must have been stored by the read, which succeeds even with no
  // function there.
  UINT32 absent = 0;
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0x02000000, 1, &absent), EFI_SUCCESS);
  EXPECT_EQ(absent, 0xFFFFFFFFu);
}

TEST(PciRootBridgeTest, RejectsBadWidthAndNullBuffer) {
  Machine machine;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = Bridge(machine);
  UINT32 value = 0;
  // The enumeration's end marker is the first invalid width; 0x20 below lies well beyond it.
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthMaximum, 0, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->Pci.Write(rb, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(0x20), 0, 1, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST(PciRootBridgeTest, InjectedFaultsFailWithDeviceErrorAndLeaveBufferAndRegisterAlone) {
  Machine machine;
  machine.pci().SetPowerOnValue({0, 2, 0}, 0xA4, 32, 0x11111111);
  // The fault is keyed by the packed address as text: bus 0, device 2, function 0, register 0xA4.
  machine.faults().Add("PciRead", "0x200A4");
  machine.faults().Add("PciWrite", "0x200A4");
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = Bridge(machine);

  UINT32 buffer = 0xDEADBEEF;
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0x200A4, 1, &buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer, 0xDEADBEEFu);
  // buffer still holds 0xDEADBEEF, so a write that got through would replace 0x11111111.
  EXPECT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, 0x200A4, 1, &buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.pci().Read({0, 2, 0}, 0xA4, 32), 0x11111111u);

  // Other addresses are unaffected.
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0x200A0, 1, &buffer), EFI_SUCCESS);
  // The function is present because it has a power-on value, so a register never set reads 0
  // rather than all ones.
  EXPECT_EQ(buffer, 0u);
}

// Calling through each pointer also proves it is set, since a null member would crash the test
// instead of returning a status.
TEST(PciRootBridgeTest, EveryMemberIsSetAndTheUnusedOnesAreUnsupported) {
  Machine machine;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = Bridge(machine);
  UINT64 a = 0, b = 0;
  VOID* p = nullptr;
  UINTN n = 0;
  EXPECT_EQ(rb->PollMem(rb, EfiPciWidthUint32, 0, 0, 0, 0, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->PollIo(rb, EfiPciWidthUint32, 0, 0, 0, 0, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Mem.Read(rb, EfiPciWidthUint32, 0, 1, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Mem.Write(rb, EfiPciWidthUint32, 0, 1, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Io.Read(rb, EfiPciWidthUint32, 0, 1, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Io.Write(rb, EfiPciWidthUint32, 0, 1, &a), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->CopyMem(rb, EfiPciWidthUint32, 0, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Map(rb, EfiPciOperationBusMasterRead, &a, &n, &b, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Unmap(rb, p), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->AllocateBuffer(rb, 0, 0, 1, &p, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->FreeBuffer(rb, 1, p), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Flush(rb), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->GetAttributes(rb, &a, &b), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->SetAttributes(rb, 0, &a, &b), EFI_UNSUPPORTED);
  EXPECT_EQ(rb->Configuration(rb, &p), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim
