// `iioinit-sim checks`: the consumer checks the OVMF runner also runs on real firmware. Each
// fault that a consumer would see turns exactly its check to FAIL, and the exit status follows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/cli.h"

namespace harness {
namespace {

struct ChecksRun {
  int status = 0;
  std::vector<std::string> lines;
};

ChecksRun RunChecks(const std::string& board) {
  std::vector<const char*> argv = {"iioinit-sim", "checks"};
  if (!board.empty()) argv.push_back(board.c_str());
  std::ostringstream out, err;
  ChecksRun run;
  run.status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) run.lines.push_back(line);
  return run;
}

// The check names of a run's FAIL lines, in order.
std::vector<std::string> FailedChecks(const ChecksRun& run) {
  std::vector<std::string> failed;
  for (const std::string& line : run.lines) {
    if (line.rfind("FAIL ", 0) == 0) failed.push_back(line.substr(5, line.find(':') - 5));
  }
  return failed;
}

TEST(ConsumerChecks, DefaultBoardPassesEveryCheckWithItsFacts) {
  const ChecksRun run = RunChecks("");
  EXPECT_EQ(run.status, kExitBooted);
  const std::vector<std::string> expected = {
      "PASS entry point: returned 0x0",
      "PASS IioPlatformDataProtocol: record of 851 bytes equal to the platform HOB's",
      "PASS SetupCpuFeatures: 32 bytes, attributes 0x2, VtdAvailable 1",
      "PASS Setup-change group, Setup unchanged: no \"CspResetType\"",
      "PASS Setup-change group, per-port option changed: Setup byte 150 changed, \"CspResetType\" 4 bytes, "
      "attributes 0x2, value 128",
      "DONE 5 checks, 0 failed",
  };
  EXPECT_EQ(run.lines, expected);
}

TEST(ConsumerChecks, EachFaultFailsTheCheckThatSeesIt) {
  struct Case {
    const char* name;
    std::string board;
    std::vector<std::string> failed;
    std::string done;
  };
  const std::vector<Case> cases = {
      {"SetupCpuFeatures not stored",
       R"({"base": "default", "faults": [{"service": "SetVariable", "argument": "SetupCpuFeatures"}]})",
       {"SetupCpuFeatures"}, "DONE 5 checks, 1 failed"},
      // Without the record the SMRAM set-up cannot locate it and ends the start-up before the
      // Setup-change event is registered.
      {"record not published",
       R"({"base": "default", "faults": [{"service": "InstallProtocolInterface", "argument": "B980C346-4A52-4A3B-9AE3-2871EFE451B5"}]})",
       {"entry point", "IioPlatformDataProtocol", "Setup-change group, per-port option changed"},
       "DONE 5 checks, 3 failed"},
      // FeatureLevel 6: the driver writes VtdAvailable 0, which is what the check expects.
      {"feature level 6", R"({"base": "default", "platform_record": {"feature_level": 6}})", {},
       "DONE 5 checks, 0 failed"},
      // No socket present: the driver has nothing to compare, and the check has no option to change.
      {"no socket present",
       R"({"base": "default", "platform_record": {"sockets": [{"valid": 0}, {"valid": 0}]}})",
       {"Setup-change group, per-port option changed"}, "DONE 5 checks, 1 failed"},
      {"no platform record", R"({"base": "default", "platform_record": null})",
       {"entry point", "IioPlatformDataProtocol", "SetupCpuFeatures", "Setup-change group, per-port option changed"},
       "DONE 5 checks, 4 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChecksRun run = RunChecks(c.board);
    EXPECT_EQ(run.status, c.failed.empty() ? kExitBooted : kExitChecksFailed);
    EXPECT_EQ(FailedChecks(run), c.failed);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.done);
  }
}

TEST(ConsumerChecks, BadBoardIsAUsageError) {
  EXPECT_EQ(RunChecks(R"({"base": "default", "unknown_member": 1})").status, kExitUsage);
}

}  // namespace
}  // namespace harness
