// The SMRAM state as the report shows it, read from the machine and from the driver's SMRAM globals.
#include "harness/report/smram_state.h"

#include <cstdio>

#include "harness/report/format.h"
#include "sim/boot_services.h"
#include "sim/pci_config.h"
#include "smram/smm_access.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// IIO-bus D5:F0 TSEG registers and the two homes of the SMRAM control register (offset 0x4C).
constexpr uint16_t kTsegBaseOffset = 0xA8, kTsegLimitOffset = 0xAC, kControlOffset = 0x4C;

// Succeeds only when one record that is still installed matches the image handle, the interface
// pointer and the GUID together. The same GUID published with another interface, or on another
// handle, does not count.
bool InstalledOnImage(sim::Machine& machine, const EFI_GUID& guid, const void* interface) {
  for (const sim::ProtocolInstallation& p : machine.boot().installations()) {
    if (!p.uninstalled && p.handle == machine.image_handle() && p.interface == interface &&
        sim::GuidEquals(p.protocol, guid)) {
      return true;
    }
  }
  return false;
}

// Bus and device print as two hex digits, the function as one and the offset as at least three, so
// bus 0x7F, device 22, function 0, offset 0x4C gives "7F:16.0 +0x04C".
std::string Location(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X:%02X.%X +0x%03X", bus, device, function, offset);
  return text;
}

const char* Bool(bool value) { return value ? "TRUE" : "FALSE"; }

// SMRAM control bits: 6 open, 5 closed, 4 lock.
std::string ControlText(uint8_t value) {
  // The three bits are tested independently, and the open bit gets a word whether it is set or
  // clear. For 0x1A only bit 4 of the three is set, so the text in brackets is "not open, locked".
  std::string text = Hex(value, 2) + ((value & kSmramOpenBit) ? " (open" : " (not open");
  if (value & kSmramClosedBit) text += ", closed bit";
  if (value & kSmramLockBit) text += ", locked";
  return text + ")";
}

}  // namespace

// Combines two sources into one snapshot: the driver's globals say what the SMRAM code believes,
// and the PCI reads say what the registers hold. The globals also steer the reads, because they
// supply the bus numbers, the valid bytes and the location of the control register.
SmramState CollectSmramState(sim::Machine& machine) {
  SmramState s;
  s.installed = InstalledOnImage(machine, kSmmAccess2ProtocolGuid, &SmmAccess2Instance) &&
                InstalledOnImage(machine, kFrameworkSmmAccessProtocolGuid, &FrameworkSmmAccessInstance);
  s.tseg_refused = TsegRefusalText(TsegRefusal);
  s.control_at_d22 = SmramControlAtD22 != 0;
  s.low_memory_top = LowMemoryTop;
  s.tseg_base = TsegBase;
  s.tseg_size = TsegSize;
  // The descriptors are copied, so a later change to the driver's map does not alter a snapshot
  // already taken.
  for (size_t i = 0; i < 2; ++i) s.map[i] = SmramMap[i];
  s.pi_open = SmmAccess2Instance.OpenState != 0;
  s.pi_lock = SmmAccess2Instance.LockState != 0;
  s.framework_open = FrameworkSmmAccessInstance.OpenState != 0;
  s.framework_lock = FrameworkSmmAccessInstance.LockState != 0;
  // The control register sits in D22:F0 or in D12:F6 at the same offset. The choice is made once
  // and applies to every socket in the loop.
  const uint8_t device = s.control_at_d22 ? 22 : 12, function = s.control_at_d22 ? 0 : 6;
  for (unsigned socket = 0; socket < 4; ++socket) {
    // Socket 0 is listed whatever its valid byte says; the others need a nonzero byte. Valid bytes
    // 0, 1, 0, 0 therefore give sockets 0 and 1.
    if (socket != 0 && SmramSocketValid[socket] == 0) continue;
    SmramSocket k;
    k.socket = socket;
    k.valid = SmramSocketValid[socket];
    k.iio_bus = SmramIioBus[socket];
    k.uncore_bus = SmramUncoreBus[socket];
    // The TSEG registers are on the socket's IIO bus, while the control register below is on its
    // uncore bus, so the two bus numbers must not be swapped.
    k.tseg_base = static_cast<uint32_t>(machine.pci().Read({k.iio_bus, 5, 0}, kTsegBaseOffset, 32));
    k.tseg_limit = static_cast<uint32_t>(machine.pci().Read({k.iio_bus, 5, 0}, kTsegLimitOffset, 32));
    k.control_at = Location(k.uncore_bus, device, function, kControlOffset);
    // Presence is kept apart from the value because an absent function reads 0xFF, which would
    // otherwise pass for a register with the open, closed and lock bits all set.
    k.control_present = machine.pci().IsPresent({k.uncore_bus, device, function});
    k.control = static_cast<uint8_t>(machine.pci().Read({k.uncore_bus, device, function}, kControlOffset, 8));
    s.sockets.push_back(k);
  }
  return s;
}

