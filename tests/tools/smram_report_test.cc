// The SMRAM part of the report on the default board: the TSEG programming and both SMM access
// interfaces after the entry point, what an S3 resume restores once SMRAM is locked, and the
// sweep's check that a lock holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "harness/commands/cli.h"
#include "harness/commands/sweep.h"
#include "sim/machine.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

// Default board: 0xD0 reads 0x7C000001 and TSEG is 8 MB, so LowMemoryTop is 0x80000000 and TSEG
// 0x7E800000..0x7EFFFFFF on sockets 0 and 1 (IIO buses 0x00 and 0x80).
TEST(SmramReport, DefaultBoardShowsTheTsegProgrammingAndBothInterfaces) {
  const json doc = BootJson({});
  const json& smram = doc["smram"];
  EXPECT_EQ(smram["installed"], true);
  EXPECT_EQ(smram["low_memory_top"], "0x80000000");
  EXPECT_EQ(smram["tseg_base"], "0x7E800000");
  EXPECT_EQ(smram["tseg_size"], "0x800000");
  EXPECT_EQ(smram["control_register"], "D12:F6 +0x4C");
  ASSERT_EQ(smram["sockets"].size(), 2u);
  for (const json& s : smram["sockets"]) {
    EXPECT_EQ(s["tseg_base_register"], "0x7E800000");
    EXPECT_EQ(s["tseg_limit_register"], "0x7EFFFFFF");
    EXPECT_EQ(s["control"], "0x2");
    EXPECT_EQ(s["control_present"], true);
  }
  EXPECT_EQ(smram["smram_map"][0]["physical_start"], "0xA0000");
  EXPECT_EQ(smram["smram_map"][1]["physical_start"], "0x7E800000");
  for (const json& d : smram["smram_map"]) EXPECT_EQ(d["region_state"], "0x12");
  EXPECT_EQ(smram["smm_access2"], (json{{"open_state", false}, {"lock_state", false}}));
  EXPECT_EQ(smram["framework_smm_access"], (json{{"open_state", false}, {"lock_state", false}}));

  // The TSEG entries: bases of both sockets, then limits (PCI_CONFIG_WRITE at root-bridge addresses).
  std::vector<std::string> tseg;
  for (const json& e : doc["boot_script"]) {
    const uint64_t address = std::stoull(e["address"].get<std::string>(), nullptr, 16);
    if (e["opcode"] == "PCI_CONFIG_WRITE" && (address & 0x00FFFFFF) >= 0x0500A8 && (address & 0x00FFFFFF) <= 0x0500AC) {
      tseg.push_back(e["address"].get<std::string>() + "=" + e["value"].get<std::string>());
    }
  }
  EXPECT_EQ(tseg, (std::vector<std::string>{"0x500A8=0x7E800000", "0x800500A8=0x7E800000", "0x500AC=0x7EFFFFFF",
                                            "0x800500AC=0x7EFFFFFF"}));
  int installed = 0;
  for (const json& p : doc["protocols"]) {
    installed += (p["guid"] == "C2702B74-800C-4131-8746-8FB5B89CE4AC" ||
                  p["guid"] == "3792095A-E309-4C1E-AA01-85F5655A17F1") &&
                 p["on_image_handle"] == true;
  }
  EXPECT_EQ(installed, 2);
}

TEST(SmramReport, HumanReportHasTheSmramSection) {
  std::vector<const char*> argv = {"iioinit-sim", "boot"};
  std::ostringstream out, err;
  ASSERT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitBooted) << err.str();
  const std::string text = out.str();
  const size_t section = text.find("SMRAM and SMM access (after the entry point)");
  ASSERT_NE(section, std::string::npos) << text;
  const std::string rest = text.substr(section);
  EXPECT_NE(rest.find("0x7E800000 size 0x00800000"), std::string::npos) << rest;
  EXPECT_NE(rest.find("EFI_SMM_ACCESS2_PROTOCOL"), std::string::npos);
  EXPECT_NE(rest.find("EFI_SMM_ACCESS_PROTOCOL (framework)"), std::string::npos);
}

// Once locked, the replay restores the lock and TSEG: neither socket's SMRAM control register nor
// any TSEG register differs from the end of boot.
TEST(SmramReport, ResumeAfterLockRestoresSmramControlAndTseg) {
  const json doc = BootJson({"--smm", "close", "--smm", "lock", "--s3"});
  ASSERT_TRUE(doc.contains("s3"));
  for (const json& d : doc["s3"]["differences"]) {
    if (d["space"] != "pci") continue;
    const uint64_t address = std::stoull(d["address"].get<std::string>(), nullptr, 16) & 0x00FFFFFF;
    EXPECT_NE(address, 0x0C064Cu) << d.dump();
    EXPECT_TRUE(address < 0x0500A8 || address > 0x0500AF) << d.dump();
  }
}

