// Per-socket IIO register programming: the global IIO-bus registers, the root-port sweep with its
// link-status offset and companion choice, the order of sockets, and which sockets are touched.
#include "tests/iio/iio_fixture.h"

namespace iio_test {
namespace {

// Companion function per root-port device, chosen at function 0.
constexpr unsigned kCompanion[4][2] = {{6, 0}, {6, 1}, {6, 3}, {7, 0}};

// The IIO-bus entries of one socket whose sixteen root-port functions are all present, with every
// register at its power-on value 0 except D5:F2 0x234 and 0x2B4 (all ones).
std::vector<std::string> FullSocketEntries(unsigned bus, bool target) {
  std::vector<std::string> e = {
      Write(32, Ecam(bus, 6, 7, 0x504), 0x0000FFFF),
      Write(32, Ecam(bus, 5, 2, 0x234), 0xFFFFFFEF),
      Write(32, Ecam(bus, 6, 7, 0x450), 0x04000000),
  };
  if (!target) {
    e.push_back(Write(32, Ecam(bus, 5, 2, 0x234), 0xFFFFFFE5));
    e.push_back(Write(32, Ecam(bus, 5, 2, 0x2B4), 0xFFFFFFF5));
  }
  for (unsigned d = 0; d < 4; ++d) {
    for (unsigned f = 0; f < 4; ++f) {
      e.push_back(Write(32, Ecam(bus, d, f, 0x14C), 0x00100000));
      e.push_back(Write(16, Ecam(bus, d, f, 0xA2), 0xC000));
      e.push_back(Write(32, Ecam(bus, d, f, 0x200), 0x00000001));
      e.push_back(Write(32, Ecam(bus, kCompanion[d][0], kCompanion[d][1], 0x3F0), 0x00300000));
      e.push_back(Write(8, Ecam(bus, d, f, 0x258), 0xFF));
    }
  }
  e.push_back(Write(8, Ecam(bus, 6, 7, 0x11C), 0x08));
  return e;
}

class IioGlobalTest : public IioTest {
 protected:
  void FullSocket(unsigned bus) {
    for (unsigned d = 0; d < 4; ++d) {
      for (unsigned f = 0; f < 4; ++f) RootPort(bus, d, f);
    }
    SetConfig(bus, 5, 2, 0x234, 32, 0xFFFFFFFF);
    SetConfig(bus, 5, 2, 0x2B4, 32, 0xFFFFFFFF);
  }
};

class FullSocketTest : public IioGlobalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullSocketTest, RecordsEveryWriteInOrderBeforeItsUncoreEntries) {
  const bool target = GetParam();
  Socket(0, 1, 0x40, 0x7F);
  FullSocket(0x40);
  Board(target ? kTargetSignature : kOtherSignature);

  ProgramIioGlobalRegisters();

