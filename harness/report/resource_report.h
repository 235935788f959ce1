// The address-space part of a report: the GCD memory and I/O maps as the boot left them, with the
// owner and attributes of each descriptor, and the host bridge's identity registers and MMIO page.
// Collected and rendered here so that the general report and its renderers only call in.
#ifndef HARNESS_RESOURCE_REPORT_H_
#define HARNESS_RESOURCE_REPORT_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace harness {

// One descriptor. Space that was never added and that no image owns is left out of the map.
struct GcdMapEntry {
  bool io = false;
  uint64_t base = 0;
  uint64_t length = 0;
  uint32_t type = 0;
  uint64_t capabilities = 0;  // memory only
  uint64_t attributes = 0;    // memory only
  std::string owner;          // "IioInitDriver", "DxeCore", "another image", or "" when free
};

struct HostBridgeReport {
  uint16_t vendor_id = 0, device_id = 0;
  uint16_t subsystem_vendor_id = 0, subsystem_id = 0;
  uint32_t mmio_page = 0;   // configuration offset 0x50
  std::string page_owner;   // owner of the GCD descriptor holding the page ("" when free)
  uint32_t page_type = 0;   // its GCD memory type
};

struct ResourceReport {
  std::vector<GcdMapEntry> memory_map;
  std::vector<GcdMapEntry> io_map;
  std::optional<HostBridgeReport> host_bridge;  // absent when 00:00.0 is
};

ResourceReport CollectResourceReport(sim::Machine& machine);
void RenderResourcesHuman(std::ostringstream& out, const ResourceReport& report);
void AddResourcesJson(nlohmann::ordered_json& doc, const ResourceReport& report);

}  // namespace harness

#endif  // HARNESS_RESOURCE_REPORT_H_
