// A machine rebooted for the next board reports that boot byte for byte as a machine built anew
// for it does: nothing of an earlier boot (driver writes, variables, handles, events, pool, trace,
// faults) reaches the next one.
#include "harness/machine/build_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/board/board_json.h"
#include "harness/boot/actions.h"
#include "harness/commands/boot_run.h"
#include "harness/report/render.h"
#include "harness/report/report.h"

namespace harness {
namespace {

// The JSON report with the trace and every access, and the human report, of a whole boot with
// every action and the S3 replay.
std::string WholeBootReport(sim::Machine& machine, const Board& board) {
  BootRunOptions options;
  options.s3 = true;
  const BootRun run = RunBoard(machine, board, WholeBootActions(), options);
  const Report report = CollectReport(machine, run);
  RenderOptions render;
  render.trace = true;
  return RenderJson(report, render) + RenderHuman(report, render);
}

std::string FreshReport(const Board& board) {
  std::string error;
  const std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  EXPECT_TRUE(machine) << error;
  return machine ? WholeBootReport(*machine, board) : "";
}

Board Load(const std::string& text) {
  const LoadResult loaded = LoadBoardText(text, "test.json", IIOINIT_SOURCE_DIR "/boards");
  EXPECT_TRUE(loaded) << loaded.error;
  return loaded ? *loaded.board : Board{};
}

TEST(MachineBuilder, EachBootReportsAsOnANewMachine) {
  const Board base = DefaultBoard();
  // Boards in the order one builder gets them; `rebooted` says whether the machine before is kept.
  const struct {
    const char* name;
    Board board;
    bool rebooted;
  } kBoots[] = {
      {"default", base, false},
      {"default again", base, true},
      // Firmware members only: Setup, a variable, a provider left out, a failing service.
      {"firmware changed",
       Load(R"({"base": "default", "setup": {"bytes": {"121": 1, "138": 2}},
                "variables": [{"name": "CspResetType", "guid": "308DD02C-092B-4123-A2AF-3EF4440A6B4A", "data": "01000000"}],
                "providers": {"status_code": false},
                "faults": [{"service": "GetVariable", "after": 2}]})"),
       true},
      {"default after the faults", base, true},
      // Hardware changed: a register of a function, a VT-d unit less, the socket buses.
      {"a register changed", Load(R"({"base": "default", "pci": [{"bus": 0, "device": 0, "function": 0, "config8": {"0x8": "0x05"}}]})"),
       false},
      {"four sockets", Load(R"({"base": "examples/four-socket.json"})"), false},
      {"four sockets again", Load(R"({"base": "examples/four-socket.json", "setup": {"bytes": {"121": 2}}})"), true},
      {"the record's buses changed", Load(R"({"base": "examples/four-socket.json", "platform_record": {"sockets": [{}, {"valid": 0}]}})"),
       false},
  };
  MachineBuilder builder;
  const sim::Machine* previous = nullptr;
  for (const auto& boot : kBoots) {
    SCOPED_TRACE(boot.name);
    std::string error;
    sim::Machine* machine = builder.Build(boot.board, &error);
    ASSERT_NE(machine, nullptr) << error;
    if (boot.rebooted) {
      EXPECT_EQ(machine, previous) << "the machine is kept for the same hardware";
    }
    const std::string rebooted = WholeBootReport(*machine, boot.board);
    previous = machine;
    EXPECT_EQ(rebooted, FreshReport(boot.board));
  }
}

// A board that cannot be built leaves no machine behind; the next board gets a new one.
TEST(MachineBuilder, ABoardThatCannotBeBuiltDropsTheMachine) {
  const Board base = DefaultBoard();
  MachineBuilder builder;
  ASSERT_NE(builder.Build(base), nullptr);
  Board refused = base;
  refused.acpi.dsdt = "/nonexistent/dsdt.aml";
  std::string error;
  EXPECT_EQ(builder.Build(refused, &error), nullptr);
  EXPECT_NE(error.find("acpi.dsdt"), std::string::npos) << error;
  sim::Machine* machine = builder.Build(base, &error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(WholeBootReport(*machine, base), FreshReport(base));
}

}  // namespace
}  // namespace harness
