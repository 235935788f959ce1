// Collects the report from the machine's logs. Everything the firmware did to finish itself before
// the driver was loaded (phase "firmware") is left out.
#include "harness/report/report.h"

#include <algorithm>
#include <utility>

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


// ACPI PkgLength encoding: bits 7:6 of the lead byte count the bytes that follow.
bool DecodePkgLength(const std::vector<uint8_t>& aml, size_t i, uint64_t* length, size_t* bytes = nullptr) {
  if (i >= aml.size()) return false;
  const unsigned follow = aml[i] >> 6;
  if (i + follow >= aml.size()) return false;
  if (bytes) *bytes = 1 + follow;
  if (follow == 0) {
    *length = aml[i] & 0x3F;
    return true;
  }
  uint64_t value = aml[i] & 0x0F;
  for (unsigned k = 0; k < follow; ++k) value |= uint64_t{aml[i + 1 + k]} << (4 + 8 * k);
  *length = value;
  return true;
}

// Name segments run together, four characters each ("_SB_UNC0UBN0"): a path from the root, or the
// segments of one NameString. Most fit a string's own buffer, so a path costs no allocation.
using Segments = std::string;
constexpr size_t kSegmentSize = 4;

// An AML NameString: a root ('\') or parent ('^'...) prefix, then one name segment, a dual
// (0x2E) or multi (0x2F) name path, or the null name.
struct NameString {
  bool root = false;
  unsigned parents = 0;
  Segments segments;
  size_t end = 0;  // first byte after it
};

bool ParseNameString(const std::vector<uint8_t>& aml, size_t i, NameString* out) {
  NameString n;
  if (i < aml.size() && aml[i] == '\\') {
    n.root = true;
    ++i;
  } else {
    while (i < aml.size() && aml[i] == '^') ++n.parents, ++i;
  }
  if (i >= aml.size()) return false;
  size_t count = 1;
  if (aml[i] == 0x00) {
    count = 0, ++i;
  } else if (aml[i] == 0x2E) {
    count = 2, ++i;
  } else if (aml[i] == 0x2F) {
    if (i + 1 >= aml.size()) return false;
    count = aml[i + 1], i += 2;
  }
  for (size_t k = 0; k < count; ++k, i += 4) {
    if (!NameSegAt(aml, i)) return false;
    n.segments.append(aml.begin() + i, aml.begin() + i + kSegmentSize);
  }
  n.end = i;
  *out = std::move(n);
  return true;
}

// The absolute path of a name written inside the scope `scope` (segments from the root).
Segments Resolve(const Segments& scope, const NameString& name) {
  Segments path = name.root ? Segments() : scope;
  for (unsigned k = 0; k < name.parents && !path.empty(); ++k) path.resize(path.size() - kSegmentSize);
  path += name.segments;
  return path;
}

// "\_SB.UNC0.UBN0": segments without their padding underscores, as the ACPI tools print them.
std::string PathText(const Segments& path) {
  std::string text = "\\";
  for (size_t k = 0; k < path.size(); k += kSegmentSize) {
    size_t length = kSegmentSize;
    while (length > 1 && path[k + length - 1] == '_') --length;
    if (k != 0) text += '.';
    text.append(path, k, length);
  }
  return text;
}

// The objects that open a scope: Scope, Device, Processor, PowerResource, ThermalZone, Method.
struct ScopeObject {
  size_t begin, end;  // from the opcode to the end of the package
  Segments path;
};

// A view of the namespace over the AML bytes: one forward pass that recognises the objects that
// open a scope and steps over what cannot hold a declaration (constants, strings, buffers,
// packages, field lists), so that a data byte is not taken for an opcode; each Name object found
// on the way gets its full path.
struct Namespace {
  std::vector<ScopeObject> scopes;
  std::vector<std::pair<size_t, Segments>> names;  // NameOp offset and full path, by rising offset
};

// The end of a constant, string or package-length object at `i`, or 0 when there is none.
size_t SkipData(const std::vector<uint8_t>& aml, size_t i) {
  switch (aml[i]) {
    case kAmlBytePrefix: return i + 2;
    case kAmlWordPrefix: return i + 3;
    case kAmlDWordPrefix: return i + 5;
    case kAmlQWordPrefix: return i + 9;
    case 0x0D: {  // StringPrefix: ASCII up to a NUL
      size_t k = i + 1;
      while (k < aml.size() && aml[k] != 0) ++k;
      return k + 1;
    }
    case 0x11:  // Buffer
    case 0x12:  // Package
    case 0x13: {  // VarPackage
      uint64_t length = 0;
      if (!DecodePkgLength(aml, i + 1, &length) || length == 0) return 0;
      return i + 1 + static_cast<size_t>(length);
    }
    default: return 0;
  }
}

