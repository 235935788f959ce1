// The driver's named operations that a recorded call is given to ("step"): the innermost of them
// on the call's stack. The OVMF record and the simulator's record name their frames from different
// symbol tables (the image's link map, the process's dynamic symbols), so both go through this one
// list and this one reading of a symbol name.
#ifndef FIRMWARE_OVMF_RUNNER_STEPS_H_
#define FIRMWARE_OVMF_RUNNER_STEPS_H_

#include <string>

namespace ovmf_steps {

// The plain function name of a symbol: MSVC-mangled ("?Name@@YA..."), Itanium-mangled
// ("_Z4Name...", "_ZN12_GLOBAL__N_14NameE...") or unmangled.
std::string PlainName(const std::string& symbol);

// Whether Name is one of the driver's named operations.
bool IsStep(const std::string& name);

}  // namespace ovmf_steps

#endif  // FIRMWARE_OVMF_RUNNER_STEPS_H_
