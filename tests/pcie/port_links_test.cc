// Port-group link clears: companion registers 0x7A0/0x7A4 on the IIO and uncore buses, cleared
// by the Setup option of each group's function-0 port and the group's BifurcationCode, then
// recorded as 32-bit read-write entries.
#include "pcie/root_ports.h"

#include <map>

#include "tests/pcie/pcie_fixture.h"

namespace pcie_test {
namespace {

// Builds a simulated socket 1 whose registers all start at one known value, runs
// ProgramPortGroupLinks on it, and compares register contents, recorded entries and access order
// with hand-written lists. PortLinksFixture lays out the board and the Setup bytes; the
// table-driven PortLinksTest and the plain fixture tests share it. SetUpBoard has to run before
// the call under test, because it supplies the bus numbers, codes and options. The last test calls
// ClearCompanionRegisters directly.
constexpr unsigned kSocket = 1;
constexpr unsigned kIio = 0x40;
constexpr unsigned kUncore = 0x7E;
// Both 16-bit halves are non-zero and different, so a clear of only the low half can be told from
// a full clear or from none.
constexpr uint32_t kBefore = 0x12345678;

struct Companion {
  unsigned dev, fn;
};
// Entry 0 is filler that lets the group number index the table directly; the loops start at 1 and
// never touch it.
constexpr Companion kCompanion[4] = {{0, 0}, {6, 1}, {6, 3}, {7, 0}};  // by port group

struct Clear {
  unsigned group, bus, reg;
  // The two agree: after equals kBefore & mask. Mask 0 gives 0, and 0xFFFF0000 gives 0x12345678 &
  // 0xFFFF0000 = 0x12340000.
  uint32_t after, mask;
};
struct LinkCase {
  const char* name;
  uint8_t options[3];  // Setup bytes 121 + s, 138 + s, 171 + s
  uint8_t codes[3];    // BifurcationCode of devices 1, 2, 3
  // Order matters, since the list is compared entry by entry with the script: groups ascending,
  // 0x7A0 before 0x7A4, and the IIO bus before the uncore bus for each register.
  std::vector<Clear> clears;
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PortLinksFixture : public PcieTest {
 protected:
  void SetUpBoard(const uint8_t options[3], const uint8_t codes[3]) {
    SetSocket(kSocket, 1, kIio, kUncore);
    for (unsigned d = 1; d <= 3; ++d) SetConfig(kIio, d, 0, 0x190, 8, codes[d - 1]);
    for (unsigned bus : {kIio, kUncore}) {
      for (unsigned g = 1; g <= 3; ++g) {
        for (unsigned reg : {0x7A0u, 0x7A4u}) SetConfig(bus, kCompanion[g].dev, kCompanion[g].fn, reg, 32, kBefore);
      }
    }
    // With kSocket = 1 the three options land in bytes 122, 139 and 172.
    setup_[121 + kSocket] = options[0];
    setup_[138 + kSocket] = options[1];
    setup_[171 + kSocket] = options[2];
    setup_[121] = setup_[138] = setup_[171] = 2;  // socket 0's options must not matter
    // SetupData points into the fixture, so the array is a member: it has to outlive this method
    // for the later call to read it.
    SetupData = setup_;
    SetupDataSize = sizeof setup_;
    Start();
  }
  uint8_t setup_[kSetupVariableSize] = {};
};

class PortLinksTest : public PortLinksFixture, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PortLinksTest, ClearsTheMergedPairsRegisters) {
  const LinkCase& c = GetParam();
  SetUpBoard(c.options, c.codes);

  EXPECT_EQ(ProgramPortGroupLinks(kSocket), EFI_SUCCESS);

