// Shared set-up for the SMRAM tests: a simulated machine started as the DXE core would start the
// driver, a platform record published under the platform-data protocol, the registers the SMRAM
// code reads, and readers for what it left in configuration space, the boot script and the trace.
#ifndef TESTS_SMRAM_SMRAM_FIXTURE_H_
#define TESTS_SMRAM_SMRAM_FIXTURE_H_

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/firmware_services.h"
#include "harness/machine/driver_state.h"
#include "platform/smm_access.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "smram/smm_access.h"

namespace smram_test {

// Address form written out from its definition, independent of the driver's helper.
inline uint64_t Rb(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return (uint64_t(bus) << 24) + (uint64_t(dev) << 16) + (uint64_t(fn) << 8) + reg;
}
inline EFI_GUID Guid(const char* text) {
  EFI_GUID guid{};
  if (!sim::ParseGuid(text, &guid)) std::abort();
  return guid;
}
inline const EFI_GUID kSmmAccess2Guid = Guid("C2702B74-800C-4131-8746-8FB5B89CE4AC");
inline const EFI_GUID kFrameworkSmmAccessGuid = Guid("3792095A-E309-4C1E-AA01-85F5655A17F1");
inline const EFI_GUID kPlatformDataProtocolGuid = Guid("B980C346-4A52-4A3B-9AE3-2871EFE451B5");

// Status values as the UEFI specification numbers them.
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002;
constexpr uint64_t kBufferTooSmall = 0x8000000000000005;
constexpr uint64_t kDeviceError = 0x8000000000000007;
constexpr uint64_t kNotFound = 0x800000000000000E;
constexpr uint64_t kAccessDenied = 0x800000000000000F;

inline std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// "PCI_WRITE32 0x50A8=0x7E800000"; other opcodes by number.
inline std::string Describe(const sim::BootScriptEntry& e) {
  if (e.opcode == 4) {
    return "PCI_WRITE" + std::to_string(e.width) + " " + Hex(e.address) + "=" + Hex(e.value()) +
           (e.count != 1 ? " count=" + std::to_string(e.count) : "");
  }
  return "opcode " + std::to_string(e.opcode);
}

// Configuration accesses and boot-script records in the trace, in order:
// "pci R32 0x50D0", "pci W8 0xFF0C064C", "record".
inline std::string Describe(const sim::TraceEvent& e) {
  using Kind = sim::TraceEvent::Kind;
  if (e.kind == Kind::kService) {
    return e.service == "S3SaveState.Write" || e.service == "BootScriptSave.Write" ? "record" : "";
  }
  if (e.kind != Kind::kRead && e.kind != Kind::kWrite) return "";
  return std::string(e.space == sim::AccessSpace::kPci ? "pci " : "mmio ") + (e.kind == Kind::kRead ? "R" : "W") +
         std::to_string(e.width) + " " + Hex(e.address);
}

// A socket of the test board.
struct Socket {
  uint8_t valid;
  uint8_t iio_bus;
  uint8_t uncore_bus;
};

class SmramTest : public ::testing::Test {
 protected:
  SmramTest() { harness::ResetDriverState(); }
  ~SmramTest() override { harness::ResetDriverState(); }

  // Record byte 306 TsegSize; 577 + s SocketValid, 581 + s IioBus, 585 + s UncoreBus.
  void SetBoard(std::array<Socket, 4> board, uint32_t tseg_size) {
    sockets = board;
    for (unsigned s = 0; s < 4; ++s) {
      record_[577 + s] = board[s].valid;
      record_[581 + s] = board[s].iio_bus;
      record_[585 + s] = board[s].uncore_bus;
    }
    for (unsigned i = 0; i < 4; ++i) record_[306 + i] = uint8_t(tseg_size >> (8 * i));
  }

  // Every socket's IIO D5:F0 and uncore SMRAM control function present: the memory-top and TSEG
  // registers of each IIO bus, and the control register at D12:F6 (vendor ID 0x8086) or, with
  // at_d22, at D22:F0 with D12:F6 absent.
  void DescribeRegisters(uint32_t memory_top, uint32_t tseg_base_register, uint8_t control, bool at_d22 = false) {
    for (const Socket& s : sockets) {
      SetConfig(s.iio_bus, 5, 0, 0x00, 16, 0x8086);
      SetConfig(s.iio_bus, 5, 0, 0xD0, 32, memory_top);
      SetConfig(s.iio_bus, 5, 0, 0xA8, 32, tseg_base_register);
      SetConfig(s.iio_bus, 5, 0, 0xAC, 32, 0);
      if (at_d22) {
        SetConfig(s.uncore_bus, 22, 0, 0x00, 16, 0x8086);
        SetConfig(s.uncore_bus, 22, 0, 0x4C, 8, control);
      } else {
        SetConfig(s.uncore_bus, 12, 6, 0x00, 16, 0x8086);
        SetConfig(s.uncore_bus, 12, 6, 0x4C, 8, control);
      }
    }
  }

