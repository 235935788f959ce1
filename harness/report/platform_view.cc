/*
 * Gathers what a boot left behind into one view of sockets, root ports, the DMAR table and stray
 * configuration writes, and turns parts of it into JSON. CollectPlatformView fills the socket list
 * first, since the root-port pass takes bus numbers and validity from it. If DMAR data was
 * published, AssembleDmar builds a complete table from it, with its length and checksum. The trace
 * is then searched for writes to functions that are not there. The JSON functions at the end work
 * only from the finished views and do not touch the machine.
 */
#include "harness/report/platform_view.h"

#include <algorithm>
#include <cstring>

#include "acpi/vtd.h"
#include "core/platform_data.h"
#include "harness/machine/build_machine.h"
#include "harness/report/format.h"
#include "pcie/root_ports.h"
#include "sim/acpi_tables.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// Root-port registers (PCI Express capability at 0x90).
constexpr uint16_t kPcieCapabilities = 0x92, kLinkStatus = 0xA2, kSlotStatus = 0xAA;
// Bit 8 of the PCI Express capabilities register: the port is wired to a slot.
constexpr uint16_t kSlotImplementedBit = 0x0100;
// Bit 6 of the slot status register. It lies in the low byte, so an 8-bit read is enough.
constexpr uint8_t kPresenceDetectBit = 0x40;

// Functions a bifurcation code merges into a wider port of the same device (the driver's merge
// table): true when `function` of `device` is one of them.
bool MergedAway(uint8_t device, uint8_t code, uint8_t function) {
  // Device 1 has a single merge, function 1 into function 0. Devices 2 and 3 follow the table
  // below, where code 3 leaves functions 0 and 2, and code 4 leaves function 0 alone.
  if (device == 1) return code == 1 && function == 1;
  if (device != 2 && device != 3) return false;
  switch (code) {
    case 1: return function == 1;
    case 2: return function == 3;
    case 3: return function == 1 || function == 3;
    case 4: return function >= 1;
    default: return false;
  }
}

// Stores value in little-endian order over bytes that already exist. There is no bounds check, so
// at + bytes must not exceed the table size; Append grows the table first for that reason.
void Put(std::vector<uint8_t>& t, size_t at, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) t[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Append(std::vector<uint8_t>& t, uint64_t value, unsigned bytes) {
  t.resize(t.size() + bytes);
  Put(t, t.size() - bytes, value, bytes);
}

// The function a configuration write reached, if it was one.
std::optional<sim::PciFunction> WriteTarget(const sim::TraceEvent& e) {
  if (e.space == sim::AccessSpace::kPci) {
    // In this address form the bus is in bits 31:24, the device in 20:16 and the function in 10:8.
    return sim::PciFunction{static_cast<uint8_t>(e.address >> 24), static_cast<uint8_t>((e.address >> 16) & 0x1F),
                            static_cast<uint8_t>((e.address >> 8) & 0x7)};
  }
  if (e.address >= sim::Mmio::kEcamBase && e.address < sim::Mmio::kEcamBase + sim::Mmio::kEcamSize) {
    // ECAM gives each function 4 KB, so the bus starts at bit 20, the device at bit 15 and the
    // function at bit 12. Offset 0x142C040 is bus 0x14, device 5, function 4.
    const uint64_t at = e.address - sim::Mmio::kEcamBase;
    return sim::PciFunction{static_cast<uint8_t>(at >> 20), static_cast<uint8_t>((at >> 15) & 0x1F),
                            static_cast<uint8_t>((at >> 12) & 0x7)};
  }
  return std::nullopt;
}

}  // namespace

