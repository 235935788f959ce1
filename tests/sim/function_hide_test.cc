// IIO function hiding: the FunctionHide registers of a socket's uncore take functions off its IIO
// bus on both configuration paths, for as long as their bit is set, without losing what they hold.
#include <gtest/gtest.h>

#include "platform/hardware.h"
#include "sim/boot_script.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/pci_root_bridge.h"

namespace sim {
namespace {

// Two sockets as the default board has them: IIO bus 0x00 / uncore 0xFF, IIO 0x80 / uncore 0x7F.
constexpr uint8_t kIio0 = 0x00, kUncore0 = 0xFF;
constexpr uint8_t kIio1 = 0x80, kUncore1 = 0x7F;

uint64_t Ecam(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return 0xE0000000ull + (uint64_t{bus} << 20) + (uint64_t{device} << 15) + (uint64_t{function} << 12) + reg;
}
// Root-bridge PCI address; registers above 0xFF go in bits 63:32.
uint64_t RootBridge(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  const uint64_t location = uint64_t{bus} << 24 | uint64_t{device} << 16 | uint64_t{function} << 8;
  return reg > 0xFF ? location | uint64_t{reg} << 32 : location | reg;
}
// FunctionHide register of function number f: uncore bus D11:F3 offset 0xB0 + 4*f.
uint64_t HideRegister(uint8_t uncore_bus, uint8_t f) { return Ecam(uncore_bus, 11, 3, static_cast<uint16_t>(0xB0 + 4 * f)); }

uint64_t Ones(unsigned width) { return width == 64 ? ~0ull : (1ull << width) - 1; }

class FunctionHideTest : public ::testing::Test {
 protected:
  static constexpr PciFunction kD2F1{kIio0, 2, 1};

  void SetUp() override {
    machine_.pci().AddFunctionHideUnit(kIio0, kUncore0);
    machine_.pci().AddFunctionHideUnit(kIio1, kUncore1);
    machine_.pci().SetPowerOnValue(kD2F1, 0x00, 32, 0x3C048086);
    machine_.pci().SetPowerOnValue(kD2F1, 0x4B8, 64, 0x0123456789ABCDEFull);
  }

  uint64_t CycleRead(bool root_bridge, uint64_t ecam, uint64_t rb, unsigned width) {
    if (!root_bridge) {
      switch (width) {
        case 8: return MmioRead8(ecam);
        case 16: return MmioRead16(ecam);
        case 32: return MmioRead32(ecam);
        default: return MmioRead64(ecam);
      }
    }
    uint64_t value = 0;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = machine_.root_bridge().protocol();
    EXPECT_EQ(bridge->Pci.Read(bridge, WidthOf(width), rb, 1, &value), EFI_SUCCESS);
    return value;
  }
  void CycleWrite(bool root_bridge, uint64_t ecam, uint64_t rb, unsigned width, uint64_t value) {
    if (!root_bridge) {
      switch (width) {
        case 8: MmioWrite8(ecam, static_cast<UINT8>(value)); return;
        case 16: MmioWrite16(ecam, static_cast<UINT16>(value)); return;
        case 32: MmioWrite32(ecam, static_cast<UINT32>(value)); return;
        default: MmioWrite64(ecam, value); return;
      }
    }
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = machine_.root_bridge().protocol();
    EXPECT_EQ(bridge->Pci.Write(bridge, WidthOf(width), rb, 1, &value), EFI_SUCCESS);
  }
  static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH WidthOf(unsigned width) {
    return width == 8 ? EfiPciWidthUint8 : width == 16 ? EfiPciWidthUint16 : width == 32 ? EfiPciWidthUint32 : EfiPciWidthUint64;
  }