  // Starts the machine, points the service globals at it and publishes the record as the start-up
  // sequence does; the trace and the script start empty afterwards.
  void Start() {
    machine().Start();
    InitServiceGlobals(machine().image_handle(), machine().system_table());
    platform_data_ = record_;
    EFI_HANDLE handle = machine().image_handle();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &platform_data_, nullptr),
              EFI_SUCCESS);
    machine().trace().Clear();
    machine().boot_script().Clear();
  }

  EFI_STATUS Init() { return InitSmmAccess(machine().image_handle(), machine().system_table()); }

  // Starts and runs InitSmmAccess; the trace and the script start empty afterwards.
  void StartInstalled() {
    Start();
    ASSERT_EQ(Init(), EFI_SUCCESS);
    machine().trace().Clear();
    machine().boot_script().Clear();
  }

  // The interfaces a consumer finds.
  EFI_SMM_ACCESS2_PROTOCOL* PiInterface() {
    void* interface = nullptr;
    if (gBS->LocateProtocol(&kSmmAccess2Guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  }
  EFI_SMM_ACCESS_PROTOCOL* FrameworkInterface() {
    void* interface = nullptr;
    if (gBS->LocateProtocol(&kFrameworkSmmAccessGuid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_SMM_ACCESS_PROTOCOL*>(interface);
  }

  // The map as GetCapabilities hands it out.
  std::array<EFI_SMRAM_DESCRIPTOR, 2> Map() {
    std::array<EFI_SMRAM_DESCRIPTOR, 2> map{};
    UINTN size = sizeof map;
    EXPECT_EQ(SmmAccess2GetCapabilities(&SmmAccess2Instance, &size, map.data()), EFI_SUCCESS);
    return map;
  }

  void SetConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width, uint64_t value) {
    machine().pci().SetPowerOnValue({uint8_t(bus), uint8_t(dev), uint8_t(fn)}, uint16_t(reg), width, value);
  }
  uint64_t Config(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width) {
    return machine().pci().Read({uint8_t(bus), uint8_t(dev), uint8_t(fn)}, uint16_t(reg), width);
  }
  // Socket s's SMRAM control register at D12:F6 (or D22:F0) offset 0x4C.
  uint8_t Control(unsigned s, bool at_d22 = false) {
    return uint8_t(at_d22 ? Config(sockets[s].uncore_bus, 22, 0, 0x4C, 8) : Config(sockets[s].uncore_bus, 12, 6, 0x4C, 8));
  }

  std::vector<std::string> Script() {
    std::vector<std::string> out;
    for (const auto& e : machine().boot_script().entries()) out.push_back(Describe(e));
    return out;
  }
  std::vector<std::string> Accesses() {
    std::vector<std::string> out;
    for (const auto& e : machine().trace().events()) {
      std::string text = Describe(e);
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  size_t HardwareAccessCount() {
    size_t n = 0;
    for (const auto& e : machine().trace().events()) {
      n += (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) && !e.has_status;
    }
    return n;
  }

  sim::Machine& machine() { return *machine_; }
  // A machine never started, for the next boot; the driver's globals back to load-time values.
  void FreshMachine() {
    machine_.reset();
    machine_ = std::make_unique<sim::Machine>();
    harness::ResetDriverState();
  }

  std::array<Socket, 4> sockets{};

 private:
  std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
  uint8_t record_[851] = {};
  uint8_t* platform_data_ = nullptr;  // the protocol interface: one member, the record's address
};

// Two valid sockets, as on the default board.
constexpr std::array<Socket, 4> kTwoSockets = {{{1, 0x00, 0xFF}, {1, 0x80, 0x7F}, {0, 0, 0}, {0, 0, 0}}};

}  // namespace smram_test

#endif  // TESTS_SMRAM_SMRAM_FIXTURE_H_
