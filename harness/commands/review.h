// `iioinit-sim review`: boots a board with the standard triggers (or the actions given) and judges
// the platform from the outside, as the OS and the SMM code will see it: root ports, the DMAR
// table, the patched DSDT evaluated by acpiexec, I/O APIC windows, GCD reservations and SMRAM,
// with a list of problems. Asks its questions of the one report model (harness/report/report.h).
#ifndef HARNESS_REVIEW_H_
#define HARNESS_REVIEW_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/report/report.h"

namespace harness {

struct Problem {
  std::string severity;  // "error" or "warning"
  std::string concerns;  // the thing: "TSEG", "DSDT name VTD1", "root port 00:02.0"
  std::string why;       // one sentence: why it matters and what to change
};

// One integer name the driver patches, or an uncore device's _STA, as the DSDT holds it.
struct DsdtCheck {
  std::string name;                // "UBN1", "VTD1", "UNC1._STA"
  std::string path;                // "\_SB_.UNC1.UBN1" ("" when the DSDT has no such object)
  unsigned width = 0;              // bits of the constant's encoding (names only)
  std::optional<uint64_t> expected;  // what the board says it should be
  std::optional<uint64_t> value;     // what acpiexec evaluated
  unsigned socket = 0;
  bool sta = false;
};

struct Review {
  Report report;
  std::vector<DsdtCheck> dsdt;
  std::string dsdt_error;  // acpiexec could not be run
  std::vector<Problem> problems;
};

// The DSDT names and _STA methods to check, found in the table (no evaluation yet).
std::vector<DsdtCheck> FindDsdtChecks(const Report& report);
// Everything the review judges wrong in the report and the DSDT checks.
// `s3_unaccounted`: the S3 replay differences that are not writes left unrecorded by design.
std::vector<Problem> ReviewProblems(const Report& report, const std::vector<DsdtCheck>& dsdt,
                                    const std::string& dsdt_error,
                                    const std::vector<sim::RegisterDifference>& s3_unaccounted);

// The triggers a review runs without actions named: DMAR, ready-to-boot, PCI I/O for 00:05.4, SMM lock.
std::vector<Action> ReviewActions();

std::string RenderReviewHuman(const Review& review);
std::string RenderReviewJson(const Review& review);

// Exit status: 0 no problem, 1 a problem, 2 usage or board error.
int RunReview(const std::string& board, const std::vector<Action>& actions, bool json, std::ostream& out,
              std::ostream& err);

}  // namespace harness

#endif  // HARNESS_REVIEW_H_
