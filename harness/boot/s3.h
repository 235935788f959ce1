// S3 resume as the CLI runs it: the hardware reset to its power-on register values, the recorded
// boot script replayed, and every register compared with its value at the end of boot.
#ifndef HARNESS_S3_H_
#define HARNESS_S3_H_

#include <vector>

#include "sim/boot_script.h"
#include "sim/machine.h"

namespace harness {

inline constexpr const char* kS3Phase = "s3";

// Differences between the end of boot and the replayed registers, in the simulator's order
// (configuration space, plain memory, I/O APICs, VT-d units). The machine is left resumed.
std::vector<sim::RegisterDifference> ReplayS3(sim::Machine& machine);

}  // namespace harness

#endif  // HARNESS_S3_H_
