// The simulated physical address space: configuration window decode, plain memory, the I/O APIC
// and VT-d models, tracing and power-on reset.
#include "sim/mmio.h"

#include <gtest/gtest.h>

#include "platform/hardware.h"
#include "platform/pci_root_bridge_io.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/pci_root_bridge.h"

namespace sim {
namespace {

TEST(MmioTest, EnhancedConfigurationWindowDecodesBusDeviceFunctionRegister) {
  const struct {
    uint64_t address;
    PciFunction fn;
    uint16_t offset;
  } cases[] = {
      {0xE00001B0, {0, 0, 0}, 0x1B0},     // bus 0 D0:F0 0x1B0
      {0xE005B0B4, {0, 11, 3}, 0xB4},     // bus 0 D11:F3 0xB4
      {0xE8028190, {0x80, 5, 0}, 0x190},  // bus 0x80 D5:F0 0x190
      {0xEFFFFFFC, {0xFF, 31, 7}, 0xFFC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Machine machine;
    machine.pci().SetPresent(c.fn);
    MmioWrite32(c.address, 0xCAFEF00D);
    EXPECT_EQ(machine.pci().Read(c.fn, c.offset, 32), 0xCAFEF00Du);
    EXPECT_EQ(MmioRead16(c.address + 2), 0xCAFE);
    EXPECT_EQ(machine.pci().snapshot().size(), 1u) << "no other function gained a value";
  }
}

TEST(MmioTest, AbsentFunctionThroughTheWindowReadsOnesAtEveryWidth) {
  Machine machine;
  EXPECT_EQ(MmioRead8(0xE0100000), 0xFF);
  EXPECT_EQ(MmioRead16(0xE0100000), 0xFFFF);
  EXPECT_EQ(MmioRead32(0xE0100000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead64(0xE0100000), ~0ULL);
  MmioWrite64(0xE0100000, 0);
  EXPECT_EQ(MmioRead64(0xE0100000), ~0ULL);
}

// A platform whose window lies elsewhere: loads at 0xE0000000 read the fill at their width, stores
// are dropped, and root-bridge cycles still reach the same function's registers.
TEST(MmioTest, UndecodedWindowReadsItsFillDropsStoresAndLeavesRootBridgeCycles) {
  for (const uint64_t fill : {uint64_t{0}, ~uint64_t{0}}) {
    SCOPED_TRACE(fill);
    Machine machine;
    const PciFunction host_bridge{0, 0, 0};
    machine.pci().SetPresent(host_bridge);
    machine.pci().Write(host_bridge, 0x00, 32, 0x29C08086);
    machine.mmio().SetEcamUndecoded(fill);
    EXPECT_EQ(MmioRead32(0xE0000000), fill & 0xFFFFFFFF);
    EXPECT_EQ(MmioRead8(0xE0000001), fill & 0xFF);
    EXPECT_EQ(MmioRead64(0xE0100000), fill) << "absent functions too";
    MmioWrite32(0xE0000000, 0x12345678);
    EXPECT_EQ(machine.pci().Read(host_bridge, 0x00, 32), 0x29C08086u) << "the store was dropped";
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = machine.root_bridge().protocol();
    UINT32 ids = 0;
    ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, 0x0, 1, &ids), EFI_SUCCESS);
    EXPECT_EQ(ids, 0x29C08086u);
    UINT16 subsystem = 0x1AF4;
    ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint16, 0x2C, 1, &subsystem), EFI_SUCCESS);
    EXPECT_EQ(machine.pci().Read(host_bridge, 0x2C, 16), 0x1AF4u);
  }
}

TEST(MmioTest, AccessRunningPastAFunctionContinuesInTheNextOne) {
  Machine machine;
  machine.pci().SetPresent({0, 0, 0});
  machine.pci().SetPresent({0, 0, 1});
  MmioWrite64(0xE0000FFC, 0x1122334455667788ull);
  EXPECT_EQ(machine.pci().Read({0, 0, 0}, 0xFFC, 32), 0x55667788u);
  EXPECT_EQ(machine.pci().Read({0, 0, 1}, 0x000, 32), 0x11223344u);
  EXPECT_EQ(MmioRead64(0xE0000FFC), 0x1122334455667788ull);
}

