// The driver's named operations, and which of them is innermost on the current call stack: the
// `step` of every trace event, and the step each hardware access counts for in boot_counts.
//
// Naming the stack needs the executable's symbols exported (ENABLE_EXPORTS): iioinit-sim, the tool
// tests and boot_counts are built so.
#ifndef HARNESS_DRIVER_STEPS_H_
#define HARNESS_DRIVER_STEPS_H_

#include <cstddef>
#include <span>
#include <unordered_map>

namespace harness {

struct DriverStep {
  const char* name;  // the function's name as the driver's code spells it
  // A step of the start-up sequence, a notification function or an SMM access member, counted on
  // its own; false for the helpers several steps share, whose work counts for the caller's step.
  bool operation;
};

// Every name, operations first.
std::span<const DriverStep> DriverSteps();

// Finds the innermost driver function of the current stack among the names of DriverSteps().
// Caches what each return address resolves to, so that only the first event from a code location
// pays for the symbol lookup.
class StepResolver {
 public:
  // With `operations_only`, helpers are passed over and their caller's operation is named.
  explicit StepResolver(bool operations_only = false) : operations_only_(operations_only) {}
  // The name (a string of DriverSteps()), or "" when no driver function is on the stack.
  const char* Current();

 private:
  bool operations_only_;
  std::unordered_map<void*, const char*> cache_;
};

}  // namespace harness

#endif  // HARNESS_DRIVER_STEPS_H_
