#include "harness/commands/boot_run.h"

#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/boot/driver_steps.h"
#include "harness/boot/s3.h"
#include "harness/commands/sweep.h"
#include "harness/machine/build_machine.h"
#include "harness/report/smram_state.h"
#include "sim/acpi_tables.h"

namespace harness {

bool LoadBoardArgumentOrDefault(const std::string& path, Board* board, std::ostream& err) {
  if (path.empty()) {
    *board = DefaultBoard();
    return true;
  }
  LoadResult loaded = LoadBoard(path);
  if (!loaded) {
    err << loaded.error << "\n";
    return false;
  }
  *board = *loaded.board;
  return true;
}

BootRun RunBoard(sim::Machine& machine, const Board& board, const std::vector<Action>& actions,
                 const BootRunOptions& options) {
  // Naming the step of every event costs a stack walk; only a traced boot pays it.
  StepResolver steps;
  if (options.trace) machine.trace().SetStepSource([&steps] { return steps.Current(); });
  BootRun run;
  run.trace = options.trace;
  run.board_name = board.name;
  run.dsdt_before = machine.acpi().DsdtBytes();
  run.entry_status = Boot(machine, board.socket_loop_count);
  run.smram = CollectSmramState(machine);
  for (const Action& action : actions) run.actions.push_back(RunAction(machine, action));
  run.ioapic_device4 = CollectIoApicDevice4Report(machine);
  run.vtd = CollectVtdReport(machine);
  run.resources = CollectResourceReport(machine);
  run.smram_final = CollectSmramState(machine);
  // What the OS and SMM code get is taken before a replay resets the hardware.
  run.platform = CollectPlatformView(machine);
  if (options.s3) {
    run.s3 = ReplayS3(machine);
    for (sim::RegisterDifference& d : *run.s3) d.reason = UnrecordedByDesign(machine, d);
  }
  machine.trace().SetStepSource(nullptr);
  return run;
}

}  // namespace harness
