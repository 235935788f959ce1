// Whole simulated boots per second, in process on one core: the machine built from the board (the
// first boot) or rebooted to the board's power-on state (every later one), the
// entry point, every action a boot answers (the DMAR, ready-to-boot and Setup-change groups, a PCI
// I/O installation, the SMM access calls) and the S3 replay with its register comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/boot/s3.h"

namespace {

harness::Board LoadNamed(const std::string& name) {
  if (name == "default") return harness::DefaultBoard();
  const harness::LoadResult loaded = harness::LoadBoard(std::string(IIOINIT_SOURCE_DIR) + "/boards/" + name);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    std::abort();
  }
  return *loaded.board;
}

// One whole boot of `board`, on the machine `builder` last gave (rebooted) or a new one; false
// with *error set when the machine cannot be built.
bool BootOnce(harness::MachineBuilder& builder, const harness::Board& board, const std::vector<harness::Action>& actions,
              std::string* error) {
  sim::Machine* machine = builder.Build(board, error);
  if (!machine) return false;
  benchmark::DoNotOptimize(harness::Boot(*machine, board.socket_loop_count));
  for (const harness::Action& action : actions) benchmark::DoNotOptimize(harness::RunAction(*machine, action, harness::ActionDetail::kOutcome));
  benchmark::DoNotOptimize(harness::ReplayS3(*machine));
  return true;
}

void RunBoots(benchmark::State& state, const std::string& board_name) {
  const harness::Board board = LoadNamed(board_name);
  const std::vector<harness::Action> actions = harness::WholeBootActions();
  harness::KeepHeapBetweenMachines();
  harness::MachineBuilder builder;
  for (auto _ : state) {
    std::string error;
    if (!BootOnce(builder, board, actions, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["boots/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BootDefaultBoard(benchmark::State& state) { RunBoots(state, "default"); }
BENCHMARK(BM_BootDefaultBoard)->Unit(benchmark::kMicrosecond);

void BM_BootFourSocketBoard(benchmark::State& state) { RunBoots(state, "examples/four-socket.json"); }
BENCHMARK(BM_BootFourSocketBoard)->Unit(benchmark::kMicrosecond);

}  // namespace

// `boot_bench --boots=N BOARD` runs exactly N boots of BOARD ("default" or a path under boards/)
// without the benchmark library, for instruction counts under callgrind, whose slope between two
// values of N is the cost of one boot (scripts/instructions.sh).
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--boots=", 0) == 0) {
    const long boots = std::strtol(argv[1] + 8, nullptr, 10);
    const harness::Board board = LoadNamed(argv[2]);
    const std::vector<harness::Action> actions = harness::WholeBootActions();
    harness::KeepHeapBetweenMachines();
    harness::MachineBuilder builder;
    for (long i = 0; i < boots; ++i) {
      std::string error;
      if (!BootOnce(builder, board, actions, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
