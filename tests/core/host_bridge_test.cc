// The host bridge: its IDs copied into the subsystem ID registers (and their place in the start-up
// sequence), and the MMIO page at configuration offset 0x50 with its fallbacks.
#include "core/host_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/platform_data.h"
#include "tests/core/resource_fixture.h"
#include "tests/core/startup_fixture.h"

namespace core_test {
namespace {

constexpr sim::PciFunction kHostBridge{0, 0, 0};
constexpr EFI_STATUS kNotAvailableYet = 0xA000000000000002ULL;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Root-bridge configuration accesses and boot-script records in the trace, in order.
std::vector<std::string> PciAccessesAndRecords(const sim::Machine& machine) {
  std::vector<std::string> out;
  for (const sim::TraceEvent& e : const_cast<sim::Machine&>(machine).trace().events()) {
    if (e.kind == sim::TraceEvent::Kind::kService && e.service == "S3SaveState.Write") {
      out.push_back("record");
    } else if ((e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) &&
               e.space == sim::AccessSpace::kPci) {
      out.push_back(std::string(e.kind == sim::TraceEvent::Kind::kRead ? "R" : "W") + std::to_string(e.width) + " " +
                    Hex(e.address));
    }
  }
  return out;
}

// In the start-up sequence the device ID is copied first, then the vendor ID; each write is
// recorded after it, as a 16-bit PCI configuration write at the host bridge's root-bridge address.
TEST_F(StartupTest, HostBridgeIdsAreCopiedDeviceIdFirst) {
  machine.pci().SetPowerOnValue(kHostBridge, 0x00, 16, 0x8086);
  machine.pci().SetPowerOnValue(kHostBridge, 0x02, 16, 0x0E00);
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  EXPECT_EQ(machine.pci().Read(kHostBridge, 0x2C, 16), 0x8086u);
  EXPECT_EQ(machine.pci().Read(kHostBridge, 0x2E, 16), 0x0E00u);

  const auto& script = machine.boot_script().entries();
  ASSERT_GE(script.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(script[i].opcode, 4) << i;  // PCI_CONFIG_WRITE
    EXPECT_EQ(script[i].width, 16u) << i;
    EXPECT_EQ(script[i].count, 1u) << i;
  }
  EXPECT_EQ(script[0].address, 0x2Eu);
  EXPECT_EQ(script[0].value(), 0x0E00u);
  EXPECT_EQ(script[1].address, 0x2Cu);
  EXPECT_EQ(script[1].value(), 0x8086u);

  const std::vector<std::string> trace = PciAccessesAndRecords(machine);
  ASSERT_GE(trace.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 6),
            (std::vector<std::string>{"R16 0x2", "W16 0x2E", "record", "R16 0x0", "W16 0x2C", "record"}));
}

// The fixed ranges are reserved before the root-bridge lookup, and stay reserved when the
// start-up fails right after; a start-up without DXE services goes on without them.
// In the start-up sequence the ID copies come after the Setup load and before the root ports
// (the first root-port read is D1:F0's vendor ID), and the MMIO page after "SetupCpuFeatures" is
// stored and before the SMRAM set-up starts; the page is written before it is recorded.
TEST_F(StartupTest, HostBridgeStepsTakeTheirPlacesInTheStartUp) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  const auto& events = machine.trace().events();
  auto first = [&](size_t from, const std::function<bool(const sim::TraceEvent&)>& matches) {
    for (size_t i = from; i < events.size(); ++i) {
      if (matches(events[i])) return i;
    }
    ADD_FAILURE() << "not found after event " << from;
    return events.size();
  };
  auto pci_write = [](uint64_t address) {
    return [address](const sim::TraceEvent& e) {
      return e.kind == sim::TraceEvent::Kind::kWrite && e.space == sim::AccessSpace::kPci && e.address == address;
    };
  };
  auto service = [](const char* name, const char* detail) {
    return [name, detail](const sim::TraceEvent& e) {
      return e.kind == sim::TraceEvent::Kind::kService && e.service == name &&
             e.Detail().find(detail) != std::string::npos;
    };
  };

  const size_t setup_read = first(0, service("GetVariable", "\"Setup\""));
  const size_t device_id_copy = first(setup_read, pci_write(0x2E));
  const size_t vendor_id_copy = first(device_id_copy, pci_write(0x2C));
  const size_t root_port_read = first(0, [](const sim::TraceEvent& e) {
    return e.kind == sim::TraceEvent::Kind::kRead && e.space == sim::AccessSpace::kPci &&
           (e.address & 0x00FFFFFF) == RootBridgeAddress(0, 1, 0, 0);
  });
  EXPECT_LT(vendor_id_copy, root_port_read);

