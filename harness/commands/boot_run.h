// One boot as every subcommand runs it: the entry point on a built machine, the actions in order,
// then what the report takes from the hardware before an S3 replay resets it, and the replay when
// asked. boot, review, diff and the sweep's --diff all go through here, so they report the same
// boot the same way.
#ifndef HARNESS_BOOT_RUN_H_
#define HARNESS_BOOT_RUN_H_

#include <ostream>
#include <string>
#include <vector>

#include "harness/board/board.h"
#include "harness/boot/actions.h"
#include "harness/report/report.h"
#include "sim/machine.h"

namespace harness {

struct BootRunOptions {
  bool trace = false;  // name the driver step of every trace event (a stack walk per event)
  bool s3 = false;     // replay the boot script on reset hardware after the actions
};

// The board a subcommand's BOARD argument names: the built-in default board when it is empty,
// else the board file (or JSON text). False, with the loader's message on `err`, when it does not
// load.
bool LoadBoardArgumentOrDefault(const std::string& path, Board* board, std::ostream& err);

BootRun RunBoard(sim::Machine& machine, const Board& board, const std::vector<Action>& actions,
                 const BootRunOptions& options);

}  // namespace harness

#endif  // HARNESS_BOOT_RUN_H_