// Peek and Poke, the replay's accesses, decode the configuration window as the traced accesses do
// and record nothing.
TEST(MmioTest, PeekAndPokeReachTheConfigurationWindowUntraced) {
  Machine machine;
  machine.pci().SetPresent({0, 3, 0});
  machine.pci().SetPresent({0, 0, 0});
  machine.pci().SetPresent({0, 0, 1});
  Mmio& mmio = machine.mmio();
  machine.trace().Clear();

  // Within a function: the value is cut to the access width, narrower reads see its bytes.
  mmio.Poke(0xE00181D8, 32, 0x1AABBCCDDull);  // bus 0 D3:F0 0x1D8
  EXPECT_EQ(machine.pci().Read({0, 3, 0}, 0x1D8, 32), 0xAABBCCDDu);
  EXPECT_EQ(mmio.Peek(0xE00181DA, 16), 0xAABBu);
  EXPECT_EQ(mmio.Peek(0xE00181D8, 64), 0xAABBCCDDu);
  // Past the function's 4 KB: the rest lands in the next function.
  mmio.Poke(0xE0000FFC, 64, 0x1122334455667788ull);
  EXPECT_EQ(machine.pci().Read({0, 0, 0}, 0xFFC, 32), 0x55667788u);
  EXPECT_EQ(machine.pci().Read({0, 0, 1}, 0x000, 32), 0x11223344u);
  EXPECT_EQ(mmio.Peek(0xE0000FFC, 64), 0x1122334455667788ull);
  // An absent function reads all ones at the access width and takes no store.
  mmio.Poke(0xE0100000, 32, 0);
  EXPECT_EQ(mmio.Peek(0xE0100000, 16), 0xFFFFu);
  EXPECT_TRUE(machine.trace().events().empty());

  // Undecoded, the window reads the fill and drops stores.
  mmio.SetEcamUndecoded(0x5A5A5A5A5A5A5A5Aull);
  mmio.Poke(0xE00181D8, 32, 0);
  EXPECT_EQ(machine.pci().Read({0, 3, 0}, 0x1D8, 32), 0xAABBCCDDu);
  EXPECT_EQ(mmio.Peek(0xE00181D8, 8), 0x5Au);
}

TEST(MmioTest, PlainMemoryIsSparseAndEveryAccessIsTraced) {
  Machine machine;
  machine.trace().Clear();
  EXPECT_EQ(MmioRead64(0xFED20000), 0u);
  MmioWrite32(0xFED20000, 0x11223344);
  MmioWrite8(0xFED20001, 0xAA);
  EXPECT_EQ(MmioRead32(0xFED20000), 0x1122AA44u);

  const auto& events = machine.trace().events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, TraceEvent::Kind::kRead);
  EXPECT_EQ(events[0].width, 64u);
  EXPECT_EQ(events[2].kind, TraceEvent::Kind::kWrite);
  EXPECT_EQ(events[2].space, AccessSpace::kMmio);
  EXPECT_EQ(events[2].address, 0xFED20001u);
  EXPECT_EQ(events[2].width, 8u);
  EXPECT_EQ(events[2].value, 0xAAu);
  EXPECT_EQ(events[2].old_value, 0x33u);
  EXPECT_EQ(events[3].value, 0x1122AA44u);

  // Peek and Poke reach the same bytes without a trace.
  machine.mmio().Poke(0xFED20004, 16, 0xBEEF);
  EXPECT_EQ(machine.mmio().Peek(0xFED20004, 16), 0xBEEFu);
  EXPECT_EQ(machine.trace().events().size(), 4u);
}