  std::map<uint64_t, uint32_t> expected_values;
  std::vector<std::string> expected_script;
  for (const Clear& k : c.clears) {
    const uint64_t address = Ecam(k.bus, kCompanion[k.group].dev, kCompanion[k.group].fn, k.reg);
    // Keyed by address so that the check below can also recognise registers that no clear names.
    expected_values[address] = k.after;
    expected_script.push_back("MEM_RW32 " + Hex(address) + " data=0x0 mask=" + Hex(k.mask));
  }
  EXPECT_EQ(Script(), expected_script);
  // Walks all 12 companion registers, not just the listed ones. A clear on the wrong bus, group or
  // offset therefore shows up as a register that no longer holds kBefore.
  for (unsigned bus : {kIio, kUncore}) {
    for (unsigned g = 1; g <= 3; ++g) {
      for (unsigned reg : {0x7A0u, 0x7A4u}) {
        const uint64_t address = Ecam(bus, kCompanion[g].dev, kCompanion[g].fn, reg);
        const auto it = expected_values.find(address);
        EXPECT_EQ(Config(bus, kCompanion[g].dev, kCompanion[g].fn, reg, 32),
                  it == expected_values.end() ? kBefore : it->second)
            << Hex(address);
      }
    }
  }
}

// Only option 2 enables a group. Group 1 reacts to code 1 alone; groups 2 and 3 clear 0x7A0 for
// code 1, 0x7A4 for code 2 and both for codes 3 and 4. The code is matched as a whole byte: 0x0C
// and 0x83 do nothing although their low three bits are 4 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortLinksTest,
    ::testing::Values(
        LinkCase{"Group1Code1", {2, 0, 0}, {1, 1, 1}, {{1, kIio, 0x7A0, 0, 0}, {1, kUncore, 0x7A0, 0, 0}}},
        LinkCase{"Group1Code2DoesNothing", {2, 0, 0}, {2, 1, 1}, {}},
        LinkCase{"Group1Code3DoesNothing", {2, 0, 0}, {3, 1, 1}, {}},
        LinkCase{"Group1Code4DoesNothing", {2, 0, 0}, {4, 1, 1}, {}},
        LinkCase{"Group2Code1", {0, 2, 0}, {0, 1, 0}, {{2, kIio, 0x7A0, 0, 0}, {2, kUncore, 0x7A0, 0, 0}}},
        LinkCase{"Group2Code2", {0, 2, 0}, {0, 2, 0}, {{2, kIio, 0x7A4, 0, 0}, {2, kUncore, 0x7A4, 0, 0}}},
        LinkCase{"Group2Code3",
                 {0, 2, 0},
                 {0, 3, 0},
                 {{2, kIio, 0x7A0, 0, 0}, {2, kUncore, 0x7A0, 0, 0}, {2, kIio, 0x7A4, 0, 0}, {2, kUncore, 0x7A4, 0, 0}}},
        LinkCase{"Group2Code4",
                 {0, 2, 0},
                 {0, 4, 0},
                 {{2, kIio, 0x7A0, 0, 0}, {2, kUncore, 0x7A0, 0, 0}, {2, kIio, 0x7A4, 0, 0}, {2, kUncore, 0x7A4, 0, 0}}},
        LinkCase{"Group2Code0CDoesNothing", {0, 2, 0}, {0, 0x0C, 0}, {}},
        LinkCase{"Group3Code1", {0, 0, 2}, {0, 0, 1}, {{3, kIio, 0x7A0, 0, 0}, {3, kUncore, 0x7A0, 0, 0}}},
        LinkCase{"Group3Code2KeepsUncoreHighHalf",
                 {0, 0, 2},
                 {0, 0, 2},
                 {{3, kIio, 0x7A4, 0, 0}, {3, kUncore, 0x7A4, 0x12340000, 0xFFFF0000}}},
        LinkCase{"Group3Code3",
                 {0, 0, 2},
                 {0, 0, 3},
                 {{3, kIio, 0x7A0, 0, 0}, {3, kUncore, 0x7A0, 0, 0}, {3, kIio, 0x7A4, 0, 0}, {3, kUncore, 0x7A4, 0, 0}}},
        LinkCase{"Group3Code4",
                 {0, 0, 2},
                 {0, 0, 4},
                 {{3, kIio, 0x7A0, 0, 0}, {3, kUncore, 0x7A0, 0, 0}, {3, kIio, 0x7A4, 0, 0}, {3, kUncore, 0x7A4, 0, 0}}},
        LinkCase{"Group3Code83DoesNothing", {0, 0, 2}, {0, 0, 0x83}, {}},
        LinkCase{"Options1And3DoNothing", {1, 3, 1}, {1, 4, 2}, {}},
        LinkCase{"AllGroups",
                 {2, 2, 2},
                 {1, 2, 1},
                 {{1, kIio, 0x7A0, 0, 0},
                  {1, kUncore, 0x7A0, 0, 0},
                  {2, kIio, 0x7A4, 0, 0},
                  {2, kUncore, 0x7A4, 0, 0},
                  {3, kIio, 0x7A0, 0, 0},
                  {3, kUncore, 0x7A0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every clear in hardware first, then the four entries; the code is read after the option test.
TEST_F(PortLinksFixture, AllClearsBeforeTheirEntries) {
  const uint8_t options[3] = {0, 2, 0};
  // Groups 1 and 3 hold codes that would clear registers if enabled, but their options are 0. The
  // expected list thus has a single code read, from D2:F0.
  const uint8_t codes[3] = {1, 4, 4};
  SetUpBoard(options, codes);

  ProgramPortGroupLinks(kSocket);

  const std::string a0b = Hex(Ecam(kIio, 6, 3, 0x7A0)), a0u = Hex(Ecam(kUncore, 6, 3, 0x7A0));
  const std::string a4b = Hex(Ecam(kIio, 6, 3, 0x7A4)), a4u = Hex(Ecam(kUncore, 6, 3, 0x7A4));
  // Each clear is a read followed by a write, even where the mask keeps no bits.
  const std::vector<std::string> expected = {
      "mmio R8 " + Hex(Ecam(kIio, 2, 0, 0x190)),
      "mmio R32 " + a0b, "mmio W32 " + a0b, "mmio R32 " + a0u, "mmio W32 " + a0u,
      "mmio R32 " + a4b, "mmio W32 " + a4b, "mmio R32 " + a4u, "mmio W32 " + a4u,
      "record", "record", "record", "record",
  };
  EXPECT_EQ(Accesses(), expected);
}

TEST_F(PortLinksFixture, AbsentSocketOrSetupLeavesEveryGroupAlone) {
  // Every group would clear something with these options and codes, so only the socket state or
  // the absent Setup can hold it back.
  const uint8_t options[3] = {2, 2, 2};
  const uint8_t codes[3] = {1, 4, 4};
  SetUpBoard(options, codes);
  // Only the value 1 marks a socket as present; 2 is treated like 0.
  for (uint8_t valid : {0, 2}) {
    SocketValid[kSocket] = valid;
    ProgramPortGroupLinks(kSocket);
  }
  // The socket is made valid again so that the absent Setup alone stops the work. That still
  // counts as success.
  SocketValid[kSocket] = 1;
  SetupData = nullptr;  // "Setup" could not be read at start-up
  SetupDataSize = 0;
  EXPECT_EQ(ProgramPortGroupLinks(kSocket), EFI_SUCCESS);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
}

TEST_F(PcieTest, ClearCompanionRegistersIgnoresAnUnknownPortGroup) {
  Start();
  // Groups 0 and 4 lie just outside the range 1 to 3, while codes 1 and 4 would clear registers
  // for a known group such as 2.
  ClearCompanionRegisters(kIio, kUncore, 0, 1);
  ClearCompanionRegisters(kIio, kUncore, 4, 4);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

}  // namespace
}  // namespace pcie_test