  const std::vector<std::string> expected = FullSocketEntries(0x40, target);
  EXPECT_EQ(expected.size(), target ? 84u : 86u);
  const std::vector<std::string> script = Script();
  ASSERT_EQ(script.size(), expected.size() + 16);
  EXPECT_EQ(std::vector<std::string>(script.begin(), script.begin() + expected.size()), expected);
  // The sixteen uncore entries follow, all on the uncore bus.
  const std::vector<unsigned> buses = ScriptBuses();
  EXPECT_EQ(std::vector<unsigned>(buses.begin() + expected.size(), buses.end()), std::vector<unsigned>(16, 0x7F));
  EXPECT_EQ(Config(0x40, 6, 7, 0x11C, 8), 0x08u);
  EXPECT_EQ(Config(0x40, 5, 2, 0x234, 32), target ? 0xFFFFFFEFu : 0xFFFFFFE5u);
  EXPECT_EQ(Config(0x40, 5, 2, 0x2B4, 32), target ? 0xFFFFFFFFu : 0xFFFFFFF5u);
}

INSTANTIATE_TEST_SUITE_P(Processors, FullSocketTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Target" : "Other"); });

// Each register is read at its width right before it is written, and the entry follows the write.
TEST_F(IioGlobalTest, EachWriteIsReadModifyWriteThenRecorded) {
  Socket(0, 1, 0x40, 0x7F);
  RootPort(0x40, 0, 0);
  SetConfig(0x40, 0, 0, 0x258, 8, 0x12);
  Board(kTargetSignature);

  ProgramIioGlobalRegisters();

  const auto at = [](unsigned d, unsigned f, unsigned reg) { return Hex(Ecam(0x40, d, f, reg)); };
  const std::vector<std::string> expected = {
      "mmio R32 " + at(6, 7, 0x504), "mmio W32 " + at(6, 7, 0x504), "record",
      "mmio R32 " + at(5, 2, 0x234), "mmio W32 " + at(5, 2, 0x234), "record",
      "mmio R32 " + at(6, 7, 0x450), "mmio W32 " + at(6, 7, 0x450), "record",
      "mmio R16 " + at(0, 0, 0x000), "mmio R16 " + at(0, 0, 0x002),
      "mmio R32 " + at(0, 0, 0x14C), "mmio W32 " + at(0, 0, 0x14C), "record",
      "mmio R16 " + at(0, 0, 0x0A2), "mmio W16 " + at(0, 0, 0x0A2), "record",
      "mmio R32 " + at(0, 0, 0x200), "mmio W32 " + at(0, 0, 0x200), "record",
      "mmio R32 " + at(6, 0, 0x3F0), "mmio W32 " + at(6, 0, 0x3F0), "record",
      "mmio R8 " + at(0, 0, 0x258), "mmio W8 " + at(0, 0, 0x258), "record",
  };
  std::vector<std::string> accesses = Accesses();
  ASSERT_GE(accesses.size(), expected.size());
  accesses.resize(expected.size());
  EXPECT_EQ(accesses, expected);
  // 0x258 ends as 0xFF whatever it held, recorded as an 8-bit 0xFF.
  EXPECT_EQ(Config(0x40, 0, 0, 0x258, 8), 0xFFu);
  EXPECT_EQ(Script()[7], Write(8, Ecam(0x40, 0, 0, 0x258), 0xFF));
}

TEST_F(IioGlobalTest, SocketsInOrderAndOnlyThoseWhoseValidByteIsOne) {
  const uint8_t valid[4] = {1, 2, 0, 1};
  const uint8_t iio[4] = {0x00, 0x40, 0x80, 0xC0}, uncore[4] = {0x3F, 0x7F, 0xBF, 0xFF};
  for (unsigned s = 0; s < 4; ++s) {
    Socket(s, valid[s], iio[s], uncore[s]);
    RootPort(iio[s], 1, 0);
  }
  Board(kTargetSignature, 1);

  ProgramIioGlobalRegisters();

  // Sockets 1 (valid byte 2) and 2 (0): not one access on their buses.
  for (unsigned s : {1u, 2u}) {
    EXPECT_TRUE(AccessesIn(sim::AccessSpace::kMmio, Ecam(iio[s], 0, 0, 0), Ecam(iio[s] + 1, 0, 0, 0) - 1).empty());
    EXPECT_TRUE(AccessesIn(sim::AccessSpace::kMmio, Ecam(uncore[s], 0, 0, 0), Ecam(uncore[s] + 1, 0, 0, 0) - 1).empty());
  }
  // Socket 0: 3 + 5 + 1 IIO entries, then 23 uncore entries (target processor, option set); all
  // of them before the first entry of socket 3.
  const std::vector<std::string> script = Script();
  ASSERT_EQ(script.size(), 2u * (9 + 23));
  EXPECT_EQ(script[0], Write(32, Ecam(0x00, 6, 7, 0x504), 0xFFFF));
  EXPECT_EQ(script[31], Write(32, Ecam(0x3F, 24, 4, 0x1DC), 0x0));
  EXPECT_EQ(script[32], Write(32, Ecam(0xC0, 6, 7, 0x504), 0xFFFF));
  // Per socket: the IIO bus, the two banks on the uncore bus, step 4a on the IIO bus, 4b to 4g.
  const auto socket_buses = [](unsigned iio_bus, unsigned uncore_bus) {
    std::vector<unsigned> b(9, iio_bus);
    b.insert(b.end(), 16, uncore_bus);
    b.push_back(iio_bus);
    b.insert(b.end(), 6, uncore_bus);
    return b;
  };
  std::vector<unsigned> expected_buses = socket_buses(0x00, 0x3F);
  const std::vector<unsigned> socket3 = socket_buses(0xC0, 0xFF);
  expected_buses.insert(expected_buses.end(), socket3.begin(), socket3.end());
  EXPECT_EQ(ScriptBuses(), expected_buses);
}

// The global registers of the IIO bus are written whether or not their functions answer: on a
// socket where nothing is present every read gives all ones, and each global step is still made
// and recorded (the sweep finds no root port, so no root-port entry lies between them).
TEST_P(FullSocketTest, GlobalRegistersAreWrittenWithoutAPresenceTest) {
  const bool target = GetParam();
  SetSocket(0, 1, 0x40, 0x7F);  // no function on either bus
  Board(target ? kTargetSignature : kOtherSignature);

  ProgramIioGlobalRegisters();

  std::vector<std::string> expected = {
      Write(32, Ecam(0x40, 6, 7, 0x504), 0xFFFFFFFF),
      Write(32, Ecam(0x40, 5, 2, 0x234), 0xFFFFFFEF),
      Write(32, Ecam(0x40, 6, 7, 0x450), 0xFFFFFFFF),
  };
  if (!target) {
    expected.push_back(Write(32, Ecam(0x40, 5, 2, 0x234), 0xFFFFFFF5));
    expected.push_back(Write(32, Ecam(0x40, 5, 2, 0x2B4), 0xFFFFFFF5));
  }
  expected.push_back(Write(8, Ecam(0x40, 6, 7, 0x11C), 0xFF));
  std::vector<std::string> script = Script();
  ASSERT_EQ(script.size(), expected.size() + 16);  // then both uncore banks, also without a test
  script.resize(expected.size());
  EXPECT_EQ(script, expected);
}

struct LinkStatusCase {
  const char* name;
  unsigned bus;
  uint16_t device_id;
  unsigned offset;
};
void PrintTo(const LinkStatusCase& c, std::ostream* os) { *os << c.name; }
class LinkStatusTest : public IioGlobalTest, public ::testing::WithParamInterface<LinkStatusCase> {};

TEST_P(LinkStatusTest, D0F0OffsetFollowsBusAndDeviceId) {
  const LinkStatusCase& c = GetParam();
  Socket(0, 1, uint8_t(c.bus), 0xFF);
  RootPort(c.bus, 0, 0, c.device_id);
  SetConfig(c.bus, 0, 0, c.offset, 16, 0x4043);
  Board(kTargetSignature);

  ProgramIioGlobalRegisters();

  const std::vector<std::string> script = Script();
  ASSERT_GE(script.size(), 5u);
  EXPECT_EQ(script[4], Write(16, Ecam(c.bus, 0, 0, c.offset), 0xC043));
  const unsigned other = c.offset == 0x1B2 ? 0xA2 : 0x1B2;
  for (const std::string& entry : script) EXPECT_EQ(entry.find(Hex(Ecam(c.bus, 0, 0, other))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, LinkStatusTest,
    ::testing::Values(LinkStatusCase{"Bus0Id3C00", 0x00, 0x3C00, 0x1B2}, LinkStatusCase{"Bus0Id0E00", 0x00, 0x0E00, 0x1B2},
                      LinkStatusCase{"Bus0OtherId", 0x00, 0x3C01, 0xA2}, LinkStatusCase{"Bus40Id3C00", 0x40, 0x3C00, 0xA2},
                      LinkStatusCase{"Bus40Id0E00", 0x40, 0x0E00, 0xA2}),
    [](const auto& info) { return std::string(info.param.name); });

// The D1:F0 and D2:F1 of the same IDs on bus 0 are not D0:F0: 0xA2.
TEST_F(IioGlobalTest, OnlyD0F0OfBusZeroHasTheOtherOffset) {
  Socket(0, 1, 0x00, 0xFF);
  RootPort(0, 1, 0, 0x3C00);
  RootPort(0, 2, 1, 0x0E00);
  Board(kTargetSignature);
  ProgramIioGlobalRegisters();
  const std::vector<std::string> script = Script();
  EXPECT_EQ(script[4], Write(16, Ecam(0, 1, 0, 0xA2), 0xC000));
  EXPECT_EQ(script[9], Write(16, Ecam(0, 2, 1, 0xA2), 0xC000));
}

// Companion choice: made at function 0, kept across functions, devices and sockets.
TEST_F(IioGlobalTest, CompanionIsCarriedAcrossAbsentFunctionZeroesAndSockets) {
  Socket(0, 1, 0x00, 0x3F);
  Socket(1, 1, 0x40, 0x7F);
  RootPort(0x00, 0, 0);
  RootPort(0x00, 1, 1);  // D1:F0 absent: keeps device 0's D6:F0
  RootPort(0x00, 2, 0);
  RootPort(0x00, 2, 2);  // D2:F1 absent: D2:F2 uses D6:F3
  RootPort(0x00, 3, 0);  // the last choice of socket 0: D7:F0
  RootPort(0x40, 1, 1);  // socket 1 has no function 0 at all: D7:F0 of its own bus
  Board(kTargetSignature);

  ProgramIioGlobalRegisters();

  std::vector<std::string> companions;
  for (const std::string& entry : Script()) {
    if (entry.find("3F0=") != std::string::npos) companions.push_back(entry);
  }
  const std::vector<std::string> expected = {
      Write(32, Ecam(0x00, 6, 0, 0x3F0), 0x300000), Write(32, Ecam(0x00, 6, 0, 0x3F0), 0x300000),
      Write(32, Ecam(0x00, 6, 3, 0x3F0), 0x300000), Write(32, Ecam(0x00, 6, 3, 0x3F0), 0x300000),
      Write(32, Ecam(0x00, 7, 0, 0x3F0), 0x300000), Write(32, Ecam(0x40, 7, 0, 0x3F0), 0x300000),
  };
  EXPECT_EQ(companions, expected);
}

// Before any function 0 of the call is found present, a present function has no companion: its
// other four writes are made, the companion register is left alone.
TEST_F(IioGlobalTest, NoCompanionBeforeTheFirstFunctionZero) {
  Socket(0, 1, 0x40, 0x7F);
  RootPort(0x40, 1, 1);
  RootPort(0x40, 2, 0);
  RootPort(0x40, 2, 3);
  Board(kTargetSignature);

  ProgramIioGlobalRegisters();

  const std::vector<std::string> expected = {
      Write(32, Ecam(0x40, 6, 7, 0x504), 0xFFFF),    Write(32, Ecam(0x40, 5, 2, 0x234), 0x0),
      Write(32, Ecam(0x40, 6, 7, 0x450), 0x4000000),
      Write(32, Ecam(0x40, 1, 1, 0x14C), 0x100000),  Write(16, Ecam(0x40, 1, 1, 0xA2), 0xC000),
      Write(32, Ecam(0x40, 1, 1, 0x200), 0x1),       Write(8, Ecam(0x40, 1, 1, 0x258), 0xFF),
      Write(32, Ecam(0x40, 2, 0, 0x14C), 0x100000),  Write(16, Ecam(0x40, 2, 0, 0xA2), 0xC000),
      Write(32, Ecam(0x40, 2, 0, 0x200), 0x1),       Write(32, Ecam(0x40, 6, 3, 0x3F0), 0x300000),
      Write(8, Ecam(0x40, 2, 0, 0x258), 0xFF),
      Write(32, Ecam(0x40, 2, 3, 0x14C), 0x100000),  Write(16, Ecam(0x40, 2, 3, 0xA2), 0xC000),
      Write(32, Ecam(0x40, 2, 3, 0x200), 0x1),       Write(32, Ecam(0x40, 6, 3, 0x3F0), 0x300000),
      Write(8, Ecam(0x40, 2, 3, 0x258), 0xFF),
      Write(8, Ecam(0x40, 6, 7, 0x11C), 0x08),
  };
  std::vector<std::string> script = Script();
  ASSERT_EQ(script.size(), expected.size() + 16);
  script.resize(expected.size());
  EXPECT_EQ(script, expected);
  EXPECT_EQ(Config(0x40, 6, 1, 0x3F0, 32), 0x0u);  // device 1's companion: nothing chose it
}

}  // namespace
}  // namespace iio_test
