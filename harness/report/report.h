// What one simulated boot did, collected from the machine after the entry point, the actions and
// the S3 replay: the model both renderers (human and JSON) draw from.
#ifndef HARNESS_REPORT_H_
#define HARNESS_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/report/ioapic_report.h"
#include "harness/report/platform_view.h"
#include "harness/report/resource_report.h"
#include "harness/report/smram_state.h"
#include "harness/report/vtd_report.h"
#include "platform/efi_types.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/gcd.h"
#include "sim/machine.h"
#include "sim/status_codes.h"
#include "sim/trace.h"
#include "sim/variables.h"

namespace harness {

// What a run brings beside the machine: the entry status, the action results, the S3 differences
// and the DSDT as the board installed it (to show the names the driver patched).
struct BootRun {
  std::string board_name;
  EFI_STATUS entry_status = 0;
  std::vector<uint8_t> dsdt_before;
  std::vector<ActionResult> actions;
  std::optional<std::vector<sim::RegisterDifference>> s3;
  std::optional<SmramState> smram;  // as the entry point left it, before the actions
  // The I/O APICs and device 4 as the boot and its actions left them, taken before an S3 replay
  // resets the machine; collected from the machine when absent.
  std::optional<IoApicDevice4Report> ioapic_device4;
  // The VT-d units and DMAR structures likewise, taken before an S3 replay.
  std::optional<VtdReport> vtd;
  // The GCD maps and the host bridge likewise: the replay resets the host bridge's registers.
  std::optional<ResourceReport> resources;
  // Keep the whole ordered trace in the report (boot --trace); the machine's trace should have had
  // a step source set before the boot for its events to carry their step.
  bool trace = false;
  // What the OS and SMM code get, and SMRAM as the actions left it, likewise taken before an S3
  // replay; collected from the machine when absent.
  std::optional<PlatformView> platform;
  std::optional<SmramState> smram_final;
};

// A Name object of the DSDT: one the patch looks for (UBN0..3 in Device UNC0..3, VTD0..3), found
// or not, or another integer Name whose value changed.
struct DsdtNameChange {
  std::string path;         // full path, "\\_SB.UNC0.UBN0"; for a name not found, where it was looked for
  std::string looked_for;   // "UBN0" for a name the patch looks for; "" for another changed Name
  bool found = false;
  bool changed = false;
  unsigned width = 0;  // bits of the constant's encoding; 0: found, but no integer constant
  uint64_t before = 0;
  uint64_t after = 0;
};

struct RegisteredEvent {
  std::string notify;  // function name, or its address
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  std::string group;   // registry-format GUID, "" without a group
  std::string phase;
  bool closed = false;
  uint64_t notifies = 0;
};

struct InstalledProtocol {
  EFI_GUID guid{};
  std::string phase;
  bool on_image_handle = false;
};

struct Report {
  std::string board_name;
  EFI_STATUS entry_status = 0;
  std::vector<sim::StatusCodeReport> status_codes;
  std::vector<InstalledProtocol> protocols;
  std::vector<sim::SetVariableCall> variable_writes;
  std::vector<sim::Variable> variables;  // the store at the end
  std::vector<sim::BootScriptEntry> boot_script;
  std::vector<sim::TraceEvent> accesses;  // hardware reads and writes made, in order (driver phases only)
  // Everything the driver did, in order (driver phases only): services, accesses (failed cycles
  // too) and boot-script records. Only when the run asked for it.
  std::vector<sim::TraceEvent> trace;
  std::vector<sim::GcdChange> gcd;
  std::vector<RegisteredEvent> events;
  std::vector<DsdtNameChange> dsdt_changes;
  std::vector<ActionResult> actions;
  std::optional<std::vector<sim::RegisterDifference>> s3;
  VtdReport vtd;
  std::optional<SmramState> smram;
  IoApicDevice4Report ioapic_device4;
  ResourceReport resources;  // GCD maps and the host bridge after the boot
  PlatformView platform;
  std::optional<SmramState> smram_final;  // after the actions
  // Faults the simulator caught the driver in (pool misuse, TPL misuse, undescribed MSRs).
  std::vector<std::string> findings;
};

// How much of the report to build: all of it, for the renderers; or only what CheckBoot reads
// (entry status, status codes, actions, S3 differences, findings), for a caller that renders
// nothing of the boot, as a sweep does for each combination.
enum class ReportScope { kFull, kChecks };

Report CollectReport(sim::Machine& machine, const BootRun& run, ReportScope scope = ReportScope::kFull);
// The same for a run the caller is done with: its actions and S3 differences are moved, not copied.
Report CollectReport(sim::Machine& machine, BootRun&& run, ReportScope scope = ReportScope::kFull);

// The Name objects the patch looks for, in its order (UBN0..3 inside Device UNC0..3, then VTD0..3),
// each found as the driver's own search finds it, changed or not, or not found; then every other
// integer Name object (ZeroOp, OneOp, Byte/Word/DWord/QWord constants) whose encoded value differs
// between two images of the same DSDT. Paths are full (Scope, Device and the other scope objects,
// root and parent prefixes resolved).
std::vector<DsdtNameChange> DsdtNameChanges(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

}  // namespace harness

#endif  // HARNESS_REPORT_H_
