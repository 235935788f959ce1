// Function hiding on a built board: which sockets get FunctionHide units, the board key that turns
// them off, and what a boot leaves when the merged root-port functions vanish before the
// per-socket IIO settings look for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "sim/boot_script.h"
#include "sim/pci_config.h"

namespace harness {
namespace {

std::unique_ptr<sim::Machine> Build(const std::string& json) {
  const LoadResult loaded = LoadBoardText(json, "board.json");
  EXPECT_TRUE(loaded) << loaded.error;
  if (!loaded) return nullptr;
  std::string error;
  auto machine = BuildMachine(*loaded.board, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// Every 32-bit register 3 of the board below holds bit 4 at power-on (function 3 of device 4
// hidden) on uncore buses 0xFF, 0x7F and 0x3F; the default board's sockets 0 and 1 have IIO buses
// 0x00 and 0x80 and uncore buses 0xFF and 0x7F.
std::string HideBitsAtPowerOn(const std::string& more) {
  return R"({"base": "default", "pci": [
      {"bus": "0xFF", "device": 11, "function": 3, "config32": {"0xBC": "0x10"}},
      {"bus": "0x7F", "device": 11, "function": 3, "config32": {"0xBC": "0x10"}},
      {"bus": "0x3F", "device": 11, "function": 3, "config32": {"0xBC": "0x10"}}])" +
         more + "}";
}

TEST(BoardFunctionHideTest, UnitsFollowTheRecordAsTheHobCarriesIt) {
  const struct {
    const char* name;
    std::string more;
    bool socket0, socket1, socket2;  // D4:F3 hidden on IIO bus 0x00, 0x80, 0x40
  } cases[] = {
      {"default sockets", "", true, true, false},
      {"key off", R"(, "function_hide": false)", false, false, false},
      {"socket 1 not valid", R"(, "platform_record": {"sockets": [{}, {"valid": 0}]})", true, false, false},
      {"SocketValid 2 is not present", R"(, "platform_record": {"sockets": [{"valid": 2}]})", false, true, false},
      // Socket 2 made present by raw bytes: SocketValid 579, IioBus 583, UncoreBus 587.
      {"raw record bytes", R"(, "platform_record": {"bytes": {"579": 1, "583": "0x40", "587": "0x3F"}})", true, true,
       true},
      // 586 bytes reach socket 0's UncoreBus (585) but not socket 1's (586).
      {"record short of socket 1's bus bytes", R"(, "platform_record": {"length": 586})", true, false, false},
      {"no record", R"(, "platform_record": null)", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = Build(HideBitsAtPowerOn(c.more));
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->pci().IsHidden({0x00, 4, 3}), c.socket0);
    EXPECT_EQ(machine->pci().IsHidden({0x80, 4, 3}), c.socket1);
    EXPECT_EQ(machine->pci().IsHidden({0x40, 4, 3}), c.socket2);
  }
}

TEST(BoardFunctionHideTest, KeyMustBeABoolean) {
  const LoadResult result = LoadBoardText(R"({"function_hide": 1})", "board.json");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error.find("board.json: function_hide: expected true or false, got the number 1"), std::string::npos)
      << result.error;
}

// The non-target processor takes the companion pass of the per-socket IIO settings. Socket 0's
// device 2 splits x16 into four x4 ports (BifurcationCode 4) and none of D2:F0..F3 has an adapter.
// The root-port set-up hides D2:F1..F3 first; the companion pass then finds only D2:F0 and sets
// bits 26:25 of D6:F3 0x11C to its function number 0. Without hiding, it visits all four.
constexpr uint64_t kD6F3 = 0xE0033000;  // bus 0 D6:F3 in the enhanced configuration window
constexpr const char* kSplitDevice2 = R"({"base": "default", "cpu": {"signature": "0x406F1"}, "pci": [
    {"bus": 0, "device": 2, "function": 0, "config8": {"0x190": 4, "0xAA": 0}},
    {"bus": 0, "device": 2, "function": 1, "config8": {"0xAA": 0}},
    {"bus": 0, "device": 2, "function": 2, "config8": {"0xAA": 0}},
    {"bus": 0, "device": 2, "function": 3, "config8": {"0xAA": 0}}])";

std::vector<uint64_t> RecordedWrites(sim::Machine& machine, uint64_t address) {
  std::vector<uint64_t> values;
  for (const sim::BootScriptEntry& e : machine.boot_script().entries()) {
    if (e.opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && e.address == address) values.push_back(e.value());
  }
  return values;
}

TEST(BoardFunctionHideTest, CompanionPassSkipsTheFunctionsHiddenByBifurcation) {
  const struct {
    const char* name;
    const char* key;
    std::vector<uint64_t> function_numbers;  // bits 26:25 of each recorded D6:F3 0x11C write
  } cases[] = {
      {"hidden", "", {0}},
      {"hiding off", R"(, "function_hide": false)", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = Build(std::string(kSplitDevice2) + c.key + "}");
    ASSERT_NE(machine, nullptr);
    ASSERT_EQ(Boot(*machine), EFI_SUCCESS);

    const std::vector<uint64_t> written = RecordedWrites(*machine, kD6F3 + 0x11C);
    std::vector<uint64_t> functions;
    for (uint64_t v : written) functions.push_back((v >> 25) & 3);
    EXPECT_EQ(functions, c.function_numbers);
    EXPECT_EQ(RecordedWrites(*machine, kD6F3 + 0x4BE).size(), c.function_numbers.size());
    EXPECT_EQ(RecordedWrites(*machine, kD6F3 + 0x12C).size(), c.function_numbers.size());
    // End state: the last function the pass saw is the one left in bits 26:25.
    const uint64_t end = machine->pci().Read({0, 6, 3}, 0x11C, 32);
    EXPECT_EQ((end >> 25) & 3, c.function_numbers.back());
    EXPECT_NE(machine->pci().Read({0, 6, 3}, 0x4BE, 16) & 0x4000, 0u);
    EXPECT_EQ(machine->pci().IsHidden({0, 2, 1}), c.key[0] == '\0');
    EXPECT_FALSE(machine->pci().IsHidden({0, 2, 0}));
  }
}

}  // namespace
}  // namespace harness
