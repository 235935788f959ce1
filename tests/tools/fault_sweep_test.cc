// Fault injection over a whole boot: every call at which the simulated firmware can fail (every
// fault point the driver reaches while booting a board and answering every action) is failed in
// turn, once with the service's own error status and once with a warning status. On each run the
// driver must not crash or touch memory it does not own (the sanitizer build runs this too), the
// simulator must catch nothing, and the start-up status must follow the driver's failure rule.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness/actions.h"
#include "harness/board_json.h"
#include "harness/boot.h"
#include "harness/build_machine.h"
#include "harness/format.h"
#include "harness/report.h"
#include "harness/sweep.h"
#include "sim/acpi_tables.h"
#include "sim/faults.h"

namespace harness {
namespace {

constexpr uint64_t kWarnStaleData = 5;  // EFI_WARN_STALE_DATA: a warning, not an error

std::vector<Action> EveryAction() {
  std::vector<Action> actions;
  const std::pair<const char*, const char*> list[] = {
      {"signal", "dmar"},        {"signal", "ready-to-boot"}, {"set-setup", "150=1"},     {"signal", "setup-change"},
      {"install-pci-io", "00:05.4"}, {"install-pci-io", "80:05.4"}, {"smm", "capabilities"}, {"smm", "open"},
      {"smm", "close"},          {"smm", "fw-open:0"},        {"smm", "fw-close:1"},      {"smm", "lock"},
      {"smm", "open"},
  };
  for (const auto& [option, argument] : list) {
    Action action;
    std::string error;
    EXPECT_TRUE(ParseAction(option, argument, &action, &error)) << error;
    actions.push_back(action);
  }
  return actions;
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
  for (const Action& action : EveryAction()) run.actions.push_back(RunAction(*machine, action));
  const Report report = CollectReport(*machine, run);
  outcome.points = machine->faults().log();
  // A failed write or recording legitimately leaves the resume different; the replay is not
  // compared here, only what must hold whatever failed.
  outcome.failures = CheckBoot(*machine, report);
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

}  // namespace
}  // namespace harness
