// Evaluating objects of a DSDT with the ACPI reference interpreter (acpiexec, acpica-tools) in a
// child process: argument vector, no shell, the table in a private temporary directory that is
// removed afterwards, and a time limit.
#ifndef HARNESS_ACPIEXEC_H_
#define HARNESS_ACPIEXEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct AmlEvaluation {
  std::string path;                // "\_SB.UNC0._STA"
  std::optional<uint64_t> integer;  // the integer it returned; none when it failed or is not one
};

// Evaluates each path; false with *error when acpiexec could not be run at all.
bool EvaluateAml(const std::vector<uint8_t>& dsdt, const std::vector<std::string>& paths,
                 std::vector<AmlEvaluation>* results, std::string* error);

}  // namespace harness

#endif  // HARNESS_ACPIEXEC_H_
