// `iioinit-sim sweep`: boots every combination of the board values it is given and checks on each
// boot what must hold on every board:
//   start-up  the entry status is EFI_SUCCESS with no start-up error code, or a failure with the
//             start-up error code reported exactly once; the progress code is reported once;
//   s3        after the boot script is replayed on reset hardware, no register differs from the
//             end of boot except the writes the driver leaves unrecorded by design;
//   smram     once an SMM Lock action succeeded, no later Open action succeeds and no socket's
//             SMRAM control register shows the open bit;
//   findings  the simulator caught nothing (pool misuse or a broken guard, TPL misuse, an
//             undescribed MSR).
// A combination is an overlay board over the swept board: {"base": BOARD, KEY: VALUE, ...}, so the
// first failing one is printed as a board file that reproduces it with `iioinit-sim boot`.
#ifndef HARNESS_SWEEP_H_
#define HARNESS_SWEEP_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/report/report.h"

namespace harness {

// One --vary KEY=V1,V2,...: KEY is a member path of the board format ("cpu.signature",
// "platform_record.sockets[1].valid", "setup.bytes.234", "socket_loop_count"), or "fault", whose
// values are injectable service names ("LocateProtocol", "GetVariable:Setup" with an argument,
// "none" for no fault). Each value is JSON where it parses as JSON, else a string.
struct SweepAxis {
  std::string key;
  std::vector<std::string> values;
};

// Parses "KEY=V1,V2,...". False with *error.
bool ParseSweepAxis(const std::string& text, SweepAxis* axis, std::string* error);

struct SweepOptions {
  std::string board;  // path of the swept board; empty: the built-in default board
  std::vector<SweepAxis> axes;
  std::vector<Action> actions;  // after the entry point, before the replay
  unsigned jobs = 1;            // worker processes
  bool progress = false;        // a progress bar on `progress_out`
};

struct SweepCombination {
  size_t index = 0;
  std::vector<std::string> values;  // one per axis; CombinationBoardText() gives its board
  EFI_STATUS entry_status = 0;
  std::vector<std::string> failures;  // "check: what" for every check that failed
  bool board_refused = false;
};

struct SweepResult {
  std::vector<SweepCombination> combinations;  // in combination order
  std::string base;  // what every combination's board names as its "base"
  size_t failed() const;
};

// The largest number of combinations one sweep takes.
constexpr size_t kMaxSweepCombinations = 1000000;

// Runs the sweep. False with *error for a usage error (a bad axis, too many combinations, a board
// that cannot be read).
bool RunSweep(const SweepOptions& options, SweepResult* result, std::ostream& progress_out, std::string* error);

// The checks of one finished boot (exposed for the tests): "check: what" per failure. They read the
// report (ReportScope::kChecks holds all they read) and the machine it was collected from, whose
// trace holds the driver's accesses.
std::vector<std::string> CheckBoot(sim::Machine& machine, const Report& report);

// Writes the driver makes without a boot-script entry, by design: the resume does not restore
// them, so a replay leaves them at their power-on value. Returns the reason, or "" when an S3
// difference (of the machine the replay ran on) is not one of them.
std::string UnrecordedByDesign(sim::Machine& machine, const sim::RegisterDifference& d);

// The overlay board file that reproduces combination `c` of a finished sweep: the base board with
// the combination's values.
std::string CombinationBoardText(const SweepOptions& options, const SweepResult& result, const SweepCombination& c);

// Summary table and the first failing combination as a board file.
std::string RenderSweepHuman(const SweepOptions& options, const SweepResult& result);
std::string RenderSweepJson(const SweepOptions& options, const SweepResult& result);

}  // namespace harness

#endif  // HARNESS_SWEEP_H_
