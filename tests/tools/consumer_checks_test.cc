// `iioinit-sim checks`: the consumer checks the OVMF runner also runs on real firmware. Each
// fault that a consumer would see turns exactly its check to FAIL, and the exit status follows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/commands/cli.h"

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

bool HasLine(const ChecksRun& run, const std::string& line) {
  for (const std::string& l : run.lines) {
    if (l == line) return true;
  }
  return false;
}

// Every check passes on the default board; the facts that do not digest content are the board's
// own numbers: TSEG 8 MB ending 16 MB below the 2 GB that D5:F0 0xD0 (0x7C000001) gives.
TEST(ConsumerChecks, DefaultBoardPassesEveryCheckWithItsFacts) {
  const ChecksRun run = RunChecks("");
  EXPECT_EQ(run.status, kExitBooted);
  EXPECT_EQ(FailedChecks(run), std::vector<std::string>{});
  for (const char* line : {
           "PASS entry point: returned 0x0",
           "PASS IioPlatformDataProtocol: record of 851 bytes equal to the platform HOB's",
           "PASS SetupCpuFeatures: 32 bytes, attributes 0x2, VtdAvailable 1",
           "PASS SMM access interfaces: both located, LockState 0 and 0, OpenState 0 and 0",
           "PASS Setup byte 205: 1977 bytes, attributes 0x7, byte 205 0, no Device4FeatureHob, expected 0",
           "PASS ACPI tables: FADT checksum sound, DSDT signature and checksum sound",
           // UBN2 and UBN3 keep the table's 0xFF: their sockets are absent.
           "PASS ready-to-boot group: UBN0 0xFF, UBN1 0x7F, UBN2 0xFFFF, UBN3 0xFFFF, DSDT checksum sound",
           "PASS SMM access GetCapabilities: 64 bytes, region 0 at 0xA0000 size 0x20000 state 0x12, "
           "region 1 at 0x7E800000 size 0x800000 state 0x12",
           "PASS SMM access Open: status 0x0, region state 0x1, OpenState 1, LockState 0",
           "PASS SMM access Close: status 0x0, region state 0x12, OpenState 0, LockState 0",
           "PASS SMM access Lock: status 0x0, region state 0x4, OpenState 0, LockState 1, framework LockState 0",
           "PASS SMM access Open after Lock: PI 0x800000000000000F, framework 0x800000000000000F, "
           "framework index 2 0x8000000000000002, region state 0x4",
           "PASS Setup-change group, Setup unchanged: no \"CspResetType\"",
           "PASS Setup-change group, per-port option changed: Setup byte 150 changed, \"CspResetType\" 4 bytes, "
           "attributes 0x2, value 128",
       }) {
    EXPECT_TRUE(HasLine(run, line)) << line;
  }
  for (const char* prefix : {"PASS VtdDmarEventGroup: socket 0 unit at 0x",
                             "PASS MemoryInfo: 137 bytes, attributes 0x6, content 0x",
                             "PASS MrcNvramData: 12215 bytes, attributes 0x7, content 0x",
                             "PASS MEMORY DATA: 582 bytes, attributes 0x2, content 0x"}) {
    bool found = false;
    for (const std::string& line : run.lines) found = found || line.rfind(prefix, 0) == 0;
    EXPECT_TRUE(found) << prefix;
  }
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "DONE 18 checks, 0 failed");
}

// The board of the OVMF run: with no SMRAM control register the lock bit reads set, so Open finds
// the hardware locked and Close is refused; Lock and the refusal after it hold as everywhere.
TEST(ConsumerChecks, OvmfBoardFindsTheHardwareLockSet) {
  const ChecksRun run = RunChecks(IIOINIT_SOURCE_DIR "/boards/ovmf-q35.json");
  EXPECT_EQ(run.status, kExitBooted);
  EXPECT_EQ(FailedChecks(run), std::vector<std::string>{});
  EXPECT_TRUE(HasLine(run, "PASS SMM access Open: status 0x8000000000000007, region state 0x4, OpenState 0, LockState 0"));
  EXPECT_TRUE(HasLine(run, "PASS SMM access Close: status 0x800000000000000F, region state 0x4, OpenState 0, LockState 0"));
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
       {"SetupCpuFeatures"}, "DONE 18 checks, 1 failed"},
      // Without the record neither the VT-d set-up nor the SMRAM set-up can locate it, and the
      // latter ends the start-up: no SMM access, no "MEMORY DATA", no ready-to-boot patch, no
      // Setup-change event. No VT-d unit got a base, so the DMAR stays as handed out, as it must.
      {"record not published",
       R"({"base": "default", "faults": [{"service": "InstallProtocolInterface", "argument": "B980C346-4A52-4A3B-9AE3-2871EFE451B5"}]})",
       {"entry point", "IioPlatformDataProtocol", "MEMORY DATA", "SMM access interfaces", "SMM access GetCapabilities",
        "SMM access Open", "SMM access Close", "SMM access Lock", "SMM access Open after Lock",
        "ready-to-boot group", "Setup-change group, per-port option changed"},
       "DONE 18 checks, 11 failed"},
      // A unit the module hands out live (RHSA type 3) at base 0, for a socket the driver does not
      // complete: an OS would refuse the whole table.
      {"live unit at base 0", R"({"base": "default", "dmar_data": {"rhsa": [{"type": 3}]}})", {"VtdDmarEventGroup"},
       "DONE 18 checks, 1 failed"},
      // Without the memory-info HOB neither memory-info variable is written, nor "MEMORY DATA".
      {"no memory-info HOB", R"({"base": "default", "memory_info": null})",
       {"MemoryInfo", "MrcNvramData", "MEMORY DATA"}, "DONE 18 checks, 3 failed"},
      {"no DSDT", R"({"base": "default", "acpi": {"dsdt": "none"}})", {"ACPI tables", "ready-to-boot group"},
       "DONE 18 checks, 2 failed"},
      // Setup byte 205 follows Device4FeatureHob's first byte.
      {"device 4 feature HOB",
       R"({"base": "default", "hobs": [{"guid": "6865C455-8626-40D8-90F4-A69460A4AB5A", "data": "01"}]})", {},
       "DONE 18 checks, 0 failed"},
      // FeatureLevel 6: the driver writes VtdAvailable 0 and sets up no VT-d, so the DMAR group
      // leaves the structures alone; both are what the checks expect.
      {"feature level 6", R"({"base": "default", "platform_record": {"feature_level": 6}})", {},
       "DONE 18 checks, 0 failed"},
      // No socket present: the driver has nothing to compare, and the check has no option to change.
      {"no socket present",
       R"({"base": "default", "platform_record": {"sockets": [{"valid": 0}, {"valid": 0}]}})",
       {"Setup-change group, per-port option changed"}, "DONE 18 checks, 1 failed"},
      // "MemoryInfo" is published before the record is looked for; the rest never happens (with
      // no record there is no VT-d to expect either).
      {"no platform record", R"({"base": "default", "platform_record": null})",
       {"entry point", "IioPlatformDataProtocol", "SetupCpuFeatures", "MEMORY DATA", "SMM access interfaces",
        "SMM access GetCapabilities", "SMM access Open", "SMM access Close", "SMM access Lock",
        "SMM access Open after Lock", "ready-to-boot group", "Setup-change group, per-port option changed"},
       "DONE 18 checks, 12 failed"},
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
