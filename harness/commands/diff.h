// `iioinit-sim diff`: what two boots do differently, section by section. Each side is a board and
// a list of actions; both boots go through the one report model, and the comparison reads that
// model in the form scripts read it (the JSON report), so that whatever a report shows is compared
// and nothing a report does not show is.
//
// Sections, each keyed so that an entry is paired with its counterpart on the other side:
//   start-up       the entry status, status codes and protocols, in order
//   writes         register writes, by (space, width, address) and occurrence, with the driver step
//   boot-script    boot-script records, by (opcode, form, width, address) and occurrence
//   variables      the store at the end, by name and GUID: attributes, size and the bytes that differ
//   dsdt-names     the DSDT names the ready-to-boot patch found, by path
//   dmar           the DMAR structures, by kind and position
//   gcd            GCD calls, by (service, space, base) and occurrence
//   events         events registered, by notify function and group
//   smram          the SMRAM state, member by member
//   root-ports     the root-port view, by port, when the report has one
//   other          every other member of the report (host bridge, units, I/O APICs, actions, ...)
// The board's name is not compared.
#ifndef HARNESS_DIFF_H_
#define HARNESS_DIFF_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "harness/board/board.h"
#include "harness/boot/actions.h"

namespace harness {

struct DiffEntry {
  std::string key;             // what the entry is, in the section's own terms
  nlohmann::ordered_json a;    // null when only B has it
  nlohmann::ordered_json b;    // null when only A has it
  std::string step;            // writes: the driver step that made them ("" when unknown)
};

struct DiffSection {
  std::string name;  // "writes", "variables", ...
  std::vector<DiffEntry> entries;
};

struct DiffResult {
  std::string a_board, b_board;
  std::vector<std::string> a_actions, b_actions;
  std::vector<DiffSection> sections;  // every section, in the order above, empty ones included
  bool same() const;
};

// Boots `board`, runs `actions` and returns the JSON report with the ordered trace. False with
// *error when the machine cannot be built.
bool BootReportJson(const Board& board, const std::vector<Action>& actions, nlohmann::ordered_json* report,
                    std::string* error);

DiffResult DiffReports(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

std::string RenderDiffHuman(const DiffResult& result);
std::string RenderDiffJson(const DiffResult& result);

}  // namespace harness

#endif  // HARNESS_DIFF_H_