// Returns both the table bytes and their decoded fields, built side by side so that the two agree.
// Structures are appended after the 48-byte head; length and checksum come last because they
// depend on everything before them.
DmarTableView AssembleDmar(const std::vector<uint8_t>& header, const sim::DmarData::Contents& c) {
  DmarTableView d;
  std::vector<uint8_t>& t = d.bytes;
  t.assign(48, 0);
  // A header shorter than 48 bytes is ignored as a whole and the head starts from zeros. The 48
  // bytes are the 36-byte ACPI header, the address width, the flags and 10 reserved bytes.
  if (header.size() >= 48) std::memcpy(t.data(), header.data(), 48);
  std::memcpy(t.data(), "DMAR", 4);
  // Revision and identification are filled in only where the first byte is still zero, so values
  // already supplied are kept.
  if (t[8] == 0) t[8] = 1;
  // The module leaves the identification to whoever installs the table.
  if (t[10] == 0) std::memcpy(t.data() + 10, "IIOSIM", 6);
  if (t[16] == 0) std::memcpy(t.data() + 16, "IIOINIT ", 8);
  if (t[28] == 0) std::memcpy(t.data() + 28, "ISIM", 4);
  d.host_address_width = t[36];
  d.flags = t[37];

  // The module lists the units the completion made live, as the consumer checks count them: a unit
  // whose RHSA got its type, or the unit that includes every PCI device. A socket the completion
  // left out (absent, beyond the loop count, or without a window) keeps the structures as handed
  // out and is not listed.
  auto live = [&](unsigned socket) {
    // Converts the socket number back to the array index, the reverse of the mapping used by the
    // loops.
    const size_t r = sim::DmarData::kUnits - 1 - socket;
    return c.rhsa[r].type == 3 || (c.drhd[r].flags & 0x01) != 0;
  };
  // Index r of the arrays belongs to socket 3 - r: array order puts socket 0's unit last, where a
  // unit that includes every PCI device must stand.
  for (size_t r = 0; r < sim::DmarData::kUnits; ++r) {
    const unsigned socket = static_cast<unsigned>(sim::DmarData::kUnits - 1 - r);
    if (!live(socket)) continue;
    const sim::DmarData::Drhd& h = c.drhd[r];
    DmarTableView::Unit unit{socket, h.flags, h.segment, h.base, {}};
    if (h.flags & 0x01) {
      // The default device scopes: the module's records, [3] type, [4] enumeration ID, [5] start
      // bus, [6] device, [7] function.
      for (const sim::DmarData::ScopeRecord& s : c.scopes) {
        // A record of type 0 is an unused entry and adds no scope.
        if (s[3] == 0) continue;
        unit.scopes.push_back({s[3], s[4], s[5], s[6], s[7]});
      }
    }
    Append(t, 0, 2);  // DRHD
    // A unit is 16 bytes plus 8 for each scope, so two scopes make 32. The scopes must be
    // collected before this line, as the length precedes them.
    Append(t, 16 + 8 * unit.scopes.size(), 2);
    Append(t, unit.flags, 1);
    Append(t, 0, 1);
    Append(t, unit.segment, 2);
    Append(t, unit.base, 8);
    for (const DmarTableView::Scope& s : unit.scopes) {
      Append(t, s.type, 1);
      // The scope length covers 6 fixed bytes and one device and function pair, so a path with
      // more hops would need a larger value.
      Append(t, 8, 1);
      Append(t, 0, 2);
      Append(t, s.enumeration_id, 1);
      Append(t, s.bus, 1);
      Append(t, s.device, 1);
      Append(t, s.function, 1);
    }
    d.units.push_back(unit);
  }
  // Structures in the order the remapping reporting format gives them: units, ATSR, RHSA.
  if (c.atsr.type == 2) {
    d.atsr = true;
    d.atsr_flags = c.atsr.flags;
    d.atsr_segment = c.atsr.segment;
    Append(t, 2, 2);
    // The length is that of the fixed part alone, as no device scopes follow.
    Append(t, 8, 2);
    Append(t, c.atsr.flags, 1);
    Append(t, 0, 1);
    Append(t, c.atsr.segment, 2);
  }
  for (size_t r = 0; r < sim::DmarData::kUnits; ++r) {
    const unsigned socket = static_cast<unsigned>(sim::DmarData::kUnits - 1 - r);
    // A unit that is listed only because it includes every PCI device has no affinity type set, so
    // it gets no RHSA entry.
    if (!live(socket) || c.rhsa[r].type != 3) continue;
    Append(t, 3, 2);
    // 2 + 2 + 4 reserved + 8 base + 4 domain = 20 bytes.
    Append(t, 20, 2);
    Append(t, 0, 4);
    Append(t, c.rhsa[r].base, 8);
    Append(t, c.rhsa[r].domain, 4);
    d.rhsa.push_back({c.rhsa[r].base, c.rhsa[r].domain});
  }
  Put(t, 4, t.size(), 4);
  // The checksum byte must be zero while the sum is taken, and the length must already be in
  // place. The byte then brings the total to 0 modulo 256: a sum of 0x34 gives 0xCC, and a sum of
  // 0 wraps back to 0.
  t[9] = 0;
  uint8_t sum = 0;
  for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
  t[9] = static_cast<uint8_t>(0x100 - sum);
  return d;
}