Namespace ReadNamespace(const std::vector<uint8_t>& aml) {
  Namespace ns;
  std::vector<size_t> open;  // indexes into scopes, innermost last
  const Segments root;
  auto current = [&]() -> const Segments& { return open.empty() ? root : ns.scopes[open.back()].path; };
  size_t i = kAcpiHeaderSize;
  while (i < aml.size()) {
    while (!open.empty() && ns.scopes[open.back()].end <= i) open.pop_back();
    const uint8_t b = aml[i];
    NameString name;
    if (b == kAmlNameOp && ParseNameString(aml, i + 1, &name) && !name.segments.empty()) {
      ns.names.emplace_back(i, Resolve(current(), name));
      const size_t value = name.end;
      size_t next = value < aml.size() ? SkipData(aml, value) : 0;
      i = next > value ? next : value;
      continue;
    }
    size_t pkg = 0;
    bool skip_whole = false;
    if (b == 0x10 || b == 0x14) {
      pkg = i + 1;
    } else if (b == kAmlExtOpPrefix && i + 1 < aml.size()) {
      const uint8_t op = aml[i + 1];
      if (op == kAmlDeviceOp || op == 0x83 || op == 0x84 || op == 0x85) pkg = i + 2;
      if (op == 0x81 || op == 0x86 || op == 0x87) pkg = i + 2, skip_whole = true;  // field lists
    }
    if (pkg != 0) {
      uint64_t length = 0;
      size_t pkg_bytes = 0;
      const size_t limit = open.empty() ? aml.size() : ns.scopes[open.back()].end;
      if (DecodePkgLength(aml, pkg, &length, &pkg_bytes) && length >= pkg_bytes && pkg + length <= limit) {
        const size_t end = pkg + static_cast<size_t>(length);
        if (skip_whole) {
          i = end;
          continue;
        }
        // The fixed fields after the name: MethodFlags; ProcID, PblkAddr, PblkLen; SystemLevel,
        // ResourceOrder.
        const size_t fixed = b == 0x14 ? 1 : b == 0x10 ? 0 : aml[i + 1] == 0x83 ? 6 : aml[i + 1] == 0x84 ? 3 : 0;
        if (ParseNameString(aml, pkg + pkg_bytes, &name) && !name.segments.empty() && name.end + fixed <= end) {
          Segments path = Resolve(current(), name);
          ns.scopes.push_back({i, end, std::move(path)});
          open.push_back(ns.scopes.size() - 1);
          i = name.end + fixed;
          continue;
        }
      }
    }
    const size_t next = SkipData(aml, i);
    i = next > i ? next : i + 1;
  }
  return ns;
}

// The full path of the Name object at `op`: as the pass saw it, or from the innermost scope
// around it when the pass stepped over it.
std::string NamePath(const Namespace& ns, size_t op, const NameString& name) {
  const auto it = std::lower_bound(ns.names.begin(), ns.names.end(), op,
                                   [](const std::pair<size_t, Segments>& n, size_t at) { return n.first < at; });
  if (it != ns.names.end() && it->first == op) return PathText(it->second);
  const ScopeObject* inner = nullptr;
  for (const ScopeObject& s : ns.scopes) {
    if (op > s.begin && op < s.end && (!inner || s.begin > inner->begin)) inner = &s;
  }
  return PathText(Resolve(inner ? inner->path : Segments(), name));
}

// The driver's Name search: the first place in [from, from + count) where the four bytes of
// `name` stand with NameOp before them (or before one '\' or '^' before them), resuming four bytes
// on after a rejected candidate. Returns the NameOp's offset, or npos.
size_t FindNameOp(const std::vector<uint8_t>& aml, size_t from, size_t count, const std::string& name) {
  const size_t last = std::min(aml.size(), from + count);
  for (size_t i = from; i < last && i + 4 <= aml.size();) {
    if (std::equal(name.begin(), name.end(), aml.begin() + i)) {
      size_t p = i;
      if (p > 0 && (aml[p - 1] == '\\' || aml[p - 1] == '^')) --p;
      if (p > 0 && aml[p - 1] == kAmlNameOp) return p - 1;
      i += 4;
      continue;
    }
    ++i;
  }
  return std::string::npos;
}

