// Collects and renders the GCD maps and the host bridge: see resource_report.h.
#include "harness/report/resource_report.h"

#include <cstdio>

#include "harness/report/format.h"
#include "platform/dxe_services.h"
#include "sim/gcd.h"
#include "sim/pci_config.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

constexpr sim::PciFunction kHostBridge{0, 0, 0};

// The empty string stands for "no owner", and both renderers depend on it: the human one prints
// "free" for it. Null is tested before the handle comparisons, so an unowned descriptor cannot
// match an image handle that is itself null.
std::string OwnerName(sim::Machine& machine, EFI_HANDLE owner) {
  if (owner == nullptr) return "";
  if (owner == machine.image_handle()) return "IioInitDriver";
  if (owner == machine.core_image_handle()) return "DxeCore";
  return "another image";
}

// Memory and I/O types are separate enumerations whose numbers overlap, so the entry's io flag has
// to pick the name table.
std::string TypeName(const GcdMapEntry& e) {
  return e.io ? sim::GcdIoTypeName(e.type) : sim::GcdMemoryTypeName(e.type);
}

ojson MapJson(const std::vector<GcdMapEntry>& map) {
  // Starting from an explicit array makes an empty map come out as [] rather than null.
  ojson list = ojson::array();
  for (const GcdMapEntry& e : map) {
    ojson j;
    j["base"] = Hex(e.base);
    j["length"] = Hex(e.length);
    j["type"] = TypeName(e);
    // I/O entries omit these two keys instead of showing the zeros that CollectResourceReport
    // stores for them.
    if (!e.io) {
      j["capabilities"] = Hex(e.capabilities);
      j["attributes"] = Hex(e.attributes);
    }
    j["owner"] = e.owner;
    list.push_back(j);
  }
  return list;
}

}  // namespace

ResourceReport CollectResourceReport(sim::Machine& machine) {
  ResourceReport report;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d : machine.gcd().memory_map()) {
    // Both conditions must hold to drop a descriptor: nonexistent space that has an owner stays in
    // the map.
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent && d.ImageHandle == nullptr) continue;
    report.memory_map.push_back({false, d.BaseAddress, d.Length, d.GcdMemoryType, d.Capabilities, d.Attributes,
                                 OwnerName(machine, d.ImageHandle)});
  }
  for (const EFI_GCD_IO_SPACE_DESCRIPTOR& d : machine.gcd().io_map()) {
    if (d.GcdIoType == EfiGcdIoTypeNonExistent && d.ImageHandle == nullptr) continue;
    report.io_map.push_back({true, d.BaseAddress, d.Length, d.GcdIoType, 0, 0, OwnerName(machine, d.ImageHandle)});
  }

  sim::PciConfig& pci = machine.pci();
  // When the function is absent, host_bridge stays unset; the text output then ends after the maps
  // and the JSON holds null.
  if (pci.IsPresent(kHostBridge)) {
    HostBridgeReport bridge;
    bridge.vendor_id = static_cast<uint16_t>(pci.Read(kHostBridge, 0x00, 16));
    bridge.device_id = static_cast<uint16_t>(pci.Read(kHostBridge, 0x02, 16));
    bridge.subsystem_vendor_id = static_cast<uint16_t>(pci.Read(kHostBridge, 0x2C, 16));
    bridge.subsystem_id = static_cast<uint16_t>(pci.Read(kHostBridge, 0x2E, 16));
    bridge.mmio_page = static_cast<uint32_t>(pci.Read(kHostBridge, 0x50, 32));
    // This walks the machine's own map, not the filtered report.memory_map, so the page can also
    // fall in unowned nonexistent space. The owner is then "" and the type is the nonexistent one.
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d : machine.gcd().memory_map()) {
      // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids
      // computing base + length, which could overflow. With base 0xFED00000 and length 0x1000,
      // page 0xFED00FFF gives 0xFFF and matches, while 0xFED01000 gives 0x1000 and does not.
      if (bridge.mmio_page >= d.BaseAddress && bridge.mmio_page - d.BaseAddress < d.Length) {
        bridge.page_owner = OwnerName(machine, d.ImageHandle);
        bridge.page_type = d.GcdMemoryType;
      }
    }
    report.host_bridge = bridge;
  }
  return report;
}

void RenderResourcesHuman(std::ostringstream& out, const ResourceReport& report) {
  if (!report.memory_map.empty() || !report.io_map.empty()) {
    out << "\nGCD map after the boot (space never added and unowned left out)\n";
    char line[160];
    for (const GcdMapEntry& e : report.memory_map) {
      // The printed end is inclusive: base 0x1000 with length 0x1000 ends at 0x1FFF. snprintf cuts
      // a row that outgrows the buffer, losing its newline too.
      std::snprintf(line, sizeof line, "  memory  %s..%s  %-14s  caps %-18s  attributes %-18s  %s\n",
                    Hex(e.base, 8).c_str(), Hex(e.base + e.length - 1, 8).c_str(), TypeName(e).c_str(),
                    Hex(e.capabilities).c_str(), Hex(e.attributes).c_str(),
                    e.owner.empty() ? "free" : ("owned by " + e.owner).c_str());
      out << line;
    }
    for (const GcdMapEntry& e : report.io_map) {
      std::snprintf(line, sizeof line, "  io      %s..%s          %-14s  %s\n", Hex(e.base, 4).c_str(),
                    Hex(e.base + e.length - 1, 4).c_str(), TypeName(e).c_str(),
                    e.owner.empty() ? "free" : ("owned by " + e.owner).c_str());
      out << line;
    }
  }
  if (!report.host_bridge) return;
  const HostBridgeReport& b = *report.host_bridge;
  out << "\nHost bridge 00:00.0\n";
  out << "  vendor " << Hex(b.vendor_id, 4) << "  device " << Hex(b.device_id, 4) << "  subsystem vendor "
      << Hex(b.subsystem_vendor_id, 4) << "  subsystem " << Hex(b.subsystem_id, 4) << "\n";
  // An empty owner selects the "not allocated" text, and the page's type is then not printed.
  out << "  MMIO page (+0x050) " << Hex(b.mmio_page, 8) << "  "
      << (b.page_owner.empty() ? "not allocated in the GCD"
                               : std::string(sim::GcdMemoryTypeName(b.page_type)) + ", owned by " + b.page_owner)
      << "\n";
}

void AddResourcesJson(ojson& doc, const ResourceReport& report) {
  // The JSON library turns a braced list of pairs that each begin with a string into an object,
  // here one with the keys "memory" and "io".
  doc["gcd_map"] = {{"memory", MapJson(report.memory_map)}, {"io", MapJson(report.io_map)}};
  if (!report.host_bridge) {
    // The key is written even without a host bridge, so readers of the document can count on it
    // being there.
    doc["host_bridge"] = nullptr;
    return;
  }
  const HostBridgeReport& b = *report.host_bridge;
  doc["host_bridge"] = {{"vendor_id", Hex(b.vendor_id)},
                        {"device_id", Hex(b.device_id)},
                        {"subsystem_vendor_id", Hex(b.subsystem_vendor_id)},
                        {"subsystem_id", Hex(b.subsystem_id)},
                        {"mmio_page", Hex(b.mmio_page)},
                        {"mmio_page_owner", b.page_owner}};
}

}  // namespace harness
