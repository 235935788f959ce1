// Collects and renders the VT-d units and the DMAR structures: see vtd_report.h.
#include "harness/report/vtd_report.h"

#include <cstdio>
#include <utility>

#include "acpi/vtd.h"
#include "core/platform_data.h"
#include "harness/machine/build_machine.h"
#include "harness/report/format.h"
#include "sim/boot_services.h"
#include "sim/gcd.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// Assembles a 64-bit register from the power-on byte image, lowest byte first: bytes 01 02
// followed by zeros give 0x201. Bytes beyond the end of the image count as zero.
uint64_t PowerOn64(const sim::Mmio::VtdUnit& unit, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8 && offset + i < unit.power_on.size(); ++i) value |= uint64_t{unit.power_on[offset + i]} << (8 * i);
  return value;
}

// "0x1 (was 0x0)" when a field changed, else the value alone.
std::string Field(uint64_t now, uint64_t was, int digits = 0) {
  std::string text = Hex(now, digits);
  if (now != was) text += " (was " + Hex(was, digits) + ")";
  return text;
}

// Each byte becomes two hex digits, separated by spaces, so hex needs room for two characters and
// the terminator.
std::string ScopeBytes(const sim::DmarData::ScopeRecord& r) {
  std::string text;
  for (uint8_t b : r) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(hex);
  }
  return text;
}

// Bytes 3 to 7 of a record: scope type, enumeration ID, start bus, device, function.
std::string ScopeMeaning(const sim::DmarData::ScopeRecord& r) {
  // A scope type outside 1 to 4 gets the plain word "type", and the number printed after it still
  // identifies it.
  const char* type = r[3] == 3 ? "I/O APIC" : r[3] == 4 ? "HPET" : r[3] == 1 ? "endpoint" : r[3] == 2 ? "bridge" : "type";
  char text[64];
  // The function is cut to its low three bits. Bytes 03 08 F0 1F 07 from index 3 on read "I/O APIC
  // (type 3), enumeration ID 8, F0:1F.7".
  std::snprintf(text, sizeof text, "%s (type %u), enumeration ID %u, %02X:%02X.%X", type, r[3], r[4], r[5], r[6], r[7] & 7);
  return text;
}

// Completion is inferred by comparing contents: any difference from what the module handed out
// counts as completed.
bool Completed(const DmarReport& d) { return !(d.initial == d.current); }

// Why the set-up left socket s without a base, from what it was given.
std::string LeftOutReason(unsigned socket) {
  // The reasons are tried in order and the first that fits wins, so the loop bound hides a
  // disabled entry. With SocketLoopCount 1, socket 2 is reported as beyond a loop that "stops at 1
  // socket".
  if (socket >= SocketLoopCount) {
    return "not set up: the socket loop stops at " + std::to_string(SocketLoopCount) +
           (SocketLoopCount == 1 ? " socket" : " sockets");
  }
  // The platform data pointer is tested before the entry is read; when it is null, the general
  // reason below is given.
  if (gVtdPlatformData != nullptr && RecordRead8(gVtdPlatformData, SocketEntryOffset(socket, kSocketEntryEnabled)) == 0) {
    return "not set up: its socket entry is not enabled";
  }
  return "no register base: the GCD gave no window, or the set-up stopped before the base";
}

std::vector<DmarLeftOut> CollectLeftOut() {
  std::vector<DmarLeftOut> left_out;
  if (gVtdDmarEvent == nullptr) return left_out;
  for (unsigned socket = 0; socket < 4; ++socket) {
    // A socket with a base is not left out. Sockets 1 to 3 are also skipped unless their valid
    // byte is exactly 1, while socket 0 is examined whatever its byte, because the whole table
    // depends on it.
    if (VtdBaseAddress[socket] != 0 || (socket != 0 && SocketValid[socket] != 1)) continue;
    std::string reason = LeftOutReason(socket);
    if (socket == 0) reason += "; without socket 0's unit the whole table stays as handed out";
    left_out.push_back({socket, reason});
  }
  return left_out;
}

}  // namespace

// Takes the units first, then the DMAR part only if its data is published. Otherwise dmar stays
// unset and the left-out list and findings stay empty.
VtdReport CollectVtdReport(sim::Machine& machine) {
  VtdReport report;
  sim::Mmio& mmio = machine.mmio();
  for (size_t i = 0; i < mmio.vtd_unit_count(); ++i) {
    const sim::Mmio::VtdUnit& unit = mmio.vtd_unit(i);
    VtdUnitReport r;
    r.bus = unit.bus;
    r.base_register = static_cast<uint32_t>(machine.pci().Read({unit.bus, 5, 0}, 0x180, 32));
    r.window_base = mmio.VtdWindowBase(i);
    // Offsets 0x08 and 0x10 are the capability and extended capability registers. The "before"
    // values come from the power-on image and the others from the unit as it stands, so a renderer
    // can show both.
    r.capability_before = PowerOn64(unit, 0x08);
    r.capability = unit.capability();
    r.extended_capability_before = PowerOn64(unit, 0x10);
    r.extended_capability = unit.extended_capability();
    report.units.push_back(r);
  }
  const sim::DmarData& dmar = machine.dmar_data();
  if (dmar.published()) {
    // Both sets of contents are held by value in the report, so later writes to the DMAR data do
    // not change it.
    report.dmar = DmarReport{dmar.initial(), dmar.current(), dmar.calls()};
    report.left_out = CollectLeftOut();
    report.findings = CollectVtdFindings(machine);
  }
  return report;
}