PlatformView CollectPlatformView(sim::Machine& machine) {
  PlatformView v;
  for (unsigned s = 0; s < kMaxSockets; ++s) {
    // These arrays are globals, not part of the machine passed in, so the view shows them as they
    // stand at the time of the call.
    v.sockets.push_back({s, SocketValid[s] == 1, IioBus[s], UncoreBus[s], VtdBaseAddress[s]});
  }
  const sim::PciConfig& pci = machine.pci();
  for (const SocketView& socket : v.sockets) {
    for (unsigned port = 0; port < kPortCount; ++port) {
      RootPortView r;
      r.socket = socket.socket;
      r.port = port;
      r.bus = socket.iio_bus;
      r.device = PortIndex[port].Device;
      r.function = PortIndex[port].Function;
      r.slot = RootPortSlotTable[socket.socket][port];
      // Ports of an absent socket are still listed, but no configuration space is read for them;
      // their presence, width and bifurcation keep the defaults.
      if (!socket.valid) {
        r.hidden = true;
        r.reason = "absent socket";
        v.root_ports.push_back(r);
        continue;
      }
      const sim::PciFunction fn{r.bus, r.device, r.function};
      r.present = pci.IsPresent(fn);
      // The code is held by function 0 and applies to the whole device, so it is read there for
      // every port of that device. Device 0 has none and leaves the field empty.
      if (r.device >= 1) r.bifurcation = static_cast<uint8_t>(pci.Read({r.bus, r.device, 0}, kBifurcationCodeOffset, 8));
      if (r.present) {
        // Bits 9:4 of link status hold the negotiated width: 0x3083 gives 8.
        r.link_width = static_cast<unsigned>((pci.Read(fn, kLinkStatus, 16) >> 4) & 0x3F);
        r.slot_implemented = (pci.Read(fn, kPcieCapabilities, 16) & kSlotImplementedBit) != 0;
        r.card_present = (pci.Read(fn, kSlotStatus, 8) & kPresenceDetectBit) != 0;
      }
      // With code 4 the whole device is one wide port at function 0, which gets 75 W where other
      // slots get 25 W. Port 0 and ports with slot number 0 or 0xFF keep the default power value.
      const bool single_wide = r.device >= 2 && r.function == 0 && r.bifurcation && (*r.bifurcation & 0x7) == 4;
      if (r.slot != 0 && r.slot != 0xFF && port != 0) r.power_watts = single_wide ? 75 : 25;
      r.hidden = pci.IsHidden(fn);
      // The tests run from the most certain cause to the least. A missing function comes first,
      // whatever its hidden state, and a visible one next. "Setup option" is not read from
      // anywhere: it is what remains when no other cause fits.
      if (!r.present) {
        r.reason = "no function at this address";
      } else if (!r.hidden) {
        r.reason = "visible";
      } else if (r.bifurcation && MergedAway(r.device, *r.bifurcation, r.function)) {
        r.reason = "merged by bifurcation";
      } else if (r.slot == 0 && socket.socket < 2) {
        r.reason = "no slot";
      } else {
        r.reason = "Setup option";
      }
      v.root_ports.push_back(r);
    }
  }
  const sim::DmarData& dmar = machine.dmar_data();
  if (dmar.published()) v.dmar = AssembleDmar(dmar.header_bytes(), dmar.current());
  v.dsdt = machine.acpi().DsdtBytes();
  for (const sim::TraceEvent& e : machine.trace().events()) {
    // Events that carry a status are left out, as are reads.
    if (e.kind != sim::TraceEvent::Kind::kWrite || e.has_status) continue;
    const std::optional<sim::PciFunction> fn = WriteTarget(e);
    // Presence is tested as the machine stands now, not as it was when the write happened. Writes
    // made in a firmware phase do not count.
    if (fn && !pci.IsPresent(*fn) && !IsFirmwarePhase(e.phase)) v.absent_function_writes.push_back(e);
  }
  std::vector<uint8_t> buses;
  for (const sim::TraceEvent& e : v.absent_function_writes) {
    // Safe to dereference because the loop above stored only events that had a target.
    const uint8_t bus = WriteTarget(e)->bus;
    if (std::find(buses.begin(), buses.end(), bus) != buses.end()) continue;
    buses.push_back(bus);
    // For comparison with the stray writes, lists what does exist on each bus they hit. A bus is
    // scanned once, however many writes went to it.
    for (uint8_t d = 0; d < 32; ++d) {
      for (uint8_t f = 0; f < 8; ++f) {
        if (pci.IsPresent({bus, d, f})) v.present_functions.push_back({bus, d, f});
      }
    }
  }
  return v;
}