  Machine machine_;
};

TEST_F(FunctionHideTest, HiddenFunctionReadsOnesAndDropsWritesOnBothPathsUntilTheBitIsCleared) {
  const struct {
    unsigned width;
    uint16_t reg;
    uint64_t stored;  // power-on value at reg, from SetUp
  } cases[] = {{8, 0x4BB, 0x89}, {16, 0x4BE, 0x0123}, {32, 0x4B8, 0x89ABCDEF}, {64, 0x4B8, 0x0123456789ABCDEFull},
               {16, 0x00, 0x8086}};
  for (const bool root_bridge : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (root_bridge ? "root bridge " : "enhanced window ") << c.width << "-bit at "
                                      << std::hex << c.reg);
      const uint64_t ecam = Ecam(kIio0, 2, 1, c.reg);
      const uint64_t rb = RootBridge(kIio0, 2, 1, c.reg);
      ASSERT_EQ(CycleRead(root_bridge, ecam, rb, c.width), c.stored);

      MmioWrite32(HideRegister(kUncore0, 1), 1u << 2);  // D2:F1 hidden
      EXPECT_TRUE(machine_.pci().IsHidden(kD2F1));
      EXPECT_EQ(CycleRead(root_bridge, ecam, rb, c.width), Ones(c.width));
      CycleWrite(root_bridge, ecam, rb, c.width, 0);
      EXPECT_EQ(CycleRead(root_bridge, ecam, rb, c.width), Ones(c.width));
      // The store behind the decode keeps the function's registers.
      EXPECT_EQ(machine_.pci().Read(kD2F1, c.reg, c.width), c.stored);

      MmioWrite32(HideRegister(kUncore0, 1), 0);  // visible again, the write was lost
      EXPECT_FALSE(machine_.pci().IsHidden(kD2F1));
      EXPECT_EQ(CycleRead(root_bridge, ecam, rb, c.width), c.stored);
    }
  }
}