std::string TsegRefusalText(uint8_t refusal) {
  switch (refusal) {
    case kTsegAccepted: return "";
    case kTsegReadFailed: return "a read of socket 0's D5:F0 0xD0 or 0xA8 failed";
    case kTsegRegisterAbsent: return "socket 0's D5:F0 0xD0 or 0xA8 reads all ones (absent)";
    case kTsegSizeZero: return "the TSEG size is 0";
    case kTsegSizeUnaligned: return "the TSEG size is not a whole number of megabytes";
    case kTsegTopWraps: return "the top of low memory wraps past 4 GB";
    case kTsegBelowOneMegabyte: return "TSEG would wrap or start below 1 MB";
    case kTsegOverFixedMmio: return "TSEG would reach into the fixed MMIO ranges";
    // A code without a text of its own still shows its number, so it cannot be mistaken for the
    // empty text that means accepted.
    default: return "refusal " + std::to_string(refusal);
  }
}

// Names the known bits in table order, then adds whatever is left in hex, so no set bit is
// dropped. State 0x32 gives "CLOSED|ALLOCATED|0x20", and 0 gives "none".
std::string RegionStateText(uint64_t state) {
  static const std::pair<uint64_t, const char*> kBits[] = {
      {EFI_SMRAM_OPEN, "OPEN"}, {EFI_SMRAM_CLOSED, "CLOSED"}, {EFI_SMRAM_LOCKED, "LOCKED"},
      {EFI_CACHEABLE, "CACHEABLE"}, {EFI_ALLOCATED, "ALLOCATED"}};
  std::string text;
  uint64_t rest = state;
  for (const auto& [bit, name] : kBits) {
    if (!(state & bit)) continue;
    text += (text.empty() ? "" : "|") + std::string(name);
    // Clearing each named bit leaves in rest only the bits that the table does not know.
    rest &= ~bit;
  }
  if (rest) text += (text.empty() ? "" : "|") + Hex(rest);
  return text.empty() ? "none" : text;
}

ojson SmramStateJson(const SmramState& s) {
  ojson j;
  j["installed"] = s.installed;
  // An empty refusal text becomes JSON null, so a consumer tests for null rather than for an empty
  // string.
  j["tseg_refused"] = s.tseg_refused.empty() ? ojson(nullptr) : ojson(s.tseg_refused);
  j["control_register"] = s.control_at_d22 ? "D22:F0 +0x4C" : "D12:F6 +0x4C";
  j["low_memory_top"] = Hex(s.low_memory_top);
  j["tseg_base"] = Hex(s.tseg_base);
  j["tseg_size"] = Hex(s.tseg_size);
  ojson sockets = ojson::array();
  for (const SmramSocket& k : s.sockets) {
    // The valid byte is emitted as the raw number, not as a boolean, so a value other than 0 or 1
    // stays visible.
    sockets.push_back({{"socket", k.socket},
                       {"valid", k.valid},
                       {"tseg_base_register", Hex(k.tseg_base)},
                       {"tseg_limit_register", Hex(k.tseg_limit)},
                       {"control_at", k.control_at},
                       {"control_present", k.control_present},
                       {"control", Hex(k.control)}});
  }
  j["sockets"] = sockets;
  ojson map = ojson::array();
  for (const EFI_SMRAM_DESCRIPTOR& d : s.map) {
    map.push_back({{"physical_start", Hex(d.PhysicalStart)},
                   {"cpu_start", Hex(d.CpuStart)},
                   {"physical_size", Hex(d.PhysicalSize)},
                   {"region_state", Hex(d.RegionState)}});
  }
  j["smram_map"] = map;
  j["smm_access2"] = {{"open_state", s.pi_open}, {"lock_state", s.pi_lock}};
  j["framework_smm_access"] = {{"open_state", s.framework_open}, {"lock_state", s.framework_lock}};
  return j;
}

// Builds three notes in a fixed order: the control registers of all listed sockets, both
// RegionState values, then the open and lock members of the two instances.
std::vector<std::string> SmramStateNotes(const SmramState& s) {
  std::vector<std::string> notes;
  std::string controls = "SMRAM control:";
  for (const SmramSocket& k : s.sockets) {
    // Every socket adds a piece ending in a semicolon, and the last semicolon is removed after the
    // loop. A collected state has at least socket 0, so the character removed there is that
    // semicolon.
    controls += " socket " + std::to_string(k.socket) + " " + k.control_at + " = " +
                (k.control_present ? ControlText(k.control) : "absent") + ";";
  }
  controls.pop_back();
  notes.push_back(controls);
  notes.push_back("SmramMap RegionState: " + Hex(s.map[0].RegionState, 2) + " (" + RegionStateText(s.map[0].RegionState) +
                  "), " + Hex(s.map[1].RegionState, 2) + " (" + RegionStateText(s.map[1].RegionState) + ")");
  notes.push_back(std::string("EFI_SMM_ACCESS2_PROTOCOL: OpenState ") + Bool(s.pi_open) + ", LockState " +
                  Bool(s.pi_lock) + "; framework: OpenState " + Bool(s.framework_open) + ", LockState " +
                  Bool(s.framework_lock));
  return notes;
}

}  // namespace harness