TEST(MmioTest, IoApicIdThroughIndexAndDataRegisters) {
  Machine machine;
  Mmio& mmio = machine.mmio();
  ASSERT_EQ(mmio.io_apic_count(), 1u);
  // The first I/O APIC is the bus 0 IIO's: no window until D5:F4 0x40 enables one.
  machine.pci().SetPresent({0, 5, 4});
  EXPECT_EQ(mmio.IoApicWindowBase(0), 0u);
  MmioWrite16(0xE002C040, 0x8010);
  EXPECT_EQ(mmio.IoApicWindowBase(0), 0xFEC01000u);

  MmioWrite32(0xFEC01000, 0x00);
  MmioWrite32(0xFEC01010, 0x02000000);
  EXPECT_EQ(mmio.io_apic(0).Register(0), 0x02000000u);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x02000000u);

  // Only bits 27:24 of the ID register are implemented.
  MmioWrite32(0xFEC01010, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x0F000000u);

  // The version register is read-only; the index register reads back.
  MmioWrite32(0xFEC01000, 0x01);
  EXPECT_EQ(MmioRead32(0xFEC01000), 0x01u);
  MmioWrite32(0xFEC01010, 0);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x00170020u);

  // Redirection entries start masked and are writable.
  MmioWrite32(0xFEC01000, 0x10);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x00010000u);
  MmioWrite32(0xFEC01010, 0x00000031);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x00000031u);

  // The window is the model's, not memory.
  EXPECT_EQ(mmio.snapshot().memory.size(), 0u);
}

TEST(MmioTest, IoApicWindowFollowsTheIioRegister) {
  Machine machine;
  Mmio& mmio = machine.mmio();
  const size_t second = mmio.AddIioIoApic(0x80, 0x03000000);
  // D5:F4 absent: no window, the address is plain memory.
  MmioWrite32(0xFEC02000, 0x00);
  EXPECT_EQ(mmio.IoApicWindowBase(second), 0u);
  EXPECT_EQ(MmioRead32(0xFEC02000), 0u);

  machine.pci().SetPresent({0x80, 5, 4});
  MmioWrite16(0xE802C040, 0x0020);  // address without the enable bit: still none
  EXPECT_EQ(mmio.IoApicWindowBase(second), 0u);
  MmioWrite16(0xE802C040, 0x8020);
  EXPECT_EQ(mmio.IoApicWindowBase(second), 0xFEC02000u);
  MmioWrite32(0xFEC02000, 0x00);
  EXPECT_EQ(MmioRead32(0xFEC02010), 0x03000000u);
  MmioWrite32(0xFEC02010, 0x04000000);
  EXPECT_EQ(mmio.io_apic(second).Register(0), 0x04000000u);

  // Moved: the old address is memory again, the registers come along.
  MmioWrite16(0xE802C040, 0x8FF0);
  EXPECT_EQ(mmio.IoApicWindowBase(second), 0xFECFF000u);
  MmioWrite32(0xFECFF000, 0x00);
  EXPECT_EQ(MmioRead32(0xFECFF010), 0x04000000u);
  EXPECT_EQ(mmio.snapshot().io_apics[second].base, 0xFECFF000u);
  MmioWrite32(0xFEC02010, 0x0F000000);
  EXPECT_EQ(mmio.io_apic(second).Register(0), 0x04000000u);
  EXPECT_EQ(MmioRead32(0xFEC02010), 0x0F000000u);

  // A hidden D5:F4 still decodes its window (hiding takes configuration cycles only).
  machine.pci().AddFunctionHideUnit(0x80, 0x7F);
  MmioWrite32(0xE7F5B0C0, 1u << 5);  // 7F:0B.3 +0xC0: function 4 of device 5 hidden
  EXPECT_EQ(MmioRead16(0xE802C040), 0xFFFFu);
  EXPECT_EQ(mmio.IoApicWindowBase(second), 0xFECFF000u);
}