// Gives one finding for each guard found damaged, naming the structure that was overrun.
// Unpublished data yields an empty list.
std::vector<std::string> CollectVtdFindings(sim::Machine& machine) {
  std::vector<std::string> findings;
  const sim::DmarData& dmar = machine.dmar_data();
  if (!dmar.published()) return findings;
  for (const std::string& name : dmar.damaged_guards()) {
    findings.push_back("DMAR data: a write ran past the end of the " + name);
  }
  return findings;
}

// Replays the recorded memory writes, keeps those that enable a VT-d window through the
// configuration window, and tests each base against the GCD map. An empty result means that no
// such write broke the rule, which includes a boot with no such write.
std::vector<std::string> CheckVtdWindows(sim::Machine& machine) {
  std::vector<std::string> failures;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  bool have_map = false;
  const std::span<const sim::TraceEvent> events = machine.trace().events();
  // The list holds positions in the event array, not events, so each entry is looked up there.
  for (const uint32_t at : machine.trace().memory_writes()) {
    const sim::TraceEvent& e = events[at];
    if (e.width != 32) continue;
    if (e.address < sim::Mmio::kEcamBase || e.address >= sim::Mmio::kEcamBase + sim::Mmio::kEcamSize) continue;
    const uint64_t rel = e.address - sim::Mmio::kEcamBase;
    // The offset into the window holds the bus from bit 20 up, the device in bits 19:15, the
    // function in 14:12 and the register in 11:0. For 0x7F28180 that is bus 0x7F, device 5,
    // function 0, register 0x180. A value with bit 0 clear enables nothing and is skipped.
    if (((rel >> 15) & 0x1F) != 5 || ((rel >> 12) & 7) != 0 || (rel & 0xFFF) != 0x180 || (e.value & 1) == 0) continue;
    // A failed cycle wrote nothing, and the firmware's own writes are not the driver's.
    if (e.has_status || IsFirmwarePhase(e.phase)) continue;
    // The map is fetched at the first matching write and reused for the rest. Ownership is
    // therefore judged by the map at the time of the check, not at the time of the write.
    if (!have_map) map = machine.gcd().memory_map(), have_map = true;
    // Drops the low 13 bits, enable bit included, leaving an 8 KB aligned base: 0xFBFFE001 becomes
    // 0xFBFFE000.
    const uint64_t base = e.value & 0xFFFFE000;
    bool owned = false;
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d : map) {
      // One descriptor must hold the whole window, so two adjoining ones do not add up. The end
      // may touch the descriptor's end: base 0xFBFFE000 fits a descriptor at 0xFBFFC000 of length
      // 0x4000, since both end at 0xFC000000.
      owned = owned || (d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && d.ImageHandle == machine.image_handle() &&
                        base >= d.BaseAddress && base + sim::Mmio::kVtdWindowSize <= d.BaseAddress + d.Length);
    }
    if (!owned) {
      failures.push_back("vtd: bus " + Hex(rel >> 20) + " D5:F0 0x180 points at " + Hex(base) +
                         ", which the GCD did not give the driver (" + std::string(e.phase) + ")");
    }
  }
  return failures;
}

