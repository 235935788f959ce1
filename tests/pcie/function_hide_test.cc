// Hiding of merged and unslotted root-port functions: the FunctionHide registers of uncore
// D11:F3 (0xB0 + 4 * function) and their PCI_CONFIG_WRITE entries.
#include "pcie/root_ports.h"

#include "tests/pcie/pcie_fixture.h"

namespace pcie_test {
namespace {

constexpr unsigned kIio = 0x10;
constexpr unsigned kUncore = 0x1F;

struct HideWrite {
  unsigned reg;
  uint16_t value;
};
struct MergedCase {
  const char* name;
  uint8_t codes[3];  // BifurcationCode of devices 1, 2, 3
  std::vector<HideWrite> writes;
};
void PrintTo(const MergedCase& c, std::ostream* os) { *os << c.name; }

class MergedHideTest : public PcieTest, public ::testing::WithParamInterface<MergedCase> {};

// Every FunctionHide register starts with bit 4 set (an unrelated device) and bits 31:16 set; the
// 16-bit access keeps both.
TEST_P(MergedHideTest, SetsTheMergedFunctionsHideBits) {
  const MergedCase& c = GetParam();
  SetSocket(2, 1, kIio, kUncore);
  for (unsigned d = 1; d <= 3; ++d) SetConfig(kIio, d, 0, 0x190, 8, c.codes[d - 1]);
  for (unsigned f = 0; f < 8; ++f) SetConfig(kUncore, 11, 3, 0xB0 + 4 * f, 32, 0xABCD0010);
  Start();
  PublishPlatformData();
  machine.trace().Clear();

  EXPECT_EQ(HideMergedPortFunctions(2), EFI_SUCCESS);

  std::vector<std::string> expected;
  uint32_t bits[8] = {};
  for (const HideWrite& w : c.writes) {
    expected.push_back("PCI_WRITE16 " + Hex(Rb(kUncore, 11, 3, w.reg)) + "=" + Hex(w.value));
    bits[(w.reg - 0xB0) / 4] = w.value;
  }
  EXPECT_EQ(Script(), expected);
  for (unsigned f = 0; f < 8; ++f) {
    EXPECT_EQ(Config(kUncore, 11, 3, 0xB0 + 4 * f, 32), bits[f] ? 0xABCD0000u | bits[f] : 0xABCD0010u) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MergedHideTest,
    ::testing::Values(
        MergedCase{"Dev1Code1", {1, 0, 0}, {{0xB4, 0x12}}},
        MergedCase{"Dev1Codes234HideNothing", {2, 0, 0}, {}},
        MergedCase{"Dev1Code4HidesNothing", {4, 0x0C, 0x83}, {}},
        MergedCase{"Dev2Code1", {3, 1, 0}, {{0xB4, 0x14}}},
        MergedCase{"Dev2Code2", {0, 2, 0}, {{0xBC, 0x14}}},
        MergedCase{"Dev2Code3", {0, 3, 0}, {{0xB4, 0x14}, {0xBC, 0x14}}},
        MergedCase{"Dev2Code4", {0, 4, 0}, {{0xB4, 0x14}, {0xB8, 0x14}, {0xBC, 0x14}}},
        MergedCase{"Dev3Code2", {0, 0, 2}, {{0xBC, 0x18}}},
        MergedCase{"Dev3Code1", {0, 0, 1}, {{0xB4, 0x18}}},
        MergedCase{"Dev3Code3", {0, 0, 3}, {{0xB4, 0x18}, {0xBC, 0x18}}},
        MergedCase{"Dev3Code4", {0, 0, 4}, {{0xB4, 0x18}, {0xB8, 0x18}, {0xBC, 0x18}}},
        // Codes the table does not list, 0x84 with low bits 4 among them.
        MergedCase{"UnlistedCodes", {0x81, 5, 0x84}, {}},
        // Device 1 code 1, device 2 code 3, device 3 code 1: bits accumulate in device order.
        MergedCase{"AllThree", {1, 3, 1}, {{0xB4, 0x12}, {0xB4, 0x16}, {0xBC, 0x14}, {0xB4, 0x1E}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcieTest, MergedHidingWritesBeforeEachRecord) {
  SetSocket(0, 1, kIio, kUncore);
  SetConfig(kIio, 2, 0, 0x190, 8, 3);
  SetConfig(kUncore, 11, 3, 0xB4, 32, 0);
  SetConfig(kUncore, 11, 3, 0xBC, 32, 0);
  Start();
  PublishPlatformData();
  machine.trace().Clear();

  HideMergedPortFunctions(0);

  const std::vector<std::string> expected = {
      "mmio R8 " + Hex(Ecam(kIio, 1, 0, 0x190)),
      "mmio R8 " + Hex(Ecam(kIio, 2, 0, 0x190)),
      "pci R16 " + Hex(Rb(kUncore, 11, 3, 0xB4)), "pci W16 " + Hex(Rb(kUncore, 11, 3, 0xB4)), "record",
      "pci R16 " + Hex(Rb(kUncore, 11, 3, 0xBC)), "pci W16 " + Hex(Rb(kUncore, 11, 3, 0xBC)), "record",
      "mmio R8 " + Hex(Ecam(kIio, 3, 0, 0x190)),
  };
  EXPECT_EQ(Accesses(), expected);
}

TEST_F(PcieTest, MergedHidingSkipsSocketsThatAreNotPresent) {
  for (uint8_t valid : {0, 2}) {
    SetSocket(1, valid, kIio, kUncore);
    SetConfig(kIio, 2, 0, 0x190, 8, 4);
    EXPECT_EQ(HideMergedPortFunctions(1), EFI_SUCCESS);
  }
  EXPECT_EQ(HideMergedPortFunctions(4), EFI_SUCCESS);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

TEST_F(PcieTest, SetFunctionHideBitsWithoutThePlatformDataProtocolHidesNothing) {
  SetConfig(kUncore, 11, 3, 0xB4, 32, 0);
  Start();  // the protocol is not installed
  const uint8_t functions[] = {1};
  EXPECT_EQ(SetFunctionHideBits(kUncore, functions, 0x4, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
  // A zero count succeeds without even looking for the protocol.
  EXPECT_EQ(SetFunctionHideBits(kUncore, nullptr, 0x4, 0), EFI_SUCCESS);
}

TEST_F(PcieTest, SetFunctionHideBitsRefusesAFunctionWithoutARegister) {
  SetConfig(kUncore, 11, 3, 0xB4, 32, 0);
  Start();
  PublishPlatformData();
  machine.trace().Clear();
  const uint8_t functions[] = {1, 8};
  EXPECT_EQ(SetFunctionHideBits(kUncore, functions, 0x4, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

// All ones OR the bit would hide every device's function: a register that cannot be read is left
// alone, the others are still set.
TEST_F(PcieTest, SetFunctionHideBitsLeavesAnUnreadableRegisterAlone) {
  SetConfig(kUncore, 11, 3, 0xB4, 32, 0);
  SetConfig(kUncore, 11, 3, 0xBC, 32, 0);
  Start();
  PublishPlatformData();
  machine.faults().Add("PciRead", Hex(Rb(kUncore, 11, 3, 0xB4)));
  const uint8_t functions[] = {1, 3};
  EXPECT_TRUE(EFI_ERROR(SetFunctionHideBits(kUncore, functions, 0x4, 2)));
  EXPECT_EQ(Config(kUncore, 11, 3, 0xB4, 32), 0u);
  EXPECT_EQ(Config(kUncore, 11, 3, 0xBC, 32), 0x4u);
  const std::vector<std::string> expected = {"PCI_WRITE16 " + Hex(Rb(kUncore, 11, 3, 0xBC)) + "=0x4"};
  EXPECT_EQ(Script(), expected);
}

// With the board's slot table: socket 0 hides D2:F1, D2:F3, D3:F1, D3:F3; socket 1 (present or not)
// hides all eleven functions, D0:F0 included. Socket 0's D0:F0 and slotted ports stay visible.
class UnslottedHideTest : public PcieTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(UnslottedHideTest, FifteenWritesOfTheSlotTable) {
  const unsigned u0 = 0x7F, u1 = 0xFF;
  SetSocket(0, 1, 0x00, u0);
  SetSocket(1, GetParam(), 0x80, u1);
  for (unsigned bus : {u0, u1}) {
    for (unsigned f = 0; f < 4; ++f) SetConfig(bus, 11, 3, 0xB0 + 4 * f, 32, 0x00010000);
  }
  SetConfig(u0, 11, 3, 0xB4, 32, 0x00010004);  // already set, as after merged hiding
  Start();

  HideUnslottedPorts();

  struct Write {
    unsigned bus, reg;
    uint32_t bit;
  };
  const Write writes[] = {{u0, 0xB4, 0x04}, {u0, 0xBC, 0x04}, {u0, 0xB4, 0x08}, {u0, 0xBC, 0x08},
                          {u1, 0xB0, 0x01}, {u1, 0xB0, 0x02}, {u1, 0xB4, 0x02}, {u1, 0xB0, 0x04},
                          {u1, 0xB4, 0x04}, {u1, 0xB8, 0x04}, {u1, 0xBC, 0x04}, {u1, 0xB0, 0x08},
                          {u1, 0xB4, 0x08}, {u1, 0xB8, 0x08}, {u1, 0xBC, 0x08}};
  std::vector<std::string> expected;
  std::vector<std::string> stores;
  uint32_t value[2][4] = {{0x00010000, 0x00010004, 0x00010000, 0x00010000},
                          {0x00010000, 0x00010000, 0x00010000, 0x00010000}};
  for (const Write& w : writes) {
    uint32_t& v = value[w.bus == u1][(w.reg - 0xB0) / 4];
    v |= w.bit;
    expected.push_back("PCI_WRITE32 " + Hex(Rb(w.bus, 11, 3, w.reg)) + "=" + Hex(v));
    stores.push_back("mmio W32 " + Hex(Ecam(w.bus, 11, 3, w.reg)));
  }
  EXPECT_EQ(Script(), expected);

  std::vector<std::string> seen;
  for (const std::string& a : Accesses()) {
    if (a.rfind("mmio W32", 0) == 0) seen.push_back(a);
  }
  EXPECT_EQ(seen, stores);
  EXPECT_EQ(Config(u0, 11, 3, 0xB0, 32), 0x00010000u);  // D0:F0, D1:F0, D2:F0, D3:F0 of socket 0 visible
  EXPECT_EQ(Config(u0, 11, 3, 0xB4, 32), 0x0001000Cu);  // D2:F1, D3:F1; D1:F1 (slot 2) visible
  EXPECT_EQ(Config(u1, 11, 3, 0xB0, 32), 0x0001000Fu);
  EXPECT_EQ(Config(u1, 11, 3, 0xB4, 32), 0x0001000Eu);
  EXPECT_EQ(Config(u1, 11, 3, 0xBC, 32), 0x0001000Cu);
}

INSTANTIATE_TEST_SUITE_P(Socket1Valid, UnslottedHideTest, ::testing::Values(uint8_t{1}, uint8_t{0}, uint8_t{2}));

TEST_F(PcieTest, HideUnslottedPortEachWriteThenItsRecord) {
  SetConfig(0x7F, 11, 3, 0xB4, 32, 0);
  Start();
  const uint8_t entries[22] = {0xFF, 1, 2, 4, 0};  // p = 4 and p = 5..21 are 0

  HideUnslottedPort(entries, 0, 0x7F);  // 0xFF: visible
  HideUnslottedPort(entries, 1, 0x7F);  // slot 1: visible
  HideUnslottedPort(entries, 22, 0x7F);  // no such port
  EXPECT_EQ(HardwareAccessCount(), 0u);

  HideUnslottedPort(entries, 4, 0x7F);
  const std::vector<std::string> expected = {"mmio R32 " + Hex(Ecam(0x7F, 11, 3, 0xB4)),
                                             "mmio W32 " + Hex(Ecam(0x7F, 11, 3, 0xB4)), "record"};
  EXPECT_EQ(Accesses(), expected);
  EXPECT_EQ(Script(), std::vector<std::string>{"PCI_WRITE32 " + Hex(Rb(0x7F, 11, 3, 0xB4)) + "=0x4"});
}

}  // namespace
}  // namespace pcie_test