TEST(MmioTest, FunctionWindowDecodesAtItsBarWhileMemorySpaceIsEnabled) {
  Machine machine;
  Mmio& mmio = machine.mmio();
  const PciFunction fn{0x80, 4, 3};
  machine.pci().SetPowerOnValue(fn, 0x00, 16, 0x8086);
  machine.pci().SetPowerOnValue(fn, 0x10, 32, 0x80007FFC);  // bits below the 16 KB size are flags
  machine.pci().SetPowerOnValue(fn, 0x14, 32, 0x00000003);
  const size_t w = mmio.AddFunctionWindow(fn, 0x4000);
  mmio.SetFunctionWindowValue(w, 0x10, 32, 0x000000FF);
  const uint64_t base = 0x380004000;

  // Memory space off: the window does not decode, the address is plain memory.
  EXPECT_EQ(mmio.FunctionWindowBase(w), 0u);
  EXPECT_EQ(MmioRead32(base + 0x10), 0u);
  MmioWrite32(0xE8000000 + (4 << 15) + (3 << 12) + 0x04, 0x2);
  EXPECT_EQ(mmio.FunctionWindowBase(w), base);
  EXPECT_EQ(MmioRead32(base + 0x10), 0xFFu);
  MmioWrite16(base + 0x10E, 0x0101);
  MmioWrite32(base + 0x110, 0x01878685);
  EXPECT_EQ(mmio.function_window(w).Register(0x10C, 32), 0x01010000u);
  EXPECT_EQ(MmioRead32(base + 0x110), 0x01878685u);
  EXPECT_EQ(mmio.snapshot().memory.size(), 0u);

  // Reset: power-on registers, and memory space off again.
  mmio.Reset();
  EXPECT_EQ(mmio.FunctionWindowBase(w), 0u);
  EXPECT_EQ(mmio.function_window(w).Register(0x110, 32), 0u);
  EXPECT_EQ(mmio.function_window(w).Register(0x10, 32), 0xFFu);

  // An absent function decodes nothing.
  machine.pci().SetPresent(fn, false);
  EXPECT_EQ(mmio.FunctionWindowBase(w), 0u);
}

// The decode an access goes by is kept between accesses; whatever moves the window's function
// (its presence, a power-on value, a reset, a write through either path) moves the decode with it,
// and writes to other functions do not.
TEST(MmioTest, AccessesFollowTheWindowFunctionThroughPresencePowerOnValuesAndResets) {
  Machine machine;
  Mmio& mmio = machine.mmio();
  const PciFunction fn{0x80, 4, 1};
  const size_t w = mmio.AddFunctionWindow(fn, 0x1000);  // before the function exists
  mmio.SetFunctionWindowValue(w, 0x20, 32, 0xC0DE);
  constexpr uint64_t kBase = 0xFA000000;
  constexpr uint64_t kCommand = 0xE8000000 + (4 << 15) + (1 << 12) + 0x04;
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0u);

  machine.pci().SetPresent(fn);
  machine.pci().SetPowerOnValue(fn, 0x10, 32, kBase);
  machine.pci().SetPowerOnValue(fn, 0x04, 16, 0x2);
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0xC0DEu);
  MmioWrite32(0xE8000000 + (4 << 15) + (2 << 12) + 0x04, 0);  // a neighbour's command register
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0xC0DEu);

  MmioWrite16(kCommand, 0);
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0u);
  mmio.Reset();  // the power-on command enables memory space
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0xC0DEu);
  UINT16 off = 0;
  ASSERT_EQ(machine.root_bridge().protocol()->Pci.Write(machine.root_bridge().protocol(), EfiPciWidthUint16,
                                                        0x80040104, 1, &off),
            EFI_SUCCESS);
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0u);
  mmio.Reset();
  EXPECT_EQ(mmio.FunctionWindowBase(w), kBase);
  machine.pci().SetPowerOnValue(fn, 0x10, 32, kBase + 0x1000);
  EXPECT_EQ(MmioRead32(kBase + 0x1020), 0xC0DEu);
  EXPECT_EQ(mmio.FunctionWindowBase(w), kBase + 0x1000);
  machine.pci().SetPresent(fn, false);
  EXPECT_EQ(MmioRead32(kBase + 0x1020), 0u);
  EXPECT_EQ(mmio.FunctionWindowBase(w), 0u);
  MmioWrite32(kBase + 0x1020, 7);  // plain memory now
  EXPECT_EQ(mmio.function_window(w).Register(0x20, 32), 0xC0DEu);
  machine.pci().SetPresent(fn);  // back, with nothing set: no window
  EXPECT_EQ(MmioRead32(kBase + 0x1020), 7u);
  machine.pci().SetPowerOnValue(fn, 0x10, 32, kBase);
  MmioWrite16(kCommand, 0x2);
  EXPECT_EQ(MmioRead32(kBase + 0x20), 0xC0DEu);
}

