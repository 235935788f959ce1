// Per-socket IIO settings: companion-function registers for root ports without an adapter on
// processors other than the target generation, and the uncore bit-25 clear on the target
// generation.
#include "pcie/socket_iio_settings.h"

#include "pcie/root_ports.h"
#include "tests/pcie/pcie_fixture.h"

namespace pcie_test {
namespace {

constexpr uint32_t kTargetSignature = 0x000306E4;  // target generation, stepping 4
constexpr uint32_t kOtherSignature = 0x000206D7;

class IioSettingsTest : public PcieTest {
 protected:
  void Board(uint32_t signature) {
    machine.cpu().SetSignature(signature);
    Start();
    PublishPlatformData();
    machine.trace().Clear();
  }
  // A root-port function with its Slot Status low byte (bit 6: adapter present).
  void Port(unsigned bus, unsigned dev, unsigned fn, bool adapter) {
    SetConfig(bus, dev, fn, 0x00, 16, 0x8086);
    SetConfig(bus, dev, fn, 0xAA, 8, adapter ? 0x40 : 0x00);
  }
  // Companion registers with recognisable power-on values.
  void Companion(unsigned bus, unsigned dev, unsigned fn) {
    SetConfig(bus, dev, fn, 0x4BE, 16, 0x0101);
    SetConfig(bus, dev, fn, 0x11C, 32, 0xFFFFFFFF);
    SetConfig(bus, dev, fn, 0x12C, 32, 0x80000000);
  }
};

TEST_F(IioSettingsTest, BusZeroSkipsD0F0AndProgramsD6F1ForAnEmptyD1F0) {
  SetSocket(0, 1, 0x00, 0x7F);
  Port(0, 0, 0, false);
  Port(0, 1, 0, false);
  Companion(0, 6, 0);
  Companion(0, 6, 1);
  Board(kOtherSignature);

  ProgramSocketIioSettings(0);

  EXPECT_TRUE(AccessesIn(sim::AccessSpace::kMmio, Ecam(0, 0, 0, 0), Ecam(0, 0, 0, 0xFFF)).empty());
  const std::vector<std::string> expected = {
      "MEM_WRITE16 " + Hex(Ecam(0, 6, 1, 0x4BE)) + "=0x4101",
      "MEM_WRITE32 " + Hex(Ecam(0, 6, 1, 0x11C)) + "=0xF9FFFFFF",
      "MEM_WRITE32 " + Hex(Ecam(0, 6, 1, 0x12C)) + "=0x80000001",
  };
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Config(0, 6, 1, 0x4BE, 16), 0x4101u);
  EXPECT_EQ(Config(0, 6, 1, 0x11C, 32), 0xF9FFFFFFu);
  EXPECT_EQ(Config(0, 6, 1, 0x12C, 32), 0x80000001u);
  EXPECT_EQ(Config(0, 6, 0, 0x4BE, 16), 0x0101u);
}

TEST_F(IioSettingsTest, EachEmptyFunctionOfADeviceWritesItsNumberIntoTheCompanion) {
  const unsigned bus = 0x40;
  SetSocket(1, 1, bus, 0x7E);
  Port(bus, 2, 0, true);  // adapter present: no companion write
  Port(bus, 2, 1, false);
  Port(bus, 2, 3, false);  // D2:F2 absent
  Port(bus, 0, 0, true);   // visited on a non-zero bus, adapter present
  Companion(bus, 6, 3);
  SetConfig(bus, 6, 3, 0x11C, 32, 0x00000000);
  Board(kOtherSignature);

  ProgramSocketIioSettings(1);

  const std::string r4be = Hex(Ecam(bus, 6, 3, 0x4BE)), r11c = Hex(Ecam(bus, 6, 3, 0x11C)),
                    r12c = Hex(Ecam(bus, 6, 3, 0x12C));
  const std::vector<std::string> expected = {
      "MEM_WRITE16 " + r4be + "=0x4101", "MEM_WRITE32 " + r11c + "=0x2000000", "MEM_WRITE32 " + r12c + "=0x80000001",
      "MEM_WRITE16 " + r4be + "=0x4101", "MEM_WRITE32 " + r11c + "=0x6000000", "MEM_WRITE32 " + r12c + "=0x80000001",
  };
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Config(bus, 6, 3, 0x11C, 32), 0x06000000u);
  // D0:F0 was visited on this bus: vendor ID and Slot Status were read.
  EXPECT_EQ(AccessesIn(sim::AccessSpace::kMmio, Ecam(bus, 0, 0, 0), Ecam(bus, 0, 0, 0xFFF)),
            (std::vector<std::string>{"mmio R16 " + Hex(Ecam(bus, 0, 0, 0)), "mmio R8 " + Hex(Ecam(bus, 0, 0, 0xAA))}));
}

