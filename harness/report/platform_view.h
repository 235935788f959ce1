// What the OS and the SMM code get from a boot, as the report holds it for `review`: the root
// ports of every socket with why each ended visible or hidden, the sockets the driver saw, the
// completed DMAR table as the OS would read it, the DSDT as it stands, and writes the driver made
// to configuration functions that do not exist.
#ifndef HARNESS_PLATFORM_VIEW_H_
#define HARNESS_PLATFORM_VIEW_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/dmar_data.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/trace.h"

namespace harness {

struct SocketView {
  unsigned socket = 0;
  bool valid = false;  // SocketValid as the driver left it
  uint8_t iio_bus = 0, uncore_bus = 0;
  uint32_t vtd_base = 0;  // the VT-d window the driver placed (0: none)
};

struct RootPortView {
  unsigned socket = 0, port = 0;  // port: the driver's port index 0..10
  uint8_t bus = 0, device = 0, function = 0;
  bool present = false;                  // the function exists on the board
  std::optional<uint8_t> bifurcation;    // the code of the port's device (devices 1 to 3)
  unsigned link_width = 0;               // Link Status negotiated width
  uint8_t slot = 0;                      // the driver's slot table: 1..6 a slot, 0 none, 0xFF never hidden
  unsigned power_watts = 0;              // the power limit the driver gives a slotted port
  bool slot_implemented = false;         // PCI Express Capabilities bit 8
  bool card_present = false;             // Slot Status presence detect
  bool hidden = false;
  std::string reason;
};

// The completed DMAR table, decoded, and its bytes.
struct DmarTableView {
  struct Scope {
    uint8_t type = 0, enumeration_id = 0, bus = 0, device = 0, function = 0;
  };
  struct Unit {
    unsigned socket = 0;
    uint8_t flags = 0;
    uint16_t segment = 0;
    uint64_t base = 0;
    std::vector<Scope> scopes;
  };
  struct Affinity {
    uint64_t base = 0;
    uint32_t domain = 0;
  };
  uint8_t host_address_width = 0;  // as encoded (width - 1)
  uint8_t flags = 0;
  std::vector<Unit> units;
  std::vector<Affinity> rhsa;
  bool atsr = false;
  uint8_t atsr_flags = 0;
  uint16_t atsr_segment = 0;
  std::vector<uint8_t> bytes;
};

struct PlatformView {
  std::vector<SocketView> sockets;
  std::vector<RootPortView> root_ports;
  std::optional<DmarTableView> dmar;  // when the DMAR data interface handed out its structures
  std::vector<uint8_t> dsdt;          // as it stands
  std::vector<sim::TraceEvent> absent_function_writes;
  // Functions that exist on the board, on the buses those writes reached.
  std::vector<sim::PciFunction> present_functions;
};

// Taken from the machine and the driver's state as the boot and its actions left them, before any
// S3 replay resets the hardware; the writes are the driver's completed accesses in the machine's
// trace (those a report lists).
PlatformView CollectPlatformView(sim::Machine& machine);

// The DMAR table an OS reads: header, the units the completion made live (socket 0's, which covers
// every other device, last, with the default device scopes), their RHSA structures and the ATSR,
// with length and checksum set.
DmarTableView AssembleDmar(const std::vector<uint8_t>& header, const sim::DmarData::Contents& contents);

nlohmann::ordered_json RootPortsJson(const std::vector<RootPortView>& ports);
nlohmann::ordered_json DmarTableJson(const DmarTableView& dmar);

}  // namespace harness

#endif  // HARNESS_PLATFORM_VIEW_H_
