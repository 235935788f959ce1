// Root-port slot capabilities: what InitSocketRootPorts leaves in the Slot Capabilities registers,
// the order of its accesses and records, and the socket-0 host-bridge clear.
#include "pcie/root_ports.h"

#include <algorithm>

#include "tests/pcie/pcie_fixture.h"

namespace pcie_test {
namespace {

struct Port {
  unsigned dev, fn;
};
constexpr Port kPorts[10] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
// The board's physical slot numbers of socket 0, PortIndex 1 to 10; other sockets have none.
constexpr unsigned kSocket0Slots[10] = {1, 2, 4, 0, 5, 0, 3, 0, 6, 0};

// Slot Capabilities from its fields (PCI Express Base Specification): Physical Slot Number at bit 19,
// Slot Power Limit Value at bit 7 with scale 0, bits 0-5 and 18 kept from the old value, the rest 0.
uint32_t SlotCapabilities(unsigned slot, unsigned watts, uint32_t old) {
  return (slot << 19) | (watts << 7) | (old & 0x3F) | (old & (1u << 18));
}

struct SlotCase {
  const char* name;
  unsigned socket;
  unsigned bus;
  uint8_t codes[3];  // BifurcationCode of devices 1, 2, 3
  uint32_t old;      // Slot Capabilities before, in every port
  unsigned watts[10];
  uint16_t reg1b0;   // bus 0 D0:F0 0x1B0 before; socket 0 leaves it with bits 1:0 clear
  uint16_t reg1b0_after;
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotCapabilitiesTest : public PcieTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotCapabilitiesTest, ProgramsEverySlotPortAndRecordsItFirst) {
  const SlotCase& c = GetParam();
  for (const Port& p : kPorts) AddRootPort(c.bus, p.dev, p.fn, true, c.old);
  for (unsigned d = 1; d <= 3; ++d) SetConfig(c.bus, d, 0, 0x190, 8, c.codes[d - 1]);
  SetConfig(0, 0, 0, 0x1B0, 16, c.reg1b0);
  Start();

  EXPECT_EQ(InitSocketRootPorts(uint8_t(c.socket), uint8_t(c.bus)), EFI_SUCCESS);

  std::vector<std::string> expected;
  for (unsigned i = 0; i < 10; ++i) {
    const unsigned slot = c.socket == 0 ? kSocket0Slots[i] : 0;
    const uint32_t value = SlotCapabilities(slot, c.watts[i], c.old);
    EXPECT_EQ(Config(c.bus, kPorts[i].dev, kPorts[i].fn, 0xA4, 32), value) << "D" << kPorts[i].dev << ":F" << kPorts[i].fn;
    expected.push_back("PCI_WRITE32 " + Hex(Rb(c.bus, kPorts[i].dev, kPorts[i].fn, 0xA4)) + "=" + Hex(value));
  }
  const auto reg1b0_accesses = AccessesIn(sim::AccessSpace::kMmio, 0xE00001B0, 0xE00001B1);
  if (c.socket == 0) {
    expected.push_back("MEM_WRITE16 0xE00001B0=" + Hex(c.reg1b0_after));
    // One 16-bit read and store through the enhanced configuration window; the store is recorded
    // after it happened.
    EXPECT_EQ(reg1b0_accesses, (std::vector<std::string>{"mmio R16 0xE00001B0", "mmio W16 0xE00001B0"}));
    const auto all = Accesses();
    const auto store = std::find(all.begin(), all.end(), "mmio W16 0xE00001B0");
    ASSERT_NE(store, all.end());
    ASSERT_NE(store + 1, all.end());
    EXPECT_EQ(*(store + 1), "record");
  } else {
    EXPECT_TRUE(reg1b0_accesses.empty());
  }
  EXPECT_EQ(Config(0, 0, 0, 0x1B0, 16), c.reg1b0_after);
  EXPECT_EQ(Script(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SlotCapabilitiesTest,
    ::testing::Values(
        // Devices 2 and 3 single-wide (low bits 4): 75 W at their function 0; device 1 stays 25 W.
        SlotCase{"Socket0AllCode4", 0, 0x00, {4, 4, 4}, 0, {25, 25, 75, 25, 25, 25, 75, 25, 25, 25}, 0xFFFF, 0xFFFC},
        // 0x0C has low bits 4; 0x83 has low bits 3.
        SlotCase{"Socket0Codes0Cand83", 0, 0x00, {0, 0x0C, 0x83}, 0, {25, 25, 75, 25, 25, 25, 25, 25, 25, 25},
                 0x8003, 0x8000},
        SlotCase{"Socket0Codes123", 0, 0x00, {1, 2, 3}, 0, {25, 25, 25, 25, 25, 25, 25, 25, 25, 25}, 0x5A5A, 0x5A58},
        SlotCase{"Socket1Bus40", 1, 0x40, {4, 4, 2}, 0, {25, 25, 75, 25, 25, 25, 25, 25, 25, 25}, 0xFFFF, 0xFFFF},
        SlotCase{"Socket3OldAllOnes", 3, 0xC0, {0, 1, 4}, 0xFFFFFFFF, {25, 25, 25, 25, 25, 25, 75, 25, 25, 25},
                 0xFFFF, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcieTest, SlotCapabilitiesFieldValues) {
  // Old value all ones, slot 4 (socket 0 D2:F0), 25 W; old 0, slot 3 (D3:F0), 75 W.
  AddRootPort(0x10, 2, 0, true, 0xFFFFFFFF);
  AddRootPort(0x10, 3, 0, true, 0);
  SetConfig(0x10, 3, 0, 0x190, 8, 4);
  Start();

  InitSocketRootPorts(0, 0x10);

  EXPECT_EQ(Config(0x10, 2, 0, 0xA4, 32), 0x00240CBFu);
  EXPECT_EQ(Config(0x10, 3, 0, 0xA4, 32), 0x00182580u);
}

TEST_F(PcieTest, AccessOrderForAbsentUnslottedAndSlottedFunctions) {
  const unsigned bus = 0x20;
  AddRootPort(bus, 1, 1, false);  // D1:F0 absent, D1:F1 without a slot
  AddRootPort(bus, 2, 0, true);   // D2:F0 with a slot, the rest absent
  Start();

  InitSocketRootPorts(1, bus);

  auto rb = [&](unsigned d, unsigned f, unsigned r) { return Hex(Rb(bus, d, f, r)); };
  const std::vector<std::string> expected = {
      "pci R32 " + rb(1, 0, 0),
      "pci R32 " + rb(1, 1, 0), "pci R8 " + rb(1, 1, 0x3D), "pci W8 " + rb(1, 1, 0x3D), "pci R16 " + rb(1, 1, 0x92),
      "mmio R8 " + Hex(Ecam(bus, 2, 0, 0x190)),
      "pci R32 " + rb(2, 0, 0), "pci R8 " + rb(2, 0, 0x3D), "pci W8 " + rb(2, 0, 0x3D), "pci R16 " + rb(2, 0, 0x92),
      "pci R32 " + rb(2, 0, 0xA4), "record", "pci W32 " + rb(2, 0, 0xA4),
      "pci R32 " + rb(2, 1, 0), "pci R32 " + rb(2, 2, 0), "pci R32 " + rb(2, 3, 0),
      "mmio R8 " + Hex(Ecam(bus, 3, 0, 0x190)),
      "pci R32 " + rb(3, 0, 0), "pci R32 " + rb(3, 1, 0), "pci R32 " + rb(3, 2, 0), "pci R32 " + rb(3, 3, 0),
  };
  EXPECT_EQ(Accesses(), expected);
  EXPECT_EQ(Config(bus, 1, 1, 0x3D, 8), 0x01u);
  EXPECT_EQ(Script().size(), 1u);
}

TEST_F(PcieTest, AbsentFunctionsLeaveLaterPortsTheirOwnSlotNumbers) {
  AddRootPort(0, 2, 2, true);  // D2:F0 and D2:F1 absent
  AddRootPort(0, 3, 2, true);  // D3:F0 and D3:F1 absent
  Start();

  InitSocketRootPorts(0, 0);

  EXPECT_EQ(Config(0, 2, 2, 0xA4, 32) >> 19, 5u);
  EXPECT_EQ(Config(0, 3, 2, 0xA4, 32) >> 19, 6u);
  ASSERT_EQ(Script().size(), 3u);  // two ports and the host-bridge register
}

// A configuration read that fails leaves nothing to act on: the function is treated as absent from
// that read on, and nothing made up from an all-ones buffer is written or recorded. The next
// function is programmed as usual.
class FailedReadTest : public PcieTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(FailedReadTest, EndsTheVisitOfThatFunction) {
  const unsigned reg = GetParam();
  AddRootPort(0x30, 1, 0, true, 0x11);
  AddRootPort(0x30, 1, 1, true, 0x22);
  SetConfig(0x30, 1, 0, 0x3D, 8, 0x02);
  Start();
  machine.faults().Add("PciRead", Hex(Rb(0x30, 1, 0, reg)));

  InitSocketRootPorts(1, 0x30);

  EXPECT_EQ(Config(0x30, 1, 0, 0xA4, 32), 0x11u);
  EXPECT_EQ(Config(0x30, 1, 0, 0x3D, 8), 0x02u);
  const auto pin_writes = AccessesIn(sim::AccessSpace::kPci, Rb(0x30, 1, 0, 0x3D), Rb(0x30, 1, 0, 0x3D));
  EXPECT_EQ(std::count(pin_writes.begin(), pin_writes.end(), "pci W8 " + Hex(Rb(0x30, 1, 0, 0x3D))),
            reg == 0x92 || reg == 0xA4 ? 1 : 0);
  const std::vector<std::string> expected = {"PCI_WRITE32 " + Hex(Rb(0x30, 1, 1, 0xA4)) + "=" +
                                             Hex(SlotCapabilities(0, 25, 0x22))};
  EXPECT_EQ(Script(), expected);
}

INSTANTIATE_TEST_SUITE_P(Registers, FailedReadTest, ::testing::Values(0x00u, 0x3Du, 0x92u, 0xA4u),
                         [](const auto& info) { return "Offset" + Hex(info.param); });

TEST_F(PcieTest, ProgramSlotCapabilitiesReportsAFailedRead) {
  AddRootPort(0x30, 1, 0, true, 0x11);
  Start();
  machine.faults().Add("PciRead", Hex(Rb(0x30, 1, 0, 0xA4)));
  EXPECT_TRUE(EFI_ERROR(ProgramSlotCapabilities(Rb(0x30, 1, 0, 0), 3, 0xC80)));
  EXPECT_TRUE(Script().empty());
}

TEST_F(PcieTest, SocketBeyondTheSlotTableIsRefused) {
  AddRootPort(0, 1, 0, true);
  Start();
  EXPECT_EQ(InitSocketRootPorts(4, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

// On a valid socket the slot entries come first, then the host-bridge register, then the hiding of
// merged functions, then the port-group clears.
TEST_F(PcieTest, SocketEntriesFollowTheStepOrder) {
  SetSocket(0, 1, 0x00, 0x7F);
  AddRootPort(0, 1, 0, true);
  SetConfig(0, 1, 0, 0x190, 8, 1);  // device 1 merged: hides D1:F1, clears D6:F1 0x7A0
  SetConfig(0, 6, 1, 0x7A0, 32, 0xFFFFFFFF);
  SetConfig(0x7F, 6, 1, 0x7A0, 32, 0xFFFFFFFF);
  SetConfig(0x7F, 11, 3, 0xB4, 32, 0);
  uint8_t setup[kSetupVariableSize] = {};
  setup[121] = 2;
  SetupData = setup;
  SetupDataSize = sizeof setup;
  Start();
  PublishPlatformData();
  machine.trace().Clear();

  InitSocketRootPorts(0, 0x00);

  const std::vector<std::string> expected = {
      "PCI_WRITE32 " + Hex(Rb(0, 1, 0, 0xA4)) + "=" + Hex(SlotCapabilities(1, 25, 0)),
      "MEM_WRITE16 0xE00001B0=0xFFFC",  // bus 0 D0:F0 absent here: reads all ones
      "PCI_WRITE16 " + Hex(Rb(0x7F, 11, 3, 0xB4)) + "=0x2",
      "MEM_RW32 " + Hex(Ecam(0, 6, 1, 0x7A0)) + " data=0x0 mask=0x0",
      "MEM_RW32 " + Hex(Ecam(0x7F, 6, 1, 0x7A0)) + " data=0x0 mask=0x0",
  };
  EXPECT_EQ(Script(), expected);
  SetupData = nullptr;
}

}  // namespace
}  // namespace pcie_test