TEST(MmioTest, IoApicFollowsABoardSetBase) {
  Machine machine;
  machine.mmio().SetIoApicBase(0, 0xFEC08000);
  MmioWrite32(0xFEC08000, 0x00);
  MmioWrite32(0xFEC08010, 0x05000000);
  EXPECT_EQ(machine.mmio().io_apic(0).Register(0), 0x05000000u);
  MmioWrite32(0xFEC01010, 0x02000000);  // plain memory now
  EXPECT_EQ(machine.mmio().io_apic(0).Register(0), 0x05000000u);
  EXPECT_EQ(MmioRead32(0xFEC01010), 0x02000000u);

  // New power-on registers: a version with 8 redirection entries has registers 0x10..0x1F only.
  machine.mmio().SetIoApicRegisters(0, 0x08000000, 0x00070020);
  MmioWrite32(0xFEC08000, 0x00);
  EXPECT_EQ(MmioRead32(0xFEC08010), 0x08000000u);
  MmioWrite32(0xFEC08000, 0x1F);
  EXPECT_EQ(MmioRead32(0xFEC08010), 0u);
  MmioWrite32(0xFEC08010, 0x1);
  EXPECT_EQ(MmioRead32(0xFEC08010), 0x1u);
  MmioWrite32(0xFEC08000, 0x20);  // past the table: no register
  MmioWrite32(0xFEC08010, 0x1);
  EXPECT_EQ(MmioRead32(0xFEC08010), 0u);
}

constexpr uint64_t kVtdBase0x180 = 0xE0000000 + (0x10 << 20) + (5 << 15) + 0x180;  // bus 0x10 D5:F0 0x180