// The driver's Device search: the first "UNCn" segment with the Device opcode and a PkgLength of
// one to four bytes before it; the name search then runs from after the segment over the package
// length.
bool FindDevice(const std::vector<uint8_t>& aml, const std::string& name, size_t* data, uint64_t* length) {
  for (size_t i = kAcpiHeaderSize; i + 4 <= aml.size();) {
    if (!std::equal(name.begin(), name.end(), aml.begin() + i)) {
      ++i;
      continue;
    }
    size_t p = i;
    if (p > 0 && (aml[p - 1] == '\\' || aml[p - 1] == '^')) --p;
    for (size_t d = 2; d <= 5; ++d) {
      if (p < d + 1) break;
      const size_t x = p - d;
      if (aml[x - 1] == kAmlExtOpPrefix && aml[x] == kAmlDeviceOp && DecodePkgLength(aml, x + 1, length)) {
        *data = i + 4;
        return true;
      }
    }
    i += 4;
  }
  return false;
}

// The integer constant of the Name object whose NameOp is at `op`.
bool ReadNameValue(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, size_t op, NameString* name,
                   DsdtNameChange* change) {
  if (!ParseNameString(before, op + 1, name) || name->segments.size() != kSegmentSize) return false;
  const size_t value_at = name->end;
  if (value_at >= before.size()) return false;
  unsigned width = 0;
  size_t first = value_at + 1;
  switch (before[value_at]) {
    case kAmlZeroOp:
    case kAmlOneOp: width = 1, first = value_at; break;
    case kAmlBytePrefix: width = 8; break;
    case kAmlWordPrefix: width = 16; break;
    case kAmlDWordPrefix: width = 32; break;
    case kAmlQWordPrefix: width = 64; break;
    default: return false;
  }
  const size_t bytes = width == 1 ? 1 : width / 8;
  if (first + bytes > before.size()) return false;
  change->width = width == 1 ? 8 : width;
  for (size_t k = 0; k < bytes; ++k) {
    change->before |= uint64_t{before[first + k]} << (8 * k);
    change->after |= uint64_t{after[first + k]} << (8 * k);
  }
  // The opcode byte itself counts too: ZeroOp becoming OneOp is a change of value.
  change->changed = !std::equal(before.begin() + value_at, before.begin() + first + bytes, after.begin() + value_at);
  return true;
}

}  // namespace

// The table keeps its size when the driver patches it, so the same offsets are compared.
std::vector<DsdtNameChange> DsdtNameChanges(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<DsdtNameChange> changes;
  if (before.size() != after.size() || before.size() <= kAcpiHeaderSize) return changes;
  const Namespace ns = ReadNamespace(before);
  std::vector<size_t> listed;
  auto add = [&](size_t op, const std::string& looked_for) {
    DsdtNameChange change;
    NameString name;
    change.looked_for = looked_for;
    change.found = true;
    if (!ReadNameValue(before, after, op, &name, &change)) {
      change.width = 0;  // a Name the patch found whose value is no integer constant it can rewrite
      if (!ParseNameString(before, op + 1, &name)) name.segments = looked_for;
    }
    change.path = NamePath(ns, op, name);
    listed.push_back(op);
    changes.push_back(change);
  };
  // The names the driver patches, found as its own search finds them.
  const size_t table_end = before.size();
  for (char n = '0'; n <= '3'; ++n) {
    const std::string ubn = std::string("UBN") + n;
    size_t data = 0;
    uint64_t length = 0;
    size_t op = std::string::npos;
    if (FindDevice(before, std::string("UNC") + n, &data, &length)) op = FindNameOp(before, data, length, ubn);
    if (op != std::string::npos) {
      add(op, ubn);
    } else {
      DsdtNameChange missing;
      missing.looked_for = ubn;
      missing.path = std::string("in Device UNC") + n;
      changes.push_back(missing);
    }
  }
  for (char n = '0'; n <= '3'; ++n) {
    const std::string vtd = std::string("VTD") + n;
    const size_t op = FindNameOp(before, kAcpiHeaderSize, table_end - kAcpiHeaderSize - 1, vtd);
    if (op != std::string::npos) {
      add(op, vtd);
    } else {
      DsdtNameChange missing;
      missing.looked_for = vtd;
      missing.path = "anywhere in the table";
      changes.push_back(missing);
    }
  }
  // Any other integer Name whose value changed.
  for (size_t i = kAcpiHeaderSize; i + 5 < before.size(); ++i) {
    if (before[i] != kAmlNameOp || std::find(listed.begin(), listed.end(), i) != listed.end()) continue;
    DsdtNameChange change;
    NameString name;
    if (!ReadNameValue(before, after, i, &name, &change) || !change.changed) continue;
    change.found = true;
    change.path = NamePath(ns, i, name);
    changes.push_back(change);
  }
  return changes;
}