TEST_F(IioSettingsTest, D0F0OnANonZeroBusUsesD6F0WithFunctionZero) {
  const unsigned bus = 0x80;
  SetSocket(2, 1, bus, 0xBF);
  Port(bus, 0, 0, false);
  Companion(bus, 6, 0);
  Board(kOtherSignature);

  ProgramSocketIioSettings(2);

  EXPECT_EQ(Config(bus, 6, 0, 0x11C, 32), 0xF9FFFFFFu);
  EXPECT_EQ(Script().size(), 3u);
  // Each store is followed by its own record.
  const std::vector<std::string> expected = {
      "mmio R16 " + Hex(Ecam(bus, 0, 0, 0)),     "mmio R8 " + Hex(Ecam(bus, 0, 0, 0xAA)),
      "mmio R16 " + Hex(Ecam(bus, 6, 0, 0x4BE)), "mmio W16 " + Hex(Ecam(bus, 6, 0, 0x4BE)), "record",
      "mmio R32 " + Hex(Ecam(bus, 6, 0, 0x11C)), "mmio W32 " + Hex(Ecam(bus, 6, 0, 0x11C)), "record",
      "mmio R32 " + Hex(Ecam(bus, 6, 0, 0x12C)), "mmio W32 " + Hex(Ecam(bus, 6, 0, 0x12C)), "record",
  };
  auto accesses = Accesses();
  accesses.resize(expected.size());
  EXPECT_EQ(accesses, expected);
}

TEST_F(IioSettingsTest, TargetProcessorSocket0TouchesNothing) {
  SetSocket(0, 1, 0x00, 0x7F);
  Port(0, 1, 0, false);
  Board(kTargetSignature);
  ProgramSocketIioSettings(0);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

TEST_F(IioSettingsTest, TargetProcessorClearsUncoreBit25OnSockets1To3) {
  const uint8_t uncore[4] = {0x3F, 0x7F, 0xBF, 0xFF};
  for (unsigned s = 0; s < 4; ++s) {
    SetSocket(s, 1, uint8_t(s * 0x40), uncore[s]);
    SetConfig(uncore[s], 10, 1, 0xB0, 32, 0xFFFFFFFF);
  }
  Board(kTargetSignature);

  for (uint8_t s = 0; s < 4; ++s) ProgramSocketIioSettings(s);

  std::vector<std::string> expected;
  std::vector<std::string> accesses;
  for (unsigned s = 1; s < 4; ++s) {
    const std::string address = Hex(0xE00510B0ull + (uint64_t(uncore[s]) << 20));
    expected.push_back("MEM_WRITE32 " + address + "=0xFDFFFFFF");
    accesses.insert(accesses.end(), {"mmio R32 " + address, "mmio W32 " + address, "record"});
    EXPECT_EQ(Config(uncore[s], 10, 1, 0xB0, 32), 0xFDFFFFFFu);
  }
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Config(uncore[0], 10, 1, 0xB0, 32), 0xFFFFFFFFu);
  // The constant rows of sockets 1 to 3 name no slot: no Slot Status is read, and each store is
  // recorded after it happened.
  EXPECT_EQ(Accesses(), accesses);
}

// Boards whose slot row names slots for sockets 1 to 3.
struct RowCase {
  const char* name;
  uint8_t row[11];
  bool cleared;
  std::vector<std::pair<unsigned, unsigned>> slot_status_read;  // (device, function), in order
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }
class UncoreSlotRowTest : public IioSettingsTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(UncoreSlotRowTest, AdapterOrEndOfTableStopsTheClear) {
  const unsigned bus = 0x40, uncore = 0x7F;
  SetSocket(1, 1, bus, uncore);
  Port(bus, 1, 0, false);
  Port(bus, 2, 0, true);  // adapter; D3:F0 absent (Slot Status reads 0xFF)
  SetConfig(uncore, 10, 1, 0xB0, 32, 0x02000001);
  Board(kTargetSignature);

  ProgramSocketUncoreSlotSetting(1, GetParam().row);

  EXPECT_EQ(Config(uncore, 10, 1, 0xB0, 32), GetParam().cleared ? 0x00000001u : 0x02000001u);
  EXPECT_EQ(Script().size(), GetParam().cleared ? 1u : 0u);
  // Only the Slot Status byte of each slotted port is read, on the socket's IIO bus.
  std::vector<std::string> expected;
  for (const auto& [dev, fn] : GetParam().slot_status_read) expected.push_back("mmio R8 " + Hex(Ecam(bus, dev, fn, 0xAA)));
  EXPECT_EQ(AccessesIn(sim::AccessSpace::kMmio, Ecam(bus, 0, 0, 0), Ecam(bus + 1, 0, 0, 0) - 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UncoreSlotRowTest,
    ::testing::Values(RowCase{"EmptySlotOnly", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, {{1, 0}}},
                      RowCase{"SlotWithAdapter", {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0}, false, {{1, 0}, {2, 0}}},
                      RowCase{"SlotOfAnAbsentFunction", {0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0}, false, {{1, 0}, {3, 0}}},
                      // The last PortIndex names D3:F3 (absent): it too stops the clear.
                      RowCase{"SlotAtTheLastPort", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6}, false, {{1, 0}, {3, 3}}},
                      RowCase{"EndMarkerBeforeAnySlot", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
                      RowCase{"EndMarkerAfterAnEmptySlot", {0, 1, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}, false, {{1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pcie_test
