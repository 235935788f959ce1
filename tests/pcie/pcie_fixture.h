// Shared set-up for the root-port tests: a simulated machine started as the DXE core would start
// the driver, the driver's globals pointed at its services, and small helpers to describe root
// ports and to read back what the driver left in configuration space, the boot script and the trace.
#ifndef TESTS_PCIE_PCIE_FIXTURE_H_
#define TESTS_PCIE_PCIE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "harness/machine/driver_state.h"
#include "sim/boot_script.h"
#include "sim/cpu.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/pci_root_bridge.h"

namespace pcie_test {

// Address forms written out from their definitions, independent of the driver's helpers.
inline uint64_t Ecam(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return 0xE0000000ull + (uint64_t(bus) << 20) + (uint64_t(dev) << 15) + (uint64_t(fn) << 12) + reg;
}
inline uint64_t Rb(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return (uint64_t(bus) << 24) + (uint64_t(dev) << 16) + (uint64_t(fn) << 8) + reg;
}
// GUIDs as their registry text names them, so a mistyped constant in the driver does not go
// unnoticed by tests that would otherwise share it.
inline EFI_GUID Guid(const char* text) {
  EFI_GUID guid{};
  if (!sim::ParseGuid(text, &guid)) std::abort();
  return guid;
}
inline const EFI_GUID kSetupGuid = Guid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline const EFI_GUID kSetupChangeGroupGuid = Guid("308DD02C-092B-4123-A2AF-3EF4440A6B4A");  // and "CspResetType"
inline const EFI_GUID kPlatformDataProtocolGuid = Guid("B980C346-4A52-4A3B-9AE3-2871EFE451B5");

inline std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// One boot-script entry in a comparable text form:
//   "PCI_WRITE32 0x10A4=0x80C80", "MEM_WRITE16 0xE00001B0=0xFFFC", "MEM_RW32 0xE00337A0 data=0x0 mask=0x0".
inline std::string Describe(const sim::BootScriptEntry& e) {
  const std::string width = std::to_string(e.width);
  switch (e.opcode) {
    case 2:
      return "MEM_WRITE" + width + " " + Hex(e.address) + "=" + Hex(e.value()) +
             (e.count != 1 ? " count=" + std::to_string(e.count) : "");
    case 3:
      return "MEM_RW" + width + " " + Hex(e.address) + " data=" + Hex(e.data) + " mask=" + Hex(e.mask);
    case 4:
      return "PCI_WRITE" + width + " " + Hex(e.address) + "=" + Hex(e.value()) +
             (e.count != 1 ? " count=" + std::to_string(e.count) : "");
    case 5:
      return "PCI_RW" + width + " " + Hex(e.address) + " data=" + Hex(e.data) + " mask=" + Hex(e.mask);
  }
  return "opcode " + std::to_string(e.opcode);
}

// Hardware accesses and boot-script records in the trace, in order:
//   "pci R32 0x10000", "pci W8 0x1003D", "mmio W16 0xE00001B0", "record".
inline std::string Describe(const sim::TraceEvent& e) {
  using Kind = sim::TraceEvent::Kind;
  if (e.kind == Kind::kService) {
    return e.service == "S3SaveState.Write" || e.service == "BootScriptSave.Write" ? "record" : "";
  }
  if (e.kind != Kind::kRead && e.kind != Kind::kWrite) return "";
  return std::string(e.space == sim::AccessSpace::kPci ? "pci " : "mmio ") + (e.kind == Kind::kRead ? "R" : "W") +
         std::to_string(e.width) + " " + Hex(e.address);
}

class PcieTest : public ::testing::Test {
 protected:
  PcieTest() { harness::ResetDriverState(); }
  ~PcieTest() override { harness::ResetDriverState(); }

  // Finishes the board and points the driver's globals at the machine; the trace and the script
  // start empty afterwards.
  void Start() {
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
    gPciRootBridgeIo = machine.root_bridge().protocol();
    gS3SaveState = machine.boot_script().save_state_protocol();
    machine.trace().Clear();
    machine.boot_script().Clear();
  }

  // Publishes a platform record carrying the socket tables, as the start-up sequence does
  // (record bytes 577 + s SocketValid, 581 + s IioBus, 585 + s UncoreBus).
  void PublishPlatformData() {
    for (unsigned s = 0; s < 4; ++s) {
      record_[577 + s] = SocketValid[s];
      record_[581 + s] = IioBus[s];
      record_[585 + s] = UncoreBus[s];
    }
    gIioPlatformData = record_;
    EFI_HANDLE handle = machine.image_handle();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &gIioPlatformData,
                                                     nullptr),
              EFI_SUCCESS);
  }

  static void SetSocket(unsigned s, uint8_t valid, uint8_t iio_bus, uint8_t uncore_bus) {
    SocketValid[s] = valid;
    IioBus[s] = iio_bus;
    UncoreBus[s] = uncore_bus;
  }

  // A present root-port function: vendor 0x8086, Interrupt Pin 1, PCI Express Capabilities with or
  // without Slot Implemented, and the given Slot Capabilities.
  void AddRootPort(unsigned bus, unsigned dev, unsigned fn, bool slot, uint32_t slot_capabilities = 0) {
    const sim::PciFunction f{uint8_t(bus), uint8_t(dev), uint8_t(fn)};
    machine.pci().SetPowerOnValue(f, 0x00, 32, 0x3C008086);
    machine.pci().SetPowerOnValue(f, 0x3D, 8, 0x01);
    machine.pci().SetPowerOnValue(f, 0x92, 16, slot ? 0x0142 : 0x0042);
    machine.pci().SetPowerOnValue(f, 0xA4, 32, slot_capabilities);
  }
  void SetConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width, uint64_t value) {
    machine.pci().SetPowerOnValue({uint8_t(bus), uint8_t(dev), uint8_t(fn)}, uint16_t(reg), width, value);
  }
  uint64_t Config(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width) {
    return machine.pci().Read({uint8_t(bus), uint8_t(dev), uint8_t(fn)}, uint16_t(reg), width);
  }

  std::vector<std::string> Script() const {
    std::vector<std::string> out;
    for (const auto& e : machine_const().boot_script().entries()) out.push_back(Describe(e));
    return out;
  }
  // Hardware accesses and records, in order.
  std::vector<std::string> Accesses() const {
    std::vector<std::string> out;
    for (const auto& e : machine_const().trace().events()) {
      std::string text = Describe(e);
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  // Accesses of one space whose address lies in [first, last].
  std::vector<std::string> AccessesIn(sim::AccessSpace space, uint64_t first, uint64_t last) const {
    std::vector<std::string> out;
    for (const auto& e : machine_const().trace().events()) {
      if ((e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) && e.space == space &&
          e.address >= first && e.address <= last) {
        out.push_back(Describe(e));
      }
    }
    return out;
  }
  size_t HardwareAccessCount() const {
    size_t n = 0;
    for (const auto& e : machine_const().trace().events()) {
      n += e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite;
    }
    return n;
  }

  sim::Machine machine;

 private:
  sim::Machine& machine_const() const { return const_cast<sim::Machine&>(machine); }
  uint8_t record_[851] = {};
};

}  // namespace pcie_test

#endif  // TESTS_PCIE_PCIE_FIXTURE_H_