  const size_t features_stored = first(0, service("SetVariable", "\"SetupCpuFeatures\""));
  const size_t page_written = first(0, pci_write(0x50));
  // The next write or record after the page is the page's PCI configuration record.
  const size_t page_recorded = first(page_written + 1, [](const sim::TraceEvent& e) {
    return e.kind == sim::TraceEvent::Kind::kWrite ||
           (e.kind == sim::TraceEvent::Kind::kService && e.service == "S3SaveState.Write");
  });
  ASSERT_LT(page_recorded, events.size());
  EXPECT_EQ(events[page_recorded].service, "S3SaveState.Write");
  EXPECT_NE(events[page_recorded].Detail().find("opcode=0x4"), std::string::npos);
  const size_t smram_start = first(0, [](const sim::TraceEvent& e) {
    return e.kind == sim::TraceEvent::Kind::kStatusCode && e.value == 0x00068006;
  });
  EXPECT_LT(features_stored, page_written);
  EXPECT_LT(page_recorded, smram_start);
}

TEST_F(StartupTest, FixedRangesAreReservedFirstAndTheirResultIsIgnored) {
  machine.providers().root_bridge_io = false;
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  bool window_owned = false;
  for (const auto& d : machine.gcd().memory_map()) {
    if (d.BaseAddress <= 0xE0000000 && 0xE0000000 - d.BaseAddress < d.Length) {
      window_owned = d.ImageHandle == machine.image_handle() && d.Attributes == 0x8000000000000001ULL;
    }
  }
  EXPECT_TRUE(window_owned);
}

TEST_F(StartupTest, StartsWithoutDxeServices) {
  StartBoard();
  ASSERT_EQ(machine.InstallConfigurationTable(kDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(IioInitEntryPoint(machine.image_handle(), machine.system_table()), EFI_SUCCESS);
  EXPECT_TRUE(machine.gcd().changes().empty());
}

// A device ID that cannot be read is not copied: the subsystem ID keeps its value and nothing is
// recorded for it; the vendor ID is copied all the same.
TEST_F(ResourceTest, AnUnreadableIdIsNotCopied) {
  machine.pci().SetPowerOnValue(kHostBridge, 0x00, 16, 0x8086);
  machine.pci().SetPowerOnValue(kHostBridge, 0x02, 16, 0x0E00);
  machine.pci().SetPowerOnValue(kHostBridge, 0x2E, 16, 0x1234);
  Start();
  machine.faults().Add("PciRead", "0x2");

  CopyHostBridgeDeviceId();
  CopyHostBridgeVendorId();

  EXPECT_EQ(machine.pci().Read(kHostBridge, 0x2E, 16), 0x1234u);
  EXPECT_EQ(machine.pci().Read(kHostBridge, 0x2C, 16), 0x8086u);
  ASSERT_EQ(machine.boot_script().entries().size(), 1u);
  EXPECT_EQ(machine.boot_script().entries()[0].address, 0x2Cu);
}

// A board for the MMIO page: MMIO from 0xC0000000 to 0xE0000000 free, the platform record
// published with socket 0's LowMmioBase (record offset 363) and LowMmioLimit (367).
class MmioPageTest : public ResourceTest {
 protected:
  void StartWithRecord(uint32_t low_mmio_base, uint32_t low_mmio_limit, bool publish = true) {
    AddMemory(EfiGcdMemoryTypeMemoryMappedIo, 0xC0000000, 0x20000000, kMmioCapabilities);
    machine.pci().SetPowerOnValue(kHostBridge, 0x00, 32, 0x0E008086);
    Start();
    for (unsigned i = 0; i < 4; ++i) {
      record_[363 + i] = static_cast<uint8_t>(low_mmio_base >> (8 * i));
      record_[367 + i] = static_cast<uint8_t>(low_mmio_limit >> (8 * i));
    }
    gIioPlatformData = record_;
    if (publish) {
      EFI_HANDLE handle = image;
      ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kIioPlatformDataProtocolGuid, &gIioPlatformData,
                                                       nullptr),
                EFI_SUCCESS);
    }
    machine.boot_script().Clear();
  }

  uint32_t Register50() { return static_cast<uint32_t>(machine.pci().Read(kHostBridge, 0x50, 32)); }

  // The one entry the step records: a 32-bit PCI configuration write of Page at 0x50.
  void ExpectRecorded(uint32_t page) {
    const auto& script = machine.boot_script().entries();
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0].opcode, 4);
    EXPECT_EQ(script[0].width, 32u);
    EXPECT_EQ(script[0].address, 0x50u);
    EXPECT_EQ(script[0].count, 1u);
    EXPECT_EQ(script[0].value(), page);
  }

  uint8_t record_[851] = {};
};

