// iioinit-sim sweep: every combination is booted and checked, a broken combination is caught and
// printed as a board file that reproduces it, and worker processes change nothing in the result.
#include "harness/commands/sweep.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness/board/board_json.h"
#include "harness/boot/actions.h"
#include "harness/boot/boot.h"
#include "harness/boot/s3.h"
#include "harness/commands/cli.h"
#include "harness/machine/build_machine.h"
#include "platform/hardware.h"
#include "sim/acpi_tables.h"
#include "sim/boot_services.h"
#include "sim/mmio.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

using SweepRun = CliRun;

SweepRun Cli(const std::vector<std::string>& args) { return RunIioinitSim(args); }

TEST(Sweep, EveryCombinationOfTheDefaultBoardPasses) {
  const SweepRun run = Cli({"sweep", "--json", "-j", "1", "--vary", "platform_record.sockets[1].valid=0,1,2", "--vary",
                       "cpu.signature=0x306E4,0x306F2", "--vary", "setup.bytes.234=0,1", "--vary", "socket_loop_count=1,2,4"});
  ASSERT_EQ(run.status, kExitBooted) << run.out << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["combinations"], 3 * 2 * 2 * 3);
  EXPECT_EQ(doc["failed"], 0);
}

// The device 4 board with both sockets' I/O APIC functions produced by the PCI bus driver: what
// the driver leaves out of the script by design (device 4 command and windows, the I/O APIC ID,
// the decode bits the PCI I/O attributes set) is no failure.
TEST(Sweep, TheDevice4BoardWithPciIoInstancesPasses) {
  const SweepRun run = Cli({"sweep", std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/device4-features.json", "--json",
                            "-j", "2", "--vary", "setup.bytes.203=0,1", "--vary", "socket_loop_count=1,2", "--signal",
                            "ready-to-boot", "--install-pci-io", "00:05.4", "--install-pci-io", "80:05.4"});
  ASSERT_EQ(run.status, kExitBooted) << run.out << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["combinations"], 4);
  EXPECT_EQ(doc["failed"], 0) << run.out;
}

