/*
 * Replays the recorded boot script under its own trace phase.
 */
#include "harness/boot/s3.h"

namespace harness {

std::vector<sim::RegisterDifference> ReplayS3(sim::Machine& machine) {
  machine.trace().SetPhase(kS3Phase);
  return machine.boot_script().ResumeAndCompare();
}

}  // namespace harness