void RenderVtdHuman(std::ostringstream& out, const VtdReport& report) {
  bool any_window = false;
  // The unit section is printed only if at least one base register is nonzero; once it is, all
  // units are listed, including those without a window.
  for (const VtdUnitReport& u : report.units) any_window = any_window || u.base_register != 0;
  if (any_window) {
    out << "\nVT-d remapping units (window where D5:F0 +0x180 points; capability registers now, power-on in brackets)\n";
    for (const VtdUnitReport& u : report.units) {
      char bus[8];
      std::snprintf(bus, sizeof bus, "%02X", u.bus);
      out << "  bus " << bus << "  D5:F0 +0x180 " << Hex(u.base_register, 8) << "  ";
      if (u.window_base != 0) {
        // The upper bound is the last address inside the window, hence the minus 1: base
        // 0xFBFFE000 ends at 0xFBFFFFFF.
        out << "window " << Hex(u.window_base, 8) << ".." << Hex(u.window_base + sim::Mmio::kVtdWindowSize - 1, 8);
      } else {
        out << "no window";
      }
      out << "\n    cap  " << Hex(u.capability, 16) << " [" << Hex(u.capability_before, 16) << "]"
          << "\n    ecap " << Hex(u.extended_capability, 16) << " [" << Hex(u.extended_capability_before, 16) << "]\n";
    }
  }
  if (!report.dmar) return;
  const DmarReport& d = *report.dmar;
  // Shared by both outcomes below, so the left-out sockets are printed whether or not the
  // structures were completed.
  auto left_out = [&]() {
    for (const DmarLeftOut& l : report.left_out) {
      out << "  socket " << l.socket << "'s unit left out: " << l.reason << "\n";
    }
  };
  if (!Completed(d)) {
    out << "\nDMAR structures: as the VT-d module handed them out (not completed)\n";
    left_out();
    return;
  }
  out << "\nDMAR structures (index r belongs to socket 3 - r; changed fields show what the module handed out)\n";
  left_out();
  for (size_t r = 0; r < sim::DmarData::kUnits; ++r) {
    const sim::DmarData::Drhd& h = d.current.drhd[r];
    const sim::DmarData::Drhd& h0 = d.initial.drhd[r];
    out << "  DRHD[" << r << "] socket " << 3 - r << "  type " << Field(h.type, h0.type) << "  length "
        << Field(h.length, h0.length) << "  flags " << Field(h.flags, h0.flags, 2) << "  segment "
        << Field(h.segment, h0.segment) << "  base " << Field(h.base, h0.base) << "\n";
  }
  for (size_t r = 0; r < sim::DmarData::kUnits; ++r) {
    const sim::DmarData::Rhsa& a = d.current.rhsa[r];
    const sim::DmarData::Rhsa& a0 = d.initial.rhsa[r];
    out << "  RHSA[" << r << "] socket " << 3 - r << "  type " << Field(a.type, a0.type) << "  length "
        << Field(a.length, a0.length) << "  base " << Field(a.base, a0.base) << "  proximity domain "
        << Field(a.domain, a0.domain) << "\n";
  }
  out << "  ATSR     type " << Field(d.current.atsr.type, d.initial.atsr.type) << "  length "
      << Field(d.current.atsr.length, d.initial.atsr.length) << "  flags "
      << Field(d.current.atsr.flags, d.initial.atsr.flags, 2) << "\n";
  for (size_t i = 0; i < d.current.scopes.size(); ++i) {
    const sim::DmarData::ScopeRecord& s = d.current.scopes[i];
    // A scope record is compared as a whole: if one byte differs, all of the bytes handed out are
    // shown in brackets.
    out << "  device scope " << i << "  " << ScopeBytes(s) << "  " << ScopeMeaning(s)
        << (s == d.initial.scopes[i] ? "" : " (was " + ScopeBytes(d.initial.scopes[i]) + ")") << "\n";
  }
}

// Both keys are written in every case: "vtd_units" may be an empty array, and "dmar" is null when
// there is no DMAR data.
void AddVtdJson(ojson& doc, const VtdReport& report) {
  ojson units = ojson::array();
  for (const VtdUnitReport& u : report.units) {
    units.push_back({{"bus", Hex(u.bus)},
                     {"base_register", Hex(u.base_register)},
                     {"window_base", Hex(u.window_base)},
                     {"capability", Hex(u.capability)},
                     {"capability_power_on", Hex(u.capability_before)},
                     {"extended_capability", Hex(u.extended_capability)},
                     {"extended_capability_power_on", Hex(u.extended_capability_before)}});
  }
  doc["vtd_units"] = std::move(units);
  if (!report.dmar) {
    doc["dmar"] = nullptr;
    return;
  }
  const DmarReport& d = *report.dmar;
  // One builder serves the current and the handed-out contents, so both objects have the same
  // shape and can be compared key by key.
  auto structures = [](const sim::DmarData::Contents& c) {
    ojson drhd = ojson::array(), rhsa = ojson::array(), scopes = ojson::array();
    for (const sim::DmarData::Drhd& h : c.drhd) {
      drhd.push_back({{"type", h.type}, {"length", h.length}, {"flags", Hex(h.flags)}, {"segment", h.segment},
                      {"base", Hex(h.base)}});
    }
    for (const sim::DmarData::Rhsa& a : c.rhsa) {
      rhsa.push_back({{"type", a.type}, {"length", a.length}, {"base", Hex(a.base)}, {"proximity_domain", a.domain}});
    }
    for (const sim::DmarData::ScopeRecord& s : c.scopes) scopes.push_back(HexString({s.begin(), s.end()}));
    return ojson{{"drhd", drhd},
                 {"rhsa", rhsa},
                 {"atsr", {{"type", c.atsr.type}, {"length", c.atsr.length}, {"flags", Hex(c.atsr.flags)}}},
                 {"device_scopes", scopes}};
  };
  ojson calls = ojson::array();
  // The counters are emitted by position without names, so their order in the array is part of the
  // format.
  for (uint64_t n : d.calls) calls.push_back(n);
  ojson left_out = ojson::array();
  for (const DmarLeftOut& l : report.left_out) left_out.push_back({{"socket", l.socket}, {"reason", l.reason}});
  doc["dmar"] = {{"completed", Completed(d)}, {"structures", structures(d.current)},
                 {"handed_out", structures(d.initial)}, {"left_out", left_out}, {"member_calls", calls}};
}

}  // namespace harness
