// iioinit-sim sweep: every combination is booted and checked, a broken combination is caught and
// printed as a board file that reproduces it, and worker processes change nothing in the result.
#include "harness/commands/sweep.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/board/board_json.h"
#include "harness/commands/cli.h"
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

}  // namespace
}  // namespace harness