ojson RootPortsJson(const std::vector<RootPortView>& ports) {
  ojson out = ojson::array();
  for (const RootPortView& r : ports) {
    char address[16];
    std::snprintf(address, sizeof address, "%02X:%02X.%u", r.bus, r.device, r.function);
    ojson j;
    j["socket"] = r.socket;
    j["port"] = r.port;
    j["address"] = address;
    j["present"] = r.present;
    // Null for ports on device 0 and on absent sockets, where no code was read.
    j["bifurcation"] = r.bifurcation ? ojson(Hex(*r.bifurcation)) : ojson(nullptr);
    j["link_width"] = r.link_width;
    j["slot"] = r.slot;
    j["power_limit_watts"] = r.power_watts;
    j["slot_implemented"] = r.slot_implemented;
    j["card_present"] = r.card_present;
    j["hidden"] = r.hidden;
    j["reason"] = r.reason;
    out.push_back(j);
  }
  return out;
}

ojson DmarTableJson(const DmarTableView& d) {
  ojson units = ojson::array();
  for (const DmarTableView::Unit& u : d.units) {
    ojson scopes = ojson::array();
    for (const DmarTableView::Scope& s : u.scopes) {
      char path[16];
      std::snprintf(path, sizeof path, "%02X:%02X.%u", s.bus, s.device, s.function);
      // Types other than 3 and 4 are shown as their hex number.
      scopes.push_back({{"type", s.type == 3 ? "ioapic" : s.type == 4 ? "hpet" : Hex(s.type)},
                        {"enumeration_id", s.enumeration_id},
                        {"path", path}});
    }
    units.push_back({{"socket", u.socket},
                     {"base", Hex(u.base)},
                     {"include_pci_all", (u.flags & 1) != 0},
                     {"segment", u.segment},
                     {"scopes", scopes}});
  }
  ojson rhsa = ojson::array();
  for (const DmarTableView::Affinity& a : d.rhsa) rhsa.push_back({{"base", Hex(a.base)}, {"domain", a.domain}});
  ojson j;
  j["length"] = d.bytes.size();
  // The table stores the width minus one, so a stored 45 is reported as 46 bits.
  j["host_address_width"] = d.host_address_width + 1;
  j["flags"] = Hex(d.flags);
  j["units"] = units;
  j["rhsa"] = rhsa;
  // Null when the table has no ATSR, so that zero flags and segment are not mistaken for a real
  // one.
  j["atsr"] = d.atsr ? ojson{{"flags", Hex(d.atsr_flags)}, {"segment", d.atsr_segment}} : ojson(nullptr);
  return j;
}

}  // namespace harness
