// The VT-d part of a report: each remapping unit's window as the IIO points at it and its
// capability registers, and the DMAR structures of the platform's VT-d module as the driver left
// them, beside what the module first handed out. Collected and rendered here so that the general
// report and its renderers only call in.
#ifndef HARNESS_VTD_REPORT_H_
#define HARNESS_VTD_REPORT_H_

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/dmar_data.h"
#include "sim/machine.h"
#include "sim/trace.h"

namespace harness {

struct VtdUnitReport {
  uint8_t bus = 0;
  uint32_t base_register = 0;  // D5:F0 offset 0x180 as it stands
  uint64_t window_base = 0;    // 0 while the window is not enabled
  uint64_t capability_before = 0, capability = 0;
  uint64_t extended_capability_before = 0, extended_capability = 0;
};

struct DmarReport {
  sim::DmarData::Contents initial;
  sim::DmarData::Contents current;
  std::array<uint64_t, 6> calls{};
};

// A socket whose remapping unit the DMAR completion leaves out (as handed out): socket 0, or a
// present socket, that the VT-d set-up gave no register base, and why.
struct DmarLeftOut {
  unsigned socket = 0;
  std::string reason;
};

struct VtdReport {
  std::vector<VtdUnitReport> units;
  std::optional<DmarReport> dmar;  // only when the DMAR data interface is installed
  // Only when the VT-d set-up registered the DMAR completion.
  std::vector<DmarLeftOut> left_out;
  std::vector<std::string> findings;
};

VtdReport CollectVtdReport(sim::Machine& machine);
// The findings of CollectVtdReport alone.
std::vector<std::string> CollectVtdFindings(sim::Machine& machine);

// What must hold on every boot: each VT-d window base the driver wrote into a D5:F0 0x180 with the
// enable bit lies, all 8 KB of it, in GCD memory-mapped I/O that the driver's image owns. The
// writes are the driver's completed accesses in the machine's trace (those a report lists); one
// failure text per write that breaks it.
std::vector<std::string> CheckVtdWindows(sim::Machine& machine);
void RenderVtdHuman(std::ostringstream& out, const VtdReport& report);
void AddVtdJson(nlohmann::ordered_json& doc, const VtdReport& report);

}  // namespace harness

#endif  // HARNESS_VTD_REPORT_H_
