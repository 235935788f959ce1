// Collects the report from the machine's logs. Everything the firmware did to finish itself before
// the driver was loaded (phase "firmware") is left out.
#include "harness/report/report.h"

#include <algorithm>

#include "harness/machine/build_machine.h"
#include "harness/report/format.h"
#include "harness/report/symbols.h"
#include "platform/pci_io.h"
#include "sim/acpi_tables.h"
#include "sim/cpu.h"
#include "sim/pci_io.h"

namespace harness {
namespace {

constexpr size_t kAcpiHeaderSize = 36;
constexpr uint8_t kAmlNameOp = 0x08;
constexpr uint8_t kAmlZeroOp = 0x00, kAmlOneOp = 0x01;
constexpr uint8_t kAmlBytePrefix = 0x0A, kAmlWordPrefix = 0x0B, kAmlDWordPrefix = 0x0C, kAmlQWordPrefix = 0x0E;
constexpr uint8_t kAmlExtOpPrefix = 0x5B, kAmlDeviceOp = 0x82;

bool IsLeadNameChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(uint8_t c) { return IsLeadNameChar(c) || (c >= '0' && c <= '9'); }

bool NameSegAt(const std::vector<uint8_t>& aml, size_t i) {
  return i + 4 <= aml.size() && IsLeadNameChar(aml[i]) && IsNameChar(aml[i + 1]) && IsNameChar(aml[i + 2]) &&
         IsNameChar(aml[i + 3]);
}

std::string NameSeg(const std::vector<uint8_t>& aml, size_t i) { return std::string(aml.begin() + i, aml.begin() + i + 4); }

// ACPI PkgLength encoding: bits 7:6 of the lead byte count the bytes that follow.
bool DecodePkgLength(const std::vector<uint8_t>& aml, size_t i, uint64_t* length) {
  if (i >= aml.size()) return false;
  const unsigned follow = aml[i] >> 6;
  if (i + follow >= aml.size()) return false;
  if (follow == 0) {
    *length = aml[i] & 0x3F;
    return true;
  }
  uint64_t value = aml[i] & 0x0F;
  for (unsigned k = 0; k < follow; ++k) value |= uint64_t{aml[i + 1 + k]} << (4 + 8 * k);
  *length = value;
  return true;
}

struct DeviceSpan {
  std::string name;
  size_t begin, end;  // the PkgLength's reach
};

}  // namespace

// The table keeps its size when the driver patches it, so the same offsets are compared.
std::vector<DsdtNameChange> DsdtNameChanges(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<DsdtNameChange> changes;
  if (before.size() != after.size() || before.size() <= kAcpiHeaderSize) return changes;
  std::vector<DeviceSpan> devices;
  for (size_t i = kAcpiHeaderSize; i + 2 < before.size(); ++i) {
    if (before[i] != kAmlExtOpPrefix || before[i + 1] != kAmlDeviceOp) continue;
    uint64_t length = 0;
    if (!DecodePkgLength(before, i + 2, &length)) continue;
    const size_t name = i + 3 + (before[i + 2] >> 6);
    if (NameSegAt(before, name)) devices.push_back({NameSeg(before, name), i + 2, i + 2 + static_cast<size_t>(length)});
  }
  for (size_t i = kAcpiHeaderSize; i + 5 < before.size(); ++i) {
    if (before[i] != kAmlNameOp || !NameSegAt(before, i + 1)) continue;
    const size_t value_at = i + 5;
    unsigned width = 0;
    size_t first = value_at + 1;
    switch (before[value_at]) {
      case kAmlZeroOp:
      case kAmlOneOp: width = 1, first = value_at; break;
      case kAmlBytePrefix: width = 8; break;
      case kAmlWordPrefix: width = 16; break;
      case kAmlDWordPrefix: width = 32; break;
      case kAmlQWordPrefix: width = 64; break;
      default: continue;
    }
    const size_t bytes = width == 1 ? 1 : width / 8;
    if (first + bytes > before.size()) continue;
    // The opcode byte itself counts too: ZeroOp becoming OneOp is a change of value.
    if (!std::equal(before.begin() + value_at, before.begin() + first + bytes, after.begin() + value_at)) {
      DsdtNameChange change;
      change.width = width == 1 ? 8 : width;
      for (size_t k = 0; k < bytes; ++k) {
        change.before |= uint64_t{before[first + k]} << (8 * k);
        change.after |= uint64_t{after[first + k]} << (8 * k);
      }
      change.path = NameSeg(before, i + 1);
      const DeviceSpan* inner = nullptr;
      for (const DeviceSpan& d : devices) {
        if (i >= d.begin && i < d.end && (!inner || d.begin > inner->begin)) inner = &d;
      }
      if (inner) change.path = inner->name + "." + change.path;
      changes.push_back(change);
    }
  }
  return changes;
}

namespace {

bool FromFirmware(const std::string& phase) { return IsFirmwarePhase(phase); }

}  // namespace

Report CollectReport(sim::Machine& machine, const BootRun& run) {
  Report report;
  report.board_name = run.board_name;
  report.entry_status = run.entry_status;
  report.actions = run.actions;
  report.s3 = run.s3;
  report.smram = run.smram;

  for (const sim::StatusCodeReport& code : machine.status_codes().reports()) {
    if (!FromFirmware(code.phase)) report.status_codes.push_back(code);
  }

  // Protocols the driver installed: every installation after the firmware's own, except the PCI
  // I/O instances the harness produced for --install-pci-io.
  std::vector<const void*> harness_interfaces;
  for (const auto& device : machine.pci_io().devices()) harness_interfaces.push_back(&device->protocol);
  for (const sim::ProtocolInstallation& install : machine.boot().installations()) {
    if (FromFirmware(install.phase)) continue;
    if (std::find(harness_interfaces.begin(), harness_interfaces.end(), install.interface) != harness_interfaces.end()) {
      continue;
    }
    report.protocols.push_back({install.protocol, install.phase, install.handle == machine.image_handle()});
  }

  for (const sim::SetVariableCall& call : machine.variables().set_log()) {
    if (!FromFirmware(call.phase)) report.variable_writes.push_back(call);
  }
  report.variables = machine.variables().All();
  report.boot_script = machine.boot_script().entries();

  for (const sim::TraceEvent& e : machine.trace().events()) {
    const bool access = e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite;
    if (FromFirmware(e.phase)) continue;
    if (access && !e.has_status) report.accesses.push_back(e);
    if (run.trace) report.trace.push_back(e);
  }
  for (const sim::GcdChange& change : machine.gcd().changes()) {
    if (!FromFirmware(change.phase)) report.gcd.push_back(change);
  }
  for (const sim::EventInfo& e : machine.boot().events()) {
    if (FromFirmware(e.phase)) continue;
    RegisteredEvent event;
    event.notify = FunctionName(reinterpret_cast<const void*>(e.notify));
    event.type = e.type;
    event.tpl = e.tpl;
    event.group = e.has_group ? GuidText(e.group) : "";
    event.phase = e.phase;
    event.closed = e.closed;
    event.notifies = e.notifies;
    report.events.push_back(event);
  }

  report.dsdt_changes = DsdtNameChanges(run.dsdt_before, machine.acpi().DsdtBytes());
  report.vtd = run.vtd ? *run.vtd : CollectVtdReport(machine);
  report.ioapic_device4 = run.ioapic_device4 ? *run.ioapic_device4 : CollectIoApicDevice4Report(machine);
  report.resources = run.resources ? *run.resources : CollectResourceReport(machine);
  report.platform = run.platform ? *run.platform : CollectPlatformView(machine, report.accesses);
  report.smram_final = run.smram_final ? run.smram_final : std::optional<SmramState>(CollectSmramState(machine));
  for (const std::string& finding : report.vtd.findings) report.findings.push_back(finding);

  machine.boot().CheckPoolGuards();
  for (const sim::PoolFault& fault : machine.boot().pool_faults()) {
    report.findings.push_back(std::string("pool: ") + sim::PoolFaultName(fault.kind) + " " +
                              Hex(reinterpret_cast<uintptr_t>(fault.address)) +
                              (fault.block_size ? " (block of " + std::to_string(fault.block_size) + " bytes)" : "") +
                              " in " + fault.phase);
  }
  for (const sim::TplFault& fault : machine.boot().tpl_faults()) {
    report.findings.push_back("TPL: " + fault.service + " to " + std::to_string(fault.requested) + " at " +
                              std::to_string(fault.current) + " in " + fault.phase);
  }
  for (uint32_t msr : machine.cpu().unknown_msr_reads()) {
    report.findings.push_back("RDMSR " + Hex(msr) + ": the board does not describe this MSR (#GP on hardware)");
  }
  return report;
}

}  // namespace harness
