// The I/O APIC and IIO device 4 part of a report: where each I/O APIC's window is and the ID it
// holds, with its D5:F4 registers and PCI I/O attributes, and how each present device 4 function
// was left (visible or hidden, command, 0x98, its window and the window registers the driver
// programs). Taken from the machine as the boot and its actions left it, before any S3 replay.
#ifndef HARNESS_IOAPIC_REPORT_H_
#define HARNESS_IOAPIC_REPORT_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "sim/machine.h"

namespace harness {

struct IoApicReport {
  std::optional<uint8_t> iio_bus;  // the IIO whose D5:F4 places it; none for a fixed one
  uint16_t command = 0, command_power_on = 0;              // D5:F4 +0x04 (all ones: absent)
  uint16_t base_register = 0, base_register_power_on = 0;  // D5:F4 +0x40
  uint64_t window_base = 0;                                 // 0: no window
  uint32_t id_register = 0, id_register_power_on = 0;
  std::optional<uint64_t> pci_io_attributes;  // of a PCI I/O instance at its D5:F4
};

struct Device4WindowRegister {
  uint16_t offset = 0;
  unsigned width = 0;
  uint64_t value = 0, power_on = 0;
};

struct Device4FunctionReport {
  uint8_t bus = 0, function = 0;
  bool hidden = false;
  uint32_t command = 0, command_power_on = 0;  // +0x04
  uint32_t reg98 = 0, reg98_power_on = 0;      // +0x98
  uint64_t bar = 0;                            // +0x14:+0x10 AND NOT 0x3FFF
  uint64_t window_base = 0;                    // where the window decodes now (0: not decoding)
  bool modelled = false;                       // the board describes the window
  std::vector<Device4WindowRegister> window;   // the registers the driver programs
};

struct IoApicDevice4Report {
  std::vector<IoApicReport> ioapics;
  std::vector<Device4FunctionReport> device4;
};

IoApicDevice4Report CollectIoApicDevice4Report(sim::Machine& machine);
void RenderIoApicDevice4Human(std::ostringstream& out, const IoApicDevice4Report& report);
void AddIoApicDevice4Json(nlohmann::ordered_json& doc, const IoApicDevice4Report& report);

}  // namespace harness

#endif  // HARNESS_IOAPIC_REPORT_H_