// The sweep boots each combination and runs the SMM calls on it; the lock holds on all of them,
// including the board whose SMRAM control register is locked at power-on.
TEST(SmramSweep, LockHoldsOnEveryCombination) {
  for (const std::string& board : {std::string(), std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/smram-locked-d22.json"}) {
    SCOPED_TRACE(board.empty() ? "default board" : board);
    std::vector<std::string> args = {"iioinit-sim", "sweep", "--vary", "platform_record.sockets[1].valid=0,1,2",
                                     "--smm", "open", "--smm", "close", "--smm", "lock", "--smm", "fw-open:1",
                                     "--smm", "open"};
    if (!board.empty()) args.insert(args.begin() + 2, board);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), 0) << out.str() << err.str();
    EXPECT_NE(out.str().find("3 passed, 0 failed"), std::string::npos) << out.str();
  }
}

// A report in which SMRAM opens again after a lock fails the check.
TEST(SmramSweep, OpenAfterLockFailsTheCheck) {
  sim::Machine machine;
  Report report;
  ActionResult lock;
  lock.action = "smm fw-lock:0";
  lock.status = EFI_SUCCESS;
  ActionResult open;
  open.action = "smm open (2)";
  open.status = EFI_SUCCESS;
  open.smram.emplace();
  for (const auto& [at, present, control] : {std::tuple{"FF:0C.6 +0x04C", true, 0x4A}, std::tuple{"7F:0C.6 +0x04C", true, 0x12},
                                             std::tuple{"BF:0C.6 +0x04C", false, 0xFF}}) {
    SmramSocket socket;
    socket.control_at = at;
    socket.control_present = present;
    socket.control = static_cast<uint8_t>(control);
    open.smram->sockets.push_back(socket);
  }
  report.actions = {lock, open};
  EXPECT_EQ(CheckBoot(machine, report),
            (std::vector<std::string>{"smram: smm open (2) succeeded after a lock",
                                      "smram: open bit of FF:0C.6 +0x04C set after a lock (smm open (2))"}));
  // The same calls in the other order are no failure.
  report.actions = {open, lock};
  EXPECT_TRUE(CheckBoot(machine, report).empty());
}

// Each TSEG input that would place SMRAM over memory its registers do not protect: the start-up
// reports its error code and ends, no SMRAM is described or programmed, and both the report and
// `checks` name the refusal.
TEST(SmramReport, EachUnsoundTsegInputIsRefusedAndNamed) {
  struct Case {
    const char* board;
    const char* report;  // the report's refusal
    const char* check;   // the refusal as the check line names it
  };
  const Case cases[] = {
      {R"({"base": "default", "platform_record": {"tseg_size": "0x90000000"}})", "TSEG would wrap or start below 1 MB",
       "TSEG would wrap or start below 1 MB"},
      {R"({"base": "default", "platform_record": {"tseg_size": "0xFFFFFFFF"}})",
       "the TSEG size is not a whole number of megabytes", "TSEG size not whole megabytes"},
      {R"({"base": "default", "pci": [{"bus": "0x00", "device": 5, "function": 0, "config32": {"0xD0": "0xFC000000"}}]})",
       "the top of low memory wraps past 4 GB", "top of low memory past 4 GB"},
      {R"({"base": "default", "pci": [{"bus": "0x00", "device": 5, "function": 0, "config32": {"0xD0": "0xFFFFFFFF"}}]})",
       "socket 0's D5:F0 0xD0 or 0xA8 reads all ones (absent)", "socket 0's D5:F0 reads all ones"},
  };
  const std::string dir = ScratchDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    const std::string path = dir + "/board.json";
    {
      std::ofstream(path) << c.board;
    }
    const json doc = BootJson({path});
    const json& smram = doc["smram"];
    EXPECT_EQ(smram["installed"], false);
    EXPECT_EQ(smram["tseg_refused"], c.report);
    EXPECT_EQ(smram["smram_map"][1]["physical_start"], "0x0");
    bool error_reported = false;
    for (const json& r : doc["status_codes"]) error_reported = error_reported || r["value"] == "0x6800D";
    EXPECT_TRUE(error_reported) << doc["status_codes"].dump();
    for (const json& e : doc["boot_script"]) {
      const uint64_t address = std::stoull(e["address"].get<std::string>(), nullptr, 16);
      EXPECT_FALSE(e["opcode"] == "PCI_CONFIG_WRITE" && (address & 0xFFFF) >= 0x00A8 && (address & 0xFFFF) <= 0x00AC &&
                   (address & 0xFF0000) == 0x050000)
          << e.dump();
    }

    std::vector<const char*> argv = {"iioinit-sim", "checks", path.c_str()};
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), 1);
    EXPECT_NE(out.str().find("FAIL SMM access interfaces: EFI_SMM_ACCESS2_PROTOCOL not located (status "
                             "0x800000000000000E): TSEG refused, " +
                             std::string(c.check) + "\n"),
              std::string::npos)
        << out.str();
  }
}

}  // namespace
}  // namespace harness