TEST_F(FunctionHideTest, ABitHidesOneFunctionOfOneDeviceOnItsOwnSocketsIioBus) {
  for (const PciFunction fn : {PciFunction{kIio0, 2, 0}, PciFunction{kIio0, 2, 2}, PciFunction{kIio0, 1, 1},
                               PciFunction{kIio0, 3, 1}, PciFunction{kIio1, 2, 1}, PciFunction{0x01, 2, 1}}) {
    machine_.pci().SetPresent(fn);
  }
  MmioWrite16(HideRegister(kUncore0, 1), 1u << 2);  // socket 0: D2:F1
  MmioWrite32(HideRegister(kUncore1, 7), 1u << 31);  // socket 1: D31:F7
  const struct {
    PciFunction fn;
    bool hidden;
  } cases[] = {
      {{kIio0, 2, 1}, true},  {{kIio0, 2, 0}, false}, {{kIio0, 2, 2}, false}, {{kIio0, 1, 1}, false},
      {{kIio0, 3, 1}, false}, {{kIio1, 2, 1}, false}, {{0x01, 2, 1}, false},  {{kIio1, 31, 7}, true},
      {{kIio0, 31, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bus " << int(c.fn.bus) << " D" << int(c.fn.device) << ":F" << int(c.fn.function));
    EXPECT_EQ(machine_.pci().IsHidden(c.fn), c.hidden);
    if (!c.hidden && machine_.pci().IsPresent(c.fn)) {
      EXPECT_EQ(MmioRead32(Ecam(c.fn.bus, c.fn.device, c.fn.function, 0)), 0u);
    }
  }
  // Socket 0's hide bits stay in place when socket 1's registers change.
  MmioWrite32(HideRegister(kUncore1, 1), 0);
  EXPECT_TRUE(machine_.pci().IsHidden(kD2F1));
}

TEST_F(FunctionHideTest, HideRegistersStayReachableWhateverTheirBitsSay) {
  // A unit whose uncore bus is its own IIO bus (bit 11 of register 3 names its own D11:F3), and one
  // whose registers lie on another socket's IIO bus (socket 1's bus 0x80 holds unit 0x80's D11:F3).
  machine_.pci().AddFunctionHideUnit(0x20, 0x20);
  machine_.pci().AddFunctionHideUnit(0x40, kIio1);
  for (const uint8_t uncore : {kUncore0, uint8_t{0x20}, kUncore1}) {
    for (uint8_t f = 0; f < 8; ++f) MmioWrite32(HideRegister(uncore, f), 0xFFFFFFFF);
  }
  for (const uint8_t uncore : {kUncore0, uint8_t{0x20}, kUncore1, kIio1}) {
    SCOPED_TRACE(int(uncore));
    uint32_t value = 0;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = machine_.root_bridge().protocol();
    MmioWrite32(HideRegister(uncore, 3), 0x00000800);
    ASSERT_EQ(bridge->Pci.Read(bridge, EfiPciWidthUint32, RootBridge(uncore, 11, 3, 0xBC), 1, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 0x00000800u);
    EXPECT_FALSE(machine_.pci().IsHidden({uncore, 11, 3}));
  }
  // Everything else on socket 1's bus is hidden by unit 0x7F's all-ones registers.
  EXPECT_TRUE(machine_.pci().IsHidden({kIio1, 11, 2}));
}

TEST(FunctionHideUnitTest, PowerOnHideBitsComeBackOnResetAndAbsentRegistersHideNothing) {
  Machine machine;
  const PciFunction port{0x10, 3, 2};
  machine.pci().SetPowerOnValue(port, 0x00, 32, 0x3C088086);
  // Values set before the unit exists are kept: function 2 of device 3 starts hidden.
  machine.pci().SetPowerOnValue({0x1F, 11, 3}, 0xB8, 32, 1u << 3);
  machine.pci().AddFunctionHideUnit(0x10, 0x1F);
  EXPECT_EQ(MmioRead32(Ecam(0x10, 3, 2, 0)), 0xFFFFFFFFu);
  MmioWrite32(HideRegister(0x1F, 2), 0);
  EXPECT_EQ(MmioRead32(Ecam(0x10, 3, 2, 0)), 0x3C088086u);
  machine.pci().Reset();
  EXPECT_EQ(MmioRead32(Ecam(0x10, 3, 2, 0)), 0xFFFFFFFFu);
  // A power-on value set once the unit exists hides at once too (function 2 of device 4).
  machine.pci().SetPowerOnValue({0x10, 4, 2}, 0x00, 32, 0x3C098086);
  EXPECT_EQ(MmioRead32(Ecam(0x10, 4, 2, 0)), 0x3C098086u);
  machine.pci().SetPowerOnValue({0x1F, 11, 3}, 0xB8, 32, 1u << 3 | 1u << 4);
  EXPECT_EQ(MmioRead32(Ecam(0x10, 4, 2, 0)), 0xFFFFFFFFu);

  // Without its register function the unit has nothing to hide with.
  machine.pci().SetPresent({0x1F, 11, 3}, false);
  EXPECT_FALSE(machine.pci().IsHidden(port));
  EXPECT_EQ(MmioRead32(Ecam(0x10, 3, 2, 0)), 0x3C088086u);
}

TEST_F(FunctionHideTest, ResumeHidesWhatTheBootHidAndComparesTheStoredRegisters) {
  EFI_S3_SAVE_STATE_PROTOCOL* s3 = machine_.boot_script().save_state_protocol();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = machine_.root_bridge().protocol();
  // Boot: a recorded write while D2:F1 is visible, the recorded hide, then recorded writes to the
  // hidden function on both paths, which the hardware drops.
  UINT32 before = 0x00004000;
  MmioWrite32(Ecam(kIio0, 2, 1, 0x4B8), before);
  ASSERT_EQ(s3->Write(s3, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, Ecam(kIio0, 2, 1, 0x4B8),
                      UINTN{1}, &before),
            EFI_SUCCESS);
  UINT16 hide = 1u << 2;
  const uint64_t hide_register = RootBridge(kUncore0, 11, 3, 0xB4);
  ASSERT_EQ(bridge->Pci.Write(bridge, EfiPciWidthUint16, hide_register, 1, &hide), EFI_SUCCESS);
  ASSERT_EQ(s3->Write(s3, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint16, hide_register, UINTN{1},
                      &hide),
            EFI_SUCCESS);
  UINT32 after = 0x06000000;
  const uint64_t hidden_register = RootBridge(kIio0, 2, 1, 0x11C);
  ASSERT_EQ(bridge->Pci.Write(bridge, EfiPciWidthUint32, hidden_register, 1, &after), EFI_SUCCESS);
  ASSERT_EQ(s3->Write(s3, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, hidden_register, UINTN{1},
                      &after),
            EFI_SUCCESS);
  MmioWrite32(Ecam(kIio0, 2, 1, 0x12C), after);
  ASSERT_EQ(s3->Write(s3, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, Ecam(kIio0, 2, 1, 0x12C),
                      UINTN{1}, &after),
            EFI_SUCCESS);

  EXPECT_TRUE(machine_.boot_script().ResumeAndCompare().empty());
  EXPECT_TRUE(machine_.pci().IsHidden(kD2F1));
  EXPECT_EQ(machine_.pci().Read(kD2F1, 0x4B8, 32), 0x00004000u);
  EXPECT_EQ(machine_.pci().Read(kD2F1, 0x11C, 32), 0u);
  EXPECT_EQ(machine_.pci().Read(kD2F1, 0x12C, 32), 0u);
}

// Every traced configuration write carries what the register read before it and whether a
// function took it, on both paths: a visible function, a hidden one, an absent one, and a write
// that runs past the function's 4 KB (into the next function on the enhanced window).
TEST_F(FunctionHideTest, TracedWritesGiveTheOldValueAndWhetherAFunctionTookThem) {
  MmioWrite32(HideRegister(kUncore0, 2), 1u << 3);  // D3:F2 hidden
  machine_.pci().SetPowerOnValue({kIio0, 3, 2}, 0x40, 32, 0x0000BEEF);
  machine_.pci().SetPowerOnValue(kD2F1, 0xFFC, 32, 0xCAFE0000);
  const struct {
    const char* name;
    PciFunction fn;
    uint16_t reg;
    uint64_t old_value;
    bool dropped;
    uint64_t stored;  // the register behind the decode afterwards
  } cases[] = {
      {"visible", kD2F1, 0x00, 0x3C048086, false, 0x0000ABCD},
      {"hidden", {kIio0, 3, 2}, 0x40, 0xFFFFFFFF, true, 0x0000BEEF},
      {"absent", {kIio0, 4, 0}, 0x40, 0xFFFFFFFF, true, 0xFFFFFFFF},
  };
  for (const bool root_bridge : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (root_bridge ? "root bridge " : "enhanced window ") << c.name);
      CycleWrite(root_bridge, Ecam(c.fn.bus, c.fn.device, c.fn.function, c.reg),
                 RootBridge(c.fn.bus, c.fn.device, c.fn.function, c.reg), 32, 0x0000ABCD);
      const TraceEvent& write = machine_.trace().events().back();
      EXPECT_EQ(write.kind, TraceEvent::Kind::kWrite);
      EXPECT_EQ(write.old_value, c.old_value);
      EXPECT_EQ(write.dropped, c.dropped);
      EXPECT_EQ(machine_.pci().Read(c.fn, c.reg, 32), c.stored);
      machine_.pci().Reset();
      MmioWrite32(HideRegister(kUncore0, 2), 1u << 3);
    }
  }
  // Past the end: the window carries on into D2:F2 (absent), the root bridge reads ones there;
  // the bytes inside D2:F1 are written on both.
  for (const bool root_bridge : {false, true}) {
    SCOPED_TRACE(root_bridge ? "root bridge past the end" : "enhanced window past the end");
    CycleWrite(root_bridge, Ecam(kIio0, 2, 1, 0xFFE), RootBridge(kIio0, 2, 1, 0xFFE), 32, 0x12345678);
    const TraceEvent& write = machine_.trace().events().back();
    EXPECT_EQ(write.old_value, 0xFFFFCAFEu);
    EXPECT_TRUE(write.dropped);
    EXPECT_EQ(machine_.pci().Read(kD2F1, 0xFFC, 32), 0x56780000u);
    machine_.pci().Reset();
  }
}

}  // namespace
}  // namespace sim