// A board whose boot script cannot be written: every recorded register comes back at its
// power-on value on resume, which the s3 check must catch.
TEST(Sweep, ABrokenCombinationFailsAndIsPrintedAsABoardThatReproducesIt) {
  const SweepRun run = Cli({"sweep", "-j", "2", "--vary", "fault=none,BootScriptWrite"});
  EXPECT_EQ(run.status, kExitOutputFailed) << run.out << run.err;
  EXPECT_NE(run.out.find("1 passed, 1 failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("First failing combination (2 of 2): fault=BootScriptWrite"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("s3: 00:01.0 +0x0A4"), std::string::npos) << run.out;

  // The printed board boots to the same difference.
  const size_t brace = run.out.find("{\n");
  ASSERT_NE(brace, std::string::npos);
  const std::string board = ScratchDir() + "/failing.json";
  std::ofstream(board) << run.out.substr(brace);
  const json report = BootJson({board, "--s3"});
  bool found = false;  // 00:01.0 +0xA4, the first slot capabilities register, in root-bridge form
  for (const json& d : report["s3"]["differences"]) found = found || d["address"] == "0x100A4";
  EXPECT_TRUE(found) << report["s3"].dump();
}

TEST(Sweep, WorkerProcessesGiveTheSameResultAsOne) {
  std::vector<std::string> args = {"sweep", "--json", "--vary", "fault=none,BootScriptWrite,LocateProtocol,AllocatePool",
                                   "--vary", "platform_record.sockets[0].valid=0,1"};
  std::vector<std::string> one = args, many = args;
  one.insert(one.end(), {"-j", "1"});
  many.insert(many.end(), {"-j", "3"});
  const SweepRun a = Cli(one), b = Cli(many);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(json::parse(a.out), json::parse(b.out));
}

// The axis that changes the hardware (a socket's valid flag) is booted slowest, whatever its
// place on the command line: each combination still carries its own result.
TEST(Sweep, EachCombinationKeepsItsResultWhateverOrderItIsBootedIn) {
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    const SweepRun run = Cli({"sweep", "--json", "-j", jobs, "--vary", "fault=none,BootScriptWrite", "--vary",
                              "platform_record.sockets[1].valid=0,1"});
    ASSERT_EQ(run.status, kExitOutputFailed) << run.out << run.err;
    const json doc = json::parse(run.out);
    EXPECT_EQ(doc["combinations"], 4);
    ASSERT_EQ(doc["failures"].size(), 2u) << run.out;
    for (size_t i = 0; i < 2; ++i) {
      const json& failure = doc["failures"][i];
      EXPECT_EQ(failure["index"], 2 + i);
      EXPECT_EQ(failure["values"], json::array({"BootScriptWrite", i == 0 ? "0" : "1"}));
    }
  }
}

TEST(Sweep, BadAxesAreUsageErrors) {
  for (const char* vary : {"cpu.signature", "=1,2", "cpu.signature=", "cpu.signature=1,,2", "cpu..signature=1",
                           "platform_record.sockets[x].valid=1"}) {
    SCOPED_TRACE(vary);
    const SweepRun run = Cli({"sweep", "--vary", vary});
    EXPECT_EQ(run.status, kExitUsage) << run.out;
    EXPECT_NE(run.err.find("--vary"), std::string::npos) << run.err;
  }
  // A value the board format refuses is a failing combination, named as such.
  const SweepRun run = Cli({"sweep", "-j", "1", "--vary", "cpu.signature=0x306E4,bogus"});
  EXPECT_EQ(run.status, kExitOutputFailed);
  EXPECT_NE(run.out.find("board: combination 2: cpu.signature: expected a number"), std::string::npos) << run.out;
}

// Each combination's board is its own values over the base, whatever the combinations before it
// gave: a refused value refuses just the combinations that have it, and a value whose member
// another axis's member lies in takes that member's value with it.
TEST(Sweep, EachCombinationIsLoadedWithItsOwnValues) {
  const struct {
    const char* name;
    std::vector<std::string> axes;
    std::vector<std::pair<size_t, std::string>> refused;  // index, failure
  } cases[] = {
      {"leaves only",
       {"cpu.signature=0x306E4,bogus", "setup.bytes.234=0,1,300", "platform_record.sockets[1].valid=0,1"},
       {{4, "board: combination 5: setup.bytes.234: 300 is out of range 0..255"},
        {5, "board: combination 6: setup.bytes.234: 300 is out of range 0..255"},
        {6, "board: combination 7: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""},
        {7, "board: combination 8: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""},
        {8, "board: combination 9: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""},
        {9, "board: combination 10: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""},
        {10, "board: combination 11: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""},
        {11, "board: combination 12: cpu.signature: expected a number (\"0x...\" or decimal), got \"bogus\""}}},
      {"a member inside another axis's",
       {R"(setup={"size":100},{})", "setup.bytes.150=1,300"},
       {{0, "board: combination 1: setup.bytes.150: offset 150 is beyond the variable size 100"},
        {1, "board: combination 2: setup.bytes.150: 300 is out of range 0..255"},
        {3, "board: combination 4: setup.bytes.150: 300 is out of range 0..255"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sweep", "--json", "-j", "1"};
    for (const std::string& axis : c.axes) args.insert(args.end(), {"--vary", axis});
    const SweepRun run = Cli(args);
    ASSERT_EQ(run.status, kExitOutputFailed) << run.out << run.err;
    const json doc = json::parse(run.out);
    ASSERT_EQ(doc["failures"].size(), c.refused.size()) << run.out;
    for (size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_EQ(doc["failures"][i]["index"], c.refused[i].first);
      EXPECT_EQ(doc["failures"][i]["failures"], json::array({c.refused[i].second}));
    }
  }
}

TEST(Sweep, SocketLoopCountReachesTheDriver) {
  // Socket 1 is enabled on the default board: with a loop bound of 2 its root ports (IIO bus 0x80)
  // get their slot capabilities, recorded at 80:01.0 +0xA4; with the driver's own bound of 1 not.
  auto slot_entry_of_socket1 = [](const json& report) {
    for (const json& e : report["boot_script"]) {
      if (e["opcode"] == "PCI_CONFIG_WRITE" && e["address"] == "0x800100A4") return true;
    }
    return false;
  };
  const std::string board = ScratchDir() + "/two.json";
  std::ofstream(board) << R"({"base": "default", "socket_loop_count": 2})";
  EXPECT_FALSE(slot_entry_of_socket1(BootJson({})));
  EXPECT_TRUE(slot_entry_of_socket1(BootJson({board})));
}

// A sweep collects only the checks' part of each report: every check must fail on it exactly as on
// the whole report. One boot per check that reads the report or the machine: the S3 comparison,
// the simulator's findings (an undescribed MSR and a pool misuse after the boot), and the VT-d
// window rule over the machine's trace (a driver write of a window the GCD never gave, beside the
// same write made by the firmware and one without the enable bit, which the rule ignores).
TEST(CheckBoot, TheChecksScopeOfTheReportFailsAsTheWholeReport) {
  struct Case {
    const char* name;
    const char* board;
    void (*after)(sim::Machine&);
    std::vector<std::string> failures;  // prefixes, in order
  };
  constexpr uint64_t kSocket0VtdBase = sim::Mmio::kEcamBase + (5u << 15) + 0x180;
  const Case cases[] = {
      // The first recording refused: the host bridge's subsystem IDs come back at power-on.
      {"first recording refused", R"({"base": "default", "faults": [{"service": "BootScriptWrite", "times": 1}]})",
       nullptr, {"s3: 00:00.0 +0x02C boot 0x0E008086 replayed 0x00008086"}},
      {"findings", R"({"base": "default"})",
       [](sim::Machine& machine) {
         AsmReadMsr64(0x3A);
         int on_the_stack = 0;
         machine.boot().FreePool(&on_the_stack);
       },
       {"findings: pool: ", "findings: RDMSR 0x3A"}},
      {"vtd window", R"({"base": "default"})",
       [](sim::Machine& machine) {
         machine.trace().SetPhase(kFirmwarePhase);
         machine.trace().Access(sim::TraceEvent::Kind::kWrite, sim::AccessSpace::kMmio, 32, kSocket0VtdBase, 0x10000001);
         machine.trace().SetPhase("ready-to-boot");
         machine.trace().Access(sim::TraceEvent::Kind::kWrite, sim::AccessSpace::kMmio, 32, kSocket0VtdBase, 0x10000000);
         machine.trace().Access(sim::TraceEvent::Kind::kWrite, sim::AccessSpace::kMmio, 32, kSocket0VtdBase, 0x10002001);
       },
       {"vtd: bus 0x0 D5:F0 0x180 points at 0x10002000, which the GCD did not give the driver (ready-to-boot)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult loaded = LoadBoardText(c.board, "test");
    ASSERT_TRUE(loaded) << loaded.error;
    std::unique_ptr<sim::Machine> machine = BuildMachine(*loaded.board);
    ASSERT_NE(machine, nullptr);
    BootRun run;
    run.dsdt_before = machine->acpi().DsdtBytes();
    run.entry_status = Boot(*machine, loaded.board->socket_loop_count);
    for (const Action& action : WholeBootActions()) run.actions.push_back(RunAction(*machine, action));
    run.s3 = ReplayS3(*machine);
    if (c.after) c.after(*machine);
    const std::vector<std::string> whole = CheckBoot(*machine, CollectReport(*machine, run));
    EXPECT_EQ(CheckBoot(*machine, CollectReport(*machine, std::move(run), ReportScope::kChecks)), whole);
    ASSERT_EQ(whole.size(), c.failures.size()) << ::testing::PrintToString(whole);
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].rfind(c.failures[i], 0), 0u) << whole[i];
  }
}

}  // namespace
}  // namespace harness
