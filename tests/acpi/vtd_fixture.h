// Shared set-up for the VT-d and DMAR tests: the default board (with a JSON overlay) built into a
// started machine, the driver's globals pointed at it and the platform record published as the
// start-up sequence does; readers for the VT-d registers, the boot script, the GCD log, the DSDT
// names and the DMAR structures the platform's VT-d module handed out.
#ifndef TESTS_ACPI_VTD_FIXTURE_H_
#define TESTS_ACPI_VTD_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acpi/dmar.h"
#include "acpi/vtd.h"
#include "core/boot_script.h"
#include "core/entry_point.h"
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "harness/board/board_json.h"
#include "harness/machine/build_machine.h"
#include "harness/machine/driver_state.h"
#include "harness/report/report.h"
#include "platform/hob.h"
#include "sim/acpi_tables.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/dmar_data.h"
#include "sim/gcd.h"
#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"

namespace vtd_test {

inline uint64_t Ecam(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return 0xE0000000ull + (uint64_t(bus) << 20) + (uint64_t(dev) << 15) + (uint64_t(fn) << 12) + reg;
}

inline std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// "MEM_WRITE32 0xE0028180=0xCFFFE001".
inline std::string Describe(const sim::BootScriptEntry& e) {
  if (e.opcode != 2) return "opcode " + std::to_string(e.opcode);
  return "MEM_WRITE" + std::to_string(e.width) + " " + Hex(e.address) + "=" + Hex(e.value()) +
         (e.count != 1 ? " count=" + std::to_string(e.count) : "");
}

class VtdTest : public ::testing::Test {
 protected:
  VtdTest() { harness::ResetDriverState(); }
  ~VtdTest() override {
    machine.reset();
    harness::ResetDriverState();
  }

  // The default board with `overlay` (members of a board file) laid over it, started, with the
  // record published and SocketLoopCount set; the trace, the script and the GCD log start here.
  void Build(const std::string& overlay = "", uint8_t socket_loop_count = 1, bool publish = true) {
    const std::string text = "{\"base\": \"default\"" + (overlay.empty() ? "" : ", " + overlay) + "}";
    machine.reset();
    harness::LoadResult loaded = harness::LoadBoardText(text, "test board");
    ASSERT_TRUE(loaded.board.has_value()) << loaded.error;
    std::string error;
    machine = harness::BuildMachine(*loaded.board, &error);
    ASSERT_NE(machine, nullptr) << error;
    machine->trace().SetPhase("entry");
    InitServiceGlobals(machine->image_handle(), machine->system_table());
    gS3SaveState = machine->boot_script().save_state_protocol();
    if (publish) {
      VOID* hob = FindConfigurationTable(machine->system_table(), &kHobListGuid);
      ASSERT_EQ(FindNextGuidHob(&kIioPlatformDataHobGuid, &hob), EFI_SUCCESS);
      ASSERT_EQ(PublishIioPlatformData(hob), EFI_SUCCESS);
    }
    SocketLoopCount = socket_loop_count;
    dsdt_before = machine->acpi().DsdtBytes();
    gcd_calls_before = machine->gcd().changes().size();
    machine->trace().Clear();
    machine->boot_script().Clear();
  }

  EFI_STATUS Run() { return InitVtdRemapping(machine->image_handle(), machine->system_table()); }

  std::vector<std::string> Script() const {
    std::vector<std::string> out;
    for (const auto& e : machine->boot_script().entries()) out.push_back(Describe(e));
    return out;
  }
  uint64_t Config(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width) const {
    return machine->pci().Read({uint8_t(bus), uint8_t(dev), uint8_t(fn)}, uint16_t(reg), width);
  }
  // The driver's GCD calls.
  std::vector<sim::GcdChange> GcdCalls() const {
    const auto& all = machine->gcd().changes();
    return std::vector<sim::GcdChange>(all.begin() + static_cast<std::ptrdiff_t>(gcd_calls_before), all.end());
  }
  // DSDT names whose value changed, as the harness's own AML reader sees them: "\\_SB.UNC0.VTD0=0x...".
  std::vector<std::string> DsdtChanges() const {
    std::vector<std::string> out;
    for (const auto& c : harness::DsdtNameChanges(dsdt_before, machine->acpi().DsdtBytes())) {
      if (c.changed) out.push_back(c.path + "=" + Hex(c.after));
    }
    return out;
  }
  // Events created on the DMAR group.
  std::vector<sim::EventInfo> DmarEvents() const {
    std::vector<sim::EventInfo> out;
    for (const auto& e : machine->boot().events()) {
      if (e.has_group && sim::GuidEquals(e.group, kVtdDmarEventGroupGuid)) out.push_back(e);
    }
    return out;
  }
  const sim::Mmio::VtdUnit& Unit(size_t i) const { return machine->mmio().vtd_unit(i); }

  std::unique_ptr<sim::Machine> machine;
  std::vector<uint8_t> dsdt_before;
  size_t gcd_calls_before = 0;
};

}  // namespace vtd_test

#endif  // TESTS_ACPI_VTD_FIXTURE_H_
