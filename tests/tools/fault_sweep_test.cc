// Fault injection over a whole boot: every call at which the simulated firmware can fail (every
// fault point the driver reaches while booting a board and answering every action) is failed in
// turn, once with the service's own error status and once with a warning status. On each run the
// driver must not crash or touch memory it does not own (the sanitizer build runs this too), the
// simulator must catch nothing, and the start-up status must follow the driver's failure rule: a
// fault that reaches the start-up stops it only where one of its stopping steps examines that call
// (the two protocol lookups, the record copy's pool, the SMRAM set-up, the Setup-change event),
// with the status that step returns; a failure anywhere else leaves the start-up status EFI_SUCCESS.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/report/format.h"
#include "harness/report/report.h"
#include "harness/commands/sweep.h"
#include "core/platform_data.h"
#include "platform/boot_script_save.h"
#include "platform/pci_root_bridge_io.h"
#include "sim/machine.h"
#include "sim/acpi_tables.h"
#include "sim/faults.h"
#include "acpi/vtd.h"
#include "core/entry_point.h"
#include "core/firmware_services.h"
#include "memory/memory_info.h"
#include "platform/smm_access.h"
#include "platform/status_code.h"

namespace harness {
namespace {

constexpr uint64_t kWarnStaleData = 5;  // EFI_WARN_STALE_DATA: a warning, not an error

std::vector<Action> EveryAction() {
  std::vector<Action> actions;
  std::string error;
  EXPECT_TRUE(ParseActions({{"signal", "dmar"},
                            {"signal", "ready-to-boot"},
                            {"set-setup", "150=1"},
                            {"signal", "setup-change"},
                            {"install-pci-io", "00:05.4"},
                            {"install-pci-io", "80:05.4"},
                            {"smm", "capabilities"},
                            {"smm", "open"},
                            {"smm", "close"},
                            {"smm", "fw-open:0"},
                            {"smm", "fw-close:1"},
                            {"smm", "lock"},
                            {"smm", "open"}},
                           &actions, &error))
      << error;
  return actions;
}

// What start-up status a fault at one call of the start-up may give. `status` is the injected one
// (0: the service's own error status).
std::string CheckStartupStatus(const sim::FaultPoint& point, uint64_t status, EFI_STATUS entry) {
  if (entry == EFI_SUCCESS) return "";
  const bool warning = status != 0;
  const std::string got = "start-up status " + StatusName(entry) + " for a " + (warning ? "warning" : "error") + " of " +
                          point.service + "(" + point.argument + ")";
  if (point.service == "LocateProtocol") {
    // The lookups a stopping step examines. A warning still hands out the interface, as firmware
    // does, so only an error may stop the start-up.
    const bool stopping = point.argument == sim::GuidToString(kPciRootBridgeIoProtocolGuid) ||
                          point.argument == sim::GuidToString(kS3SaveStateProtocolGuid) ||
                          point.argument == sim::GuidToString(kIioPlatformDataProtocolGuid);
    if (stopping && !warning && EFI_ERROR(entry) != 0) return "";
    return got;
  }
  // The record copy's pool: only an error leaves no buffer.
  if (point.service == "AllocatePool") return !warning && entry == EFI_OUT_OF_RESOURCES ? "" : got;
  // The record's protocol is installed unexamined, but without it the SMRAM set-up finds no record
  // and fails with EFI_NOT_FOUND.
  const bool installs = point.service == "InstallMultipleProtocolInterfaces" || point.service == "InstallProtocolInterface";
  if (installs && entry == EFI_NOT_FOUND) return "";
  if (point.service == "InstallProtocolInterface" && point.argument == sim::GuidToString(kIioPlatformDataProtocolGuid)) {
    return got;
  }
  // The Setup-change event and the SMRAM set-up's installation and register accesses return
  // their status, a warning too.
  if (point.service == "CreateEventEx" || installs || point.service == "PciRead" || point.service == "PciWrite") {
    return (warning ? entry == status : EFI_ERROR(entry) != 0) ? "" : got;
  }
  return got;
}

struct Outcome {
  std::vector<sim::FaultPoint> points;
  std::vector<std::string> failures;
};

// Boots `board` with at most one injected fault and runs every action; the fault points it
// reached and what the checks found.
Outcome RunOnce(const Board& board, const sim::FaultRule* fault) {
  Outcome outcome;
  std::string error;
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    outcome.failures.push_back("board: " + error);
    return outcome;
  }
  if (fault != nullptr) machine->faults().Add(fault->service, "", fault->after, fault->status, 1);
  machine->faults().StartLog();
  BootRun run;
  run.board_name = board.name;
  run.dsdt_before = machine->acpi().DsdtBytes();
  run.entry_status = Boot(*machine, board.socket_loop_count);
  // The fault reached the start-up when its call was made before the entry point returned.
  const size_t entry_points = machine->faults().log().size();
  for (const Action& action : EveryAction()) run.actions.push_back(RunAction(*machine, action));
  const Report report = CollectReport(*machine, run);
  outcome.points = machine->faults().log();
  // A failed write or recording legitimately leaves the resume different; the replay is not
  // compared here, only what must hold whatever failed.
  outcome.failures = CheckBoot(*machine, report);
  if (fault != nullptr) {
    // The point the fault hit: the (after + 1)-th call of its service, when the start-up made it.
    uint64_t k = 0;
    for (size_t i = 0; i < outcome.points.size() && i < entry_points; ++i) {
      const sim::FaultPoint& point = outcome.points[i];
      if (point.service != fault->service || k++ != fault->after) continue;
      const std::string wrong = CheckStartupStatus(point, fault->status, run.entry_status);
      if (!wrong.empty()) outcome.failures.push_back(wrong);
      break;
    }
  }
  return outcome;
}

// RunOnce in a child process, so that a crash at one fault point is reported as such and the
// sweep goes on with the next.
std::vector<std::string> RunIsolated(const Board& board, const sim::FaultRule& fault) {
  int fds[2];
  if (::pipe(fds) != 0) return {"harness: pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    for (const std::string& f : RunOnce(board, &fault).failures) text += f + "\n";
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t put = ::write(fds[1], text.data() + off, text.size() - off);
      if (put <= 0) break;
      off += static_cast<size_t>(put);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> failures;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    failures.push_back(text.substr(start, nl - start));
  }
  if (WIFSIGNALED(status)) failures.push_back("crash: signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failures.push_back("crash: exit " + std::to_string(WEXITSTATUS(status)));
  return failures;
}

// Shards of the sweep run as tests of their own, so that ctest spreads them over the processors.
constexpr size_t kShards = 8;

void SweepBoard(const Board& board, size_t shard, size_t* points_covered) {
  const Outcome clean = RunOnce(board, nullptr);
  ASSERT_TRUE(clean.failures.empty()) << clean.failures.front();
  ASSERT_FALSE(clean.points.empty());
  const bool verbose = std::getenv("IIOINIT_FAULT_SWEEP_VERBOSE") != nullptr;
  std::vector<uint64_t> seen_of_service;
  for (size_t i = shard; i < clean.points.size(); i += kShards) {
    const sim::FaultPoint& point = clean.points[i];
    // The k-th call of this service, whatever its argument.
    uint64_t k = 0;
    for (size_t j = 0; j < i; ++j) k += clean.points[j].service == point.service ? 1 : 0;
    for (const uint64_t status : {uint64_t{0}, kWarnStaleData}) {
      sim::FaultRule rule;
      rule.service = point.service;
      rule.after = k;
      rule.status = status;
      const std::string name = point.service + " call " + std::to_string(k + 1) + " (" + point.argument + ") " +
                               (status == 0 ? "error" : "warning");
      if (verbose) std::fprintf(stderr, "fault point %zu: %s\n", i, name.c_str());
      for (const std::string& failure : RunIsolated(board, rule)) ADD_FAILURE() << name << ": " << failure;
      ++*points_covered;
    }
  }
}

struct SweepShard {
  const char* board;  // "default" or a file under boards/
  size_t shard;
};

class FaultSweep : public testing::TestWithParam<SweepShard> {};

TEST_P(FaultSweep, EveryFaultPointFailedInTurn) {
  const std::string name = GetParam().board;
  const LoadResult board =
      name == "default" ? LoadResult{DefaultBoard(), ""} : LoadBoard(std::string(IIOINIT_SOURCE_DIR) + "/boards/" + name);
  ASSERT_TRUE(board) << board.error;
  size_t covered = 0;
  SweepBoard(*board.board, GetParam().shard, &covered);
  std::printf("%s, shard %zu of %zu: %zu fault-point runs\n", name.c_str(), GetParam().shard + 1, kShards, covered);
  RecordProperty("fault_point_runs", static_cast<int>(covered));
}

std::vector<SweepShard> Shards() {
  std::vector<SweepShard> shards;
  for (const char* board : {"default", "examples/four-socket.json"}) {
    for (size_t shard = 0; shard < kShards; ++shard) shards.push_back({board, shard});
  }
  return shards;
}

INSTANTIATE_TEST_SUITE_P(Boards, FaultSweep, testing::ValuesIn(Shards()), [](const testing::TestParamInfo<SweepShard>& info) {
  std::string name = std::string(info.param.board) == "default" ? "DefaultBoard" : "FourSocketBoard";
  return name + "Shard" + std::to_string(info.param.shard);
});

// The start-up's failure table, and the steps whose failures it does not examine, as targeted
// cases: each fault hits one particular call (the n-th of its service whose trace line names
// `match`), and the row states the start-up status and which later steps still ran: the
// SMBIOS memory data of the step after the SMRAM set-up, and the Setup-change registration at the
// end.
struct StartupCase {
  const char* name;
  const char* service;
  std::string match;  // text of the call's trace line ("" for the first call of the service)
  int nth;            // which of the matching calls; -1: the last one
  uint64_t status;    // 0: the service's own error
  EFI_STATUS expected;
  bool memory_data;   // "MEMORY DATA" written
  bool setup_change;  // the Setup-change event registered
  bool memory_info;   // "MemoryInfo" written (before the platform HOB is looked for)
};

std::string GuidText(const EFI_GUID& guid) { return sim::GuidToString(guid); }

class StartupFailureTable : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailureTable, StatusAndStepsSkipped) {
  const StartupCase& c = GetParam();
  Board board = DefaultBoard();
  if (std::string(c.service) == "none") board.platform_record.reset();
  // The fault's `after`: the calls of the service before the wanted one, in a clean start-up.
  uint64_t after = 0;
  if (std::string(c.service) != "none") {
    std::unique_ptr<sim::Machine> clean = BuildMachine(board);
    ASSERT_NE(clean, nullptr);
    ASSERT_EQ(Boot(*clean), EFI_SUCCESS);
    uint64_t calls = 0;
    int matches = 0;
    bool found = false;
    for (const sim::TraceEvent& e : clean->trace().events()) {
      if (e.kind != sim::TraceEvent::Kind::kService || e.service != c.service || e.phase != kEntryPhase) continue;
      if (e.Detail().find(c.match) != std::string::npos && (c.nth < 0 || matches++ == c.nth)) {
        after = calls;
        found = true;
        if (c.nth >= 0) break;
      }
      ++calls;
    }
    ASSERT_TRUE(found) << c.service << " naming " << c.match;
    board.faults.push_back({c.service, "", after, c.status, 1});
  }
  std::unique_ptr<sim::Machine> machine = BuildMachine(board);
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(Boot(*machine), c.expected);

