// A started machine whose GCD a test describes before the driver's reservation steps run, the
// driver's globals pointed at it, and readers for the descriptors and GCD calls left behind.
#ifndef TESTS_CORE_RESOURCE_FIXTURE_H_
#define TESTS_CORE_RESOURCE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "harness/machine/driver_state.h"
#include "platform/dxe_services.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/gcd.h"
#include "sim/machine.h"
#include "sim/pci_root_bridge.h"

namespace core_test {

// Attribute and capability bits as the UEFI memory attributes define them.
constexpr uint64_t kUc = 0x1;
constexpr uint64_t kWb = 0x8;
constexpr uint64_t kRuntime = 0x8000000000000000ULL;
constexpr uint64_t kMmioCapabilities = 0x800000000000100DULL;  // RUNTIME, WP, WB, WT, UC

class ResourceTest : public ::testing::Test {
 protected:
  ResourceTest() {
    harness::ResetDriverState();
    other_image = machine.boot().CreateImageHandle("OtherPlatformDriver");
  }
  ~ResourceTest() override { harness::ResetDriverState(); }

  // Finishes the firmware and sets the globals the start-up sequence would have set by then.
  void Start() {
    machine.Start();
    image = machine.image_handle();
    InitServiceGlobals(image, machine.system_table());
    gPciRootBridgeIo = machine.root_bridge().protocol();
    gS3SaveState = machine.boot_script().save_state_protocol();
  }

  void AddMemory(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities,
                 uint64_t attributes = 0, EFI_HANDLE owner = nullptr) {
    ASSERT_EQ(machine.gcd().PrepopulateMemory(type, base, length, capabilities, attributes, owner), EFI_SUCCESS);
  }

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Memory(uint64_t address) {
    for (const auto& d : machine.gcd().memory_map()) {
      if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) return d;
    }
    ADD_FAILURE() << "no descriptor at " << address;
    return {};
  }
  EFI_GCD_IO_SPACE_DESCRIPTOR Io(uint64_t address) {
    for (const auto& d : machine.gcd().io_map()) {
      if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) return d;
    }
    ADD_FAILURE() << "no I/O descriptor at " << address;
    return {};
  }

  // The GCD calls of one service, in order.
  std::vector<sim::GcdChange> Calls(const std::string& service) const {
    std::vector<sim::GcdChange> calls;
    for (const sim::GcdChange& c : const_cast<sim::Machine&>(machine).gcd().changes()) {
      if (c.service == service) calls.push_back(c);
    }
    return calls;
  }

  sim::Machine machine;
  EFI_HANDLE image = nullptr;
  EFI_HANDLE other_image = nullptr;
};

}  // namespace core_test

#endif  // TESTS_CORE_RESOURCE_FIXTURE_H_
