// A simulated board for the start-up sequence: a platform record in its GUID HOB, the "Setup"
// variable, the root-bridge and S3 providers of a started machine, and readers for what the
// driver left behind (status codes, the published record, variables, registers, trace).
#ifndef TESTS_CORE_STARTUP_FIXTURE_H_
#define TESTS_CORE_STARTUP_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "core/boot_script.h"
#include "core/entry_point.h"
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "harness/machine/driver_state.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/pci_root_bridge.h"
#include "sim/status_codes.h"
#include "sim/variables.h"

namespace core_test {

// Record offsets as the HOB producer lays them out (bytes).
constexpr size_t kRecordBytes = 851;
constexpr size_t kEnabledAt[4] = {343, 395, 447, 499};
constexpr size_t kFeatureLevelAt = 560;
constexpr size_t kSocketValidAt = 577;
constexpr size_t kIioBusAt = 581;
constexpr size_t kUncoreBusAt = 585;

constexpr uint8_t kIioBuses[4] = {0x00, 0x40, 0x80, 0xC0};
constexpr uint8_t kUncoreBuses[4] = {0x3F, 0x7F, 0xBF, 0xFF};

// Setup byte i of the test board: a pattern that is never 0 or 1, so copied bytes are told apart
// from untouched and defaulted ones.
inline uint8_t SetupPattern(size_t i) { return static_cast<uint8_t>(2 + i % 251); }

inline uint64_t Ecam(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return 0xE0000000ull + (uint64_t(bus) << 20) + (uint64_t(dev) << 15) + (uint64_t(fn) << 12) + reg;
}
inline uint64_t RootBridgeAddress(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return (uint64_t(bus) << 24) + (uint64_t(dev) << 16) + (uint64_t(fn) << 8) + reg;
}

class StartupTest : public ::testing::Test {
 public:
  StartupTest() {
    harness::ResetDriverState();
    SetSockets({1, 1, 0, 0}, {1, 1, 0, 0});
    record[kFeatureLevelAt] = 7;
    for (size_t s = 0; s < 4; ++s) {
      record[kIioBusAt + s] = kIioBuses[s];
      record[kUncoreBusAt + s] = kUncoreBuses[s];
    }
    // A few bytes the driver does not interpret, so that a copy that drops them shows.
    record[0] = 0x5A;
    record[850] = 0xA5;
    // TSEG of 8 MB (record bytes 306 to 309, little-endian).
    record[308] = 0x80;
    setup.resize(1977);
    for (size_t i = 0; i < setup.size(); ++i) setup[i] = SetupPattern(i);
    setup[293] = 1;
    setup[206] = 1;
  }
  ~StartupTest() override { harness::ResetDriverState(); }

  void SetSockets(std::array<uint8_t, 4> valid, std::array<uint8_t, 4> enabled) {
    for (size_t s = 0; s < 4; ++s) {
      record[kSocketValidAt + s] = valid[s];
      record[kEnabledAt[s]] = enabled[s];
    }
  }

  // Describes the board (unless the test already added its own HOBs and variables) and starts it.
  void StartBoard() {
    if (with_setup) {
      machine.variables().Put(u"Setup", kSetupVariableGuid, 0x7, setup);
    }
    if (with_platform_hob) {
      ASSERT_TRUE(machine.hobs().AddGuidHob(kIioPlatformDataHobGuid, record.data(), record.size()));
    }
    // D6:F7 of every IIO present, 0x450 holding bits the bit-25 step must keep.
    for (size_t s = 0; s < 4; ++s) {
      machine.pci().SetPowerOnValue({kIioBuses[s], 6, 7}, 0x450, 32, 0x00000101);
    }
    // Socket 0's D5:F0 tells the top of low memory (2 GB): without it the SMRAM set-up refuses TSEG
    // and the start-up ends there.
    machine.pci().SetPowerOnValue({kIioBuses[0], 5, 0}, 0xD0, 32, 0x7C000001);
    machine.Start();
  }

  EFI_STATUS Boot() {
    StartBoard();
    return IioInitEntryPoint(machine.image_handle(), machine.system_table());
  }

  std::vector<std::pair<uint32_t, uint32_t>> Codes() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& r : Machine().status_codes().reports()) out.emplace_back(r.type, r.value);
    return out;
  }

  // Every start-up status code goes out with instance 0, no caller ID and no extended data.
  bool CodesArePlain() const {
    for (const auto& r : Machine().status_codes().reports()) {
      if (r.instance != 0 || r.has_caller_id || r.has_data) return false;
    }
    return true;
  }

  // The interface installed under the platform-data protocol on the image handle, or null.
  void* PublishedInterface() const {
    for (const auto& [guid, interface] : Machine().boot().ProtocolsOn(Machine().image_handle())) {
      if (sim::GuidEquals(guid, kIioPlatformDataProtocolGuid)) return interface;
    }
    return nullptr;
  }

  const sim::Variable* CpuFeatures() const {
    return Machine().variables().Find(u"SetupCpuFeatures", kSetupVariableGuid);
  }

  uint32_t Reg450(size_t socket) { return uint32_t(machine.pci().Read({kIioBuses[socket], 6, 7}, 0x450, 32)); }

  // IIO buses whose root port D1:F0 had its vendor ID read over the root bridge: the sockets
  // whose root ports were set up.
  std::set<unsigned> RootPortBuses() const {
    std::set<unsigned> buses;
    for (const auto& e : Machine().trace().events()) {
      if (e.kind == sim::TraceEvent::Kind::kRead && e.space == sim::AccessSpace::kPci &&
          (e.address & 0x00FFFFFF) == RootBridgeAddress(0, 1, 0, 0)) {
        buses.insert(unsigned(e.address >> 24));
      }
    }
    return buses;
  }

  sim::Machine machine;
  std::array<uint8_t, kRecordBytes> record{};
  std::vector<uint8_t> setup;
  bool with_setup = true;
  bool with_platform_hob = true;

 private:
  sim::Machine& Machine() const { return const_cast<sim::Machine&>(machine); }
};

constexpr std::pair<uint32_t, uint32_t> kProgress{0x00000001, 0x00068005};
// Reported when the SMRAM set-up starts.
constexpr std::pair<uint32_t, uint32_t> kSmmProgress{0x00000001, 0x00068006};
constexpr std::pair<uint32_t, uint32_t> kError{0x80000002, 0x0006800D};

}  // namespace core_test

#endif  // TESTS_CORE_STARTUP_FIXTURE_H_