  size_t errors = 0;
  bool setup_change = false;
  for (const sim::TraceEvent& e : machine->trace().events()) {
    if (e.kind == sim::TraceEvent::Kind::kStatusCode && e.value == kIioInitErrorCode) ++errors;
    if (e.kind == sim::TraceEvent::Kind::kService && e.service == "CreateEventEx" && e.status == EFI_SUCCESS &&
        e.Detail().find(GuidText(kSetupChangeEventGroupGuid)) != std::string::npos) {
      setup_change = true;
    }
  }
  EXPECT_EQ(errors, c.expected == EFI_SUCCESS ? 0u : 1u) << "start-up error code reports";
  EXPECT_EQ(machine->variables().Find(u"MEMORY DATA", kSmbiosMemoryDataGuid) != nullptr, c.memory_data);
  EXPECT_EQ(setup_change, c.setup_change);
  EXPECT_EQ(machine->variables().Find(u"MemoryInfo", kMemoryInfoHobGuid) != nullptr, c.memory_info);
  EXPECT_TRUE(machine->boot().pool_faults().empty());
  EXPECT_EQ(machine->boot().CheckPoolGuards(), 0u);
}

std::vector<StartupCase> StartupCases() {
  const std::string root_bridge = GuidText(kPciRootBridgeIoProtocolGuid);
  const std::string s3 = GuidText(kS3SaveStateProtocolGuid);
  const std::string record = GuidText(kIioPlatformDataProtocolGuid);
  return {
      // Stopping steps. A lookup that answers a warning has handed out the interface, as firmware
      // does, so the start-up goes on.
      {"RootBridgeLookupFails", "LocateProtocol", root_bridge, 0, 0, EFI_NOT_FOUND, false, false, false},
      {"RootBridgeLookupWarning", "LocateProtocol", root_bridge, 0, kWarnStaleData, EFI_SUCCESS, true, true, true},
      {"S3SaveStateLookupWarning", "LocateProtocol", s3, 0, kWarnStaleData, EFI_SUCCESS, true, true, true},
      {"NoPlatformHobAfterTheMemoryInfo", "none", "", 0, 0, EFI_NOT_FOUND, false, false, true},
      // The SMRAM set-up's own lookups, the last of each in the start-up.
      {"SmramRootBridgeLookupFails", "LocateProtocol", root_bridge, -1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, false, true},
      {"SmramRecordLookupWarning", "LocateProtocol", record, -1, kWarnStaleData, EFI_SUCCESS, true, true, true},
      {"SmramInstallWarning", "InstallMultipleProtocolInterfaces", GuidText(kSmmAccess2ProtocolGuid), 0, kWarnStaleData,
       kWarnStaleData, false, false, true},
      // The record's installation is not examined, but the SMRAM set-up then finds no record.
      {"RecordInstallFails", "InstallMultipleProtocolInterfaces", record, 0, 0, EFI_NOT_FOUND, false, false, true},
      // Failures the start-up does not examine.
      {"SetupCpuFeaturesReadFails", "GetVariable", "SetupCpuFeatures", 0, 0, EFI_SUCCESS, true, true, true},
      {"SetupCpuFeaturesWriteFails", "SetVariable", "SetupCpuFeatures", 0, 0, EFI_SUCCESS, true, true, true},
      {"DmarGroupEventFails", "CreateEventEx", GuidText(kVtdDmarEventGroupGuid), 0, 0, EFI_SUCCESS, true, true, true},
      {"ReadyToBootEventFails", "CreateEventEx", GuidText(kEventGroupReadyToBootGuid), 0, 0, EFI_SUCCESS, true, true,
       true},
      {"ReadyToBootEventWarning", "CreateEventEx", GuidText(kEventGroupReadyToBootGuid), 0, kWarnStaleData, EFI_SUCCESS,
       true, true, true},
      {"PciIoNotificationFails", "RegisterProtocolNotify", "", 0, 0, EFI_SUCCESS, true, true, true},
      {"MemoryInfoWriteFails", "SetVariable", "MemoryInfo", 0, 0, EFI_SUCCESS, true, true, false},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, StartupFailureTable, testing::ValuesIn(StartupCases()),
                         [](const testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harness