namespace {

bool FromFirmware(std::string_view phase) { return IsFirmwarePhase(phase); }

// Faults the simulator caught the driver in, after those of the VT-d report.
void AddFindings(sim::Machine& machine, std::vector<std::string> vtd_findings, Report& report) {
  report.findings = std::move(vtd_findings);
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
}

// `Run` is const BootRun& or BootRun: what the report takes from the run is copied from the one,
// moved from the other.
template <typename Run>
Report Collect(sim::Machine& machine, Run&& run, ReportScope scope) {
  Report report;
  report.board_name = std::forward<Run>(run).board_name;
  report.entry_status = run.entry_status;
  report.actions = std::forward<Run>(run).actions;
  report.s3 = std::forward<Run>(run).s3;

  for (const sim::StatusCodeReport& code : machine.status_codes().reports()) {
    if (!FromFirmware(code.phase)) report.status_codes.push_back(code);
  }
  if (scope == ReportScope::kChecks) {
    AddFindings(machine, run.vtd ? (*std::forward<Run>(run).vtd).findings : CollectVtdFindings(machine), report);
    return report;
  }
  report.smram = std::forward<Run>(run).smram;

  // Protocols the driver installed: every installation after the firmware's own, except the PCI
  // I/O instances the harness produced for --install-pci-io.
  std::vector<const void*> harness_interfaces;
  for (const auto& device : machine.pci_io().devices()) harness_interfaces.push_back(&device->protocol);
  for (const sim::ProtocolInstallation& install : machine.boot().installations()) {
    // An interface that was uninstalled again (a rolled-back InstallMultipleProtocolInterfaces
    // among them) is not installed, whatever the log of calls says.
    if (FromFirmware(install.phase) || install.uninstalled) continue;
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

  // The driver's events found first, so that each list is filled without regrowing.
  std::vector<const sim::TraceEvent*> driver_events;
  driver_events.reserve(machine.trace().events().size());
  size_t accesses = 0;
  for (const sim::TraceEvent& e : machine.trace().events()) {
    const bool access = (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) && !e.has_status;
    if ((!access && !run.trace) || FromFirmware(e.phase)) continue;
    driver_events.push_back(&e);
    accesses += access;
  }
  report.accesses.reserve(accesses);
  if (run.trace) report.trace.reserve(driver_events.size());
  for (const sim::TraceEvent* e : driver_events) {
    if ((e->kind == sim::TraceEvent::Kind::kRead || e->kind == sim::TraceEvent::Kind::kWrite) && !e->has_status) {
      report.accesses.push_back(*e);
    }
    if (run.trace) report.trace.push_back(*e);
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
  report.vtd = run.vtd ? *std::forward<Run>(run).vtd : CollectVtdReport(machine);
  report.ioapic_device4 =
      run.ioapic_device4 ? *std::forward<Run>(run).ioapic_device4 : CollectIoApicDevice4Report(machine);
  report.resources = run.resources ? *std::forward<Run>(run).resources : CollectResourceReport(machine);
  report.platform = run.platform ? *std::forward<Run>(run).platform : CollectPlatformView(machine);
  report.smram_final =
      run.smram_final ? std::forward<Run>(run).smram_final : std::optional<SmramState>(CollectSmramState(machine));
  AddFindings(machine, report.vtd.findings, report);
  return report;
}

}  // namespace

Report CollectReport(sim::Machine& machine, const BootRun& run, ReportScope scope) { return Collect(machine, run, scope); }

Report CollectReport(sim::Machine& machine, BootRun&& run, ReportScope scope) {
  return Collect(machine, std::move(run), scope);
}

}  // namespace harness