struct PageCase {
  const char* name;
  uint32_t limit;
  bool top_page_taken;  // 0xCFFFF000 allocated to another image before
  uint32_t page;
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

class TopPageTest : public MmioPageTest, public ::testing::WithParamInterface<PageCase> {};

// The highest free 4 KB page that lies wholly at or below LowMmioLimit goes to the driver, and its
// address is programmed and recorded at 0x50.
TEST_P(TopPageTest, TheHighestFreePageAtOrBelowTheLimitIsProgrammed) {
  const PageCase& c = GetParam();
  StartWithRecord(0x90000001, c.limit);
  if (c.top_page_taken) {
    EFI_PHYSICAL_ADDRESS base = 0xCFFFF000;
    ASSERT_EQ(machine.gcd().table()->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
                                                         0x1000, &base, other_image, nullptr),
              EFI_SUCCESS);
  }

  EXPECT_EQ(ProgramHostBridgeMmioPage(image, machine.system_table()), EFI_SUCCESS);

  EXPECT_EQ(Register50(), c.page);
  ExpectRecorded(c.page);
  EXPECT_LE(uint64_t(c.page) + 0xFFF, c.limit);
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Memory(c.page);
  EXPECT_EQ(d.BaseAddress, c.page);
  EXPECT_EQ(d.Length, 0x1000u);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.ImageHandle, image);
  EXPECT_EQ(d.DeviceHandle, nullptr);

  const std::vector<sim::GcdChange> calls = Calls("AllocateMemorySpace");
  ASSERT_FALSE(calls.empty());
  const sim::GcdChange& request = calls.back();
  EXPECT_EQ(request.allocate_type, 4u);  // max address, top down
  EXPECT_EQ(request.gcd_type, 3u);
  EXPECT_EQ(request.alignment, 12u);
  EXPECT_EQ(request.length, 0x1000u);
  EXPECT_EQ(request.base, c.limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, TopPageTest,
                         ::testing::Values(PageCase{"limit_at_a_page_end", 0xCFFFFFFF, false, 0xCFFFF000},
                                           PageCase{"limit_inside_a_page", 0xCFFFF7FF, false, 0xCFFFE000},
                                           PageCase{"top_page_taken", 0xCFFFFFFF, true, 0xCFFFE000}),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// No page below the limit: LowMmioBase with bit 0 cleared (an odd base loses one), and the
// allocation's error. Without DXE services the same fallback, with EFI_NOT_AVAILABLE_YET.
TEST_F(MmioPageTest, WithoutAPageBelowTheLimitLowMmioBaseIsProgrammed) {
  StartWithRecord(0x90000001, 0xBFFFFFFF);  // all MMIO lies above

  EXPECT_EQ(ProgramHostBridgeMmioPage(image, machine.system_table()), EFI_NOT_FOUND);

  EXPECT_EQ(Register50(), 0x90000000u);
  ExpectRecorded(0x90000000);
}

TEST_F(MmioPageTest, WithoutDxeServicesLowMmioBaseIsProgrammed) {
  StartWithRecord(0x90000003, 0xCFFFFFFF);
  ASSERT_EQ(machine.InstallConfigurationTable(kDxeServicesTableGuid, nullptr), EFI_SUCCESS);

  EXPECT_EQ(ProgramHostBridgeMmioPage(image, machine.system_table()), kNotAvailableYet);

  EXPECT_EQ(Register50(), 0x90000002u);
  ExpectRecorded(0x90000002);
  EXPECT_TRUE(machine.gcd().changes().empty());
}

// Without the platform record 0xF0000000 is programmed and recorded, no page is allocated, and
// the lookup's error is returned.
TEST_F(MmioPageTest, WithoutThePlatformRecordTheFallbackPageIsProgrammed) {
  StartWithRecord(0x90000000, 0xCFFFFFFF, /*publish=*/false);

  EXPECT_EQ(ProgramHostBridgeMmioPage(image, machine.system_table()), EFI_NOT_FOUND);

  EXPECT_EQ(Register50(), 0xF0000000u);
  ExpectRecorded(0xF0000000);
  EXPECT_TRUE(Calls("AllocateMemorySpace").empty());
}

// A platform-data interface that carries no record is no record either: 0xF0000000, no page.
TEST_F(MmioPageTest, AnInterfaceWithoutARecordGivesTheFallbackPage) {
  StartWithRecord(0x90000000, 0xCFFFFFFF, /*publish=*/false);
  static UINT8* no_record = nullptr;
  EFI_HANDLE handle = image;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kIioPlatformDataProtocolGuid, &no_record, nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(ProgramHostBridgeMmioPage(image, machine.system_table()), EFI_NOT_FOUND);

  EXPECT_EQ(Register50(), 0xF0000000u);
  ExpectRecorded(0xF0000000);
  EXPECT_TRUE(Calls("AllocateMemorySpace").empty());
}

}  // namespace
}  // namespace core_test
