// The `iioinit-sim` command: argument parsing and the boot run, separate from main() so that
// tests can drive it in-process.
//
//   iioinit-sim boot [BOARD.json] [ACTION]... [--json] [--trace] [--s3] [--nvram FILE] [--dsdt-out FILE]
//                    [--dmar-out FILE]
//   iioinit-sim review [BOARD.json] [ACTION]... [--json]   (harness/commands/review.h; exit 1 on a problem)
//   iioinit-sim checks [BOARD.json]   (harness/commands/consumer_checks.h; exit 1 when a check fails)
//   iioinit-sim diff A [B] [ACTION]... [--a-ACTION]... [--b-ACTION]... [--json]
//                                     (harness/commands/diff.h; exit 0 the same, 1 they differ)
//
// Exit status: 0 when the boot ran (whatever the driver returned), 2 for a usage or board error
// (nothing booted), 1 when the boot ran but an output file (--nvram, --dsdt-out, --dmar-out) could not be
// written.
#ifndef HARNESS_CLI_H_
#define HARNESS_CLI_H_

#include <ostream>

namespace harness {

inline constexpr int kExitBooted = 0;
inline constexpr int kExitOutputFailed = 1;
inline constexpr int kExitChecksFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSame = 0;    // diff, as diff(1)
inline constexpr int kExitDiffer = 1;

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace harness

#endif  // HARNESS_CLI_H_