TEST(MmioTest, VtdWindowAppearsWhereD5F0Offset180PointsAndMovesWithIt) {
  Machine machine;
  const size_t unit = machine.mmio().AddVtdUnit(0x10, 0x00C0000020E60262ull, 0x0000000000F0101Aull);
  EXPECT_EQ(machine.mmio().VtdWindowBase(unit), 0u);
  EXPECT_EQ(MmioRead64(0xFBFFE008), 0u) << "no window before the base is enabled";

  MmioWrite32(kVtdBase0x180, 0xFBFFE000);  // base without the enable bit
  EXPECT_EQ(MmioRead64(0xFBFFE008), 0u);

  MmioWrite32(kVtdBase0x180, 0xFBFFE001);
  EXPECT_EQ(machine.mmio().VtdWindowBase(unit), 0xFBFFE000u);
  MmioWrite32(kVtdBase0x180, 0xFBFFF003);  // bits 12:1 are not part of the base
  EXPECT_EQ(machine.mmio().VtdWindowBase(unit), 0xFBFFE000u);
  MmioWrite32(kVtdBase0x180, 0xFBFFE001);
  EXPECT_EQ(MmioRead64(0xFBFFE008), 0x00C0000020E60262ull);
  EXPECT_EQ(MmioRead64(0xFBFFE010), 0x0000000000F0101Aull);
  MmioWrite64(0xFBFFE008, 0x00C0000020660262ull);  // clear bit 23
  EXPECT_EQ(machine.mmio().vtd_unit(unit).capability(), 0x00C0000020660262ull);
  MmioWrite32(0xFBFFE014, 0x1);  // upper half of the extended capability
  EXPECT_EQ(machine.mmio().vtd_unit(unit).extended_capability(), 0x00000001'00F0101Aull);
  EXPECT_EQ(machine.mmio().snapshot().memory.size(), 0u);

  // Moving the base moves the registers with their values; the old place is memory again.
  MmioWrite32(kVtdBase0x180, 0xFBFFA001);
  EXPECT_EQ(MmioRead64(0xFBFFA008), 0x00C0000020660262ull);
  EXPECT_EQ(MmioRead64(0xFBFFE008), 0u);

  // Clearing the enable bit removes the window.
  MmioWrite32(kVtdBase0x180, 0xFBFFA000);
  EXPECT_EQ(machine.mmio().VtdWindowBase(unit), 0u);
  EXPECT_EQ(MmioRead64(0xFBFFA008), 0u);
}

TEST(MmioTest, ResetRestoresMemoryConfigurationAndModels) {
  Machine machine;
  Mmio& mmio = machine.mmio();
  mmio.SetMemory(0xFED40000, 32, 0x5A5A5A5A);
  machine.pci().SetPowerOnValue({0, 5, 4}, 0x04, 16, 0x0000);
  const size_t unit = mmio.AddVtdUnit(0x10, 0x00800000, 0x5);
  const Mmio::Snapshot power_on = mmio.snapshot();

  MmioWrite32(0xFED40000, 0);
  MmioWrite32(0xFED50000, 7);
  MmioWrite16(0xE002C004, 0x0006);  // bus 0 D5:F4 command
  MmioWrite32(0xFEC01000, 0);
  MmioWrite32(0xFEC01010, 0x02000000);
  MmioWrite32(kVtdBase0x180, 0xFBFFE001);
  MmioWrite64(0xFBFFE008, 0);

  mmio.Reset();
  EXPECT_EQ(MmioRead32(0xFED40000), 0x5A5A5A5Au);
  EXPECT_EQ(MmioRead32(0xFED50000), 0u);
  EXPECT_EQ(MmioRead16(0xE002C004), 0u);
  EXPECT_EQ(mmio.io_apic(0).Register(0), 0u);
  EXPECT_EQ(mmio.io_apic(0).index, 0u);
  EXPECT_EQ(mmio.VtdWindowBase(unit), 0u);
  EXPECT_EQ(mmio.vtd_unit(unit).capability(), 0x00800000u);
  const Mmio::Snapshot after = mmio.snapshot();
  EXPECT_EQ(after.memory, power_on.memory);
  EXPECT_EQ(after.pci, power_on.pci);
}

TEST(MmioTest, RegisteredWindowReceivesOffsetsAndWidths) {
  Machine machine;
  uint64_t last_offset = 0, last_value = 0;
  unsigned last_width = 0;
  machine.mmio().AddWindow({"test device", 0xFE000000, 0x1000,
                            [](uint64_t offset, unsigned width) { return 0xA0 + offset + width; },
                            [&](uint64_t offset, unsigned width, uint64_t value) {
                              last_offset = offset;
                              last_width = width;
                              last_value = value;
                            },
                            nullptr});
  EXPECT_EQ(MmioRead8(0xFE000004), 0xA0 + 4 + 8);
  MmioWrite16(0xFE000010, 0x1234);
  EXPECT_EQ(last_offset, 0x10u);
  EXPECT_EQ(last_width, 16u);
  EXPECT_EQ(last_value, 0x1234u);
  EXPECT_EQ(machine.trace().events().back().old_value, 0xA0u + 0x10 + 16);
}

}  // namespace
}  // namespace sim
