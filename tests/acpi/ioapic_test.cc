// I/O APIC set-up: the D5:F4 command and APIC-base registers (recorded), the APIC ID written
// through the window they place (not recorded), the socket loop, and the PCI I/O notification
// that sets MEMORY and BUS_MASTER on the I/O APIC functions only.
#include "acpi/ioapic.h"

#include "sim/boot_services.h"
#include "sim/mmio.h"
#include "sim/pci_io.h"
#include "tests/pcie/pcie_fixture.h"

namespace acpi_test {
namespace {

using namespace pcie_test;

constexpr unsigned kMemory = 0x200, kBusMaster = 0x400, kIo = 0x100;
// IIO buses of sockets 0 to 3 in the record (bytes 581..584); BusBase follows them.
constexpr uint8_t kBuses[4] = {0x00, 0x40, 0x80, 0xC0};

class IoApicTest : public PcieTest {
 protected:
  // Sockets 0 and 1 enabled, every socket's D5:F4 present with command 0x0100 and an I/O APIC of
  // its IIO on the machine.
  void Board(std::array<uint8_t, 4> enabled = {1, 1, 0, 0}) {
    for (unsigned s = 0; s < 4; ++s) {
      record_[343 + 52 * s] = enabled[s];
      record_[345 + 52 * s] = kBuses[s];
      record_[581 + s] = kBuses[s];
      SetConfig(kBuses[s], 5, 4, 0x00, 16, 0x8086);
      SetConfig(kBuses[s], 5, 4, 0x04, 16, 0x0100);
      if (s > 0) machine.mmio().AddIioIoApic(kBuses[s]);
    }
    Start();
    gIioPlatformData = record_;
    EFI_HANDLE handle = machine.image_handle();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &gIioPlatformData,
                                                     nullptr),
              EFI_SUCCESS);
    machine.trace().Clear();
  }
  uint32_t ApicId(size_t index) { return machine.mmio().io_apic(index).Register(0); }
  sim::PciIoDevices::Device* Install(unsigned bus, unsigned dev, unsigned fn, uint64_t supported, uint64_t current) {
    return machine.pci_io().Install(uint8_t(bus), uint8_t(dev), uint8_t(fn), supported, current);
  }

  uint8_t record_[851] = {};
};

TEST_F(IoApicTest, SocketZeroGetsDecodingItsWindowAndIdWithTwoRecordedEntries) {
  Board();
  SocketLoopCount = 1;

  EXPECT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);

  EXPECT_EQ(Config(0, 5, 4, 0x04, 16), 0x0106u);
  EXPECT_EQ(Config(0, 5, 4, 0x40, 16), 0x8010u);
  EXPECT_EQ(machine.mmio().IoApicWindowBase(0), 0xFEC01000u);
  EXPECT_EQ(ApicId(0), 0x02000000u);
  const std::vector<std::string> expected = {
      "MEM_WRITE16 " + Hex(Ecam(0, 5, 4, 0x04)) + "=0x106",
      "MEM_WRITE16 " + Hex(Ecam(0, 5, 4, 0x40)) + "=0x8010",
  };
  EXPECT_EQ(Script(), expected);
  // The ID goes in through the index and data registers, after the base is placed.
  const std::vector<std::string> window = {"mmio W32 0xFEC01000", "mmio W32 0xFEC01010"};
  EXPECT_EQ(AccessesIn(sim::AccessSpace::kMmio, 0xFEC00000, 0xFECFFFFF), window);
  // Socket 1 is enabled but beyond the loop bound.
  EXPECT_EQ(Config(0x40, 5, 4, 0x04, 16), 0x0100u);
  EXPECT_EQ(Config(0x40, 5, 4, 0x40, 16), 0u);
}

// The set-up addresses D5:F4 on the socket's BusBase; the notification knows the I/O APICs by the
// IIO buses of the record (bytes 582 to 584). Here the two differ: socket 0's BusBase is 0x10 while
// its IIO bus is 0, and socket 1's BusBase is 0x50 while its IIO bus is 0x40.
TEST_F(IoApicTest, SetUpFollowsBusBaseAndTheNotificationTheIioBuses) {
  record_[345] = 0x10;
  record_[345 + 52] = 0x50;
  record_[343] = 1;
  record_[581] = 0x00;
  record_[582] = 0x40;
  SetConfig(0x10, 5, 4, 0x00, 16, 0x8086);
  SetConfig(0x10, 5, 4, 0x04, 16, 0x0100);
  SetConfig(0x00, 5, 4, 0x00, 16, 0x8086);
  machine.mmio().SetIoApicBus(0, 0x10);
  Start();
  gIioPlatformData = record_;
  EFI_HANDLE handle = machine.image_handle();
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &gIioPlatformData, nullptr),
            EFI_SUCCESS);
  machine.trace().Clear();
  SocketLoopCount = 1;

  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);

  EXPECT_EQ(Config(0x10, 5, 4, 0x04, 16), 0x0106u);
  EXPECT_EQ(Config(0x10, 5, 4, 0x40, 16), 0x8010u);
  EXPECT_EQ(Config(0x00, 5, 4, 0x40, 16), 0u);
  EXPECT_EQ(ApicId(0), 0x02000000u);
  const std::vector<std::string> expected = {
      "MEM_WRITE16 " + Hex(Ecam(0x10, 5, 4, 0x04)) + "=0x106",
      "MEM_WRITE16 " + Hex(Ecam(0x10, 5, 4, 0x40)) + "=0x8010",
  };
  EXPECT_EQ(Script(), expected);

  sim::PciIoDevices::Device* iio_bus_1 = Install(0x40, 5, 4, kMemory | kBusMaster, 0);
  sim::PciIoDevices::Device* bus_base_1 = Install(0x50, 5, 4, kMemory | kBusMaster, 0);
  ASSERT_TRUE(iio_bus_1 && bus_base_1);
  EXPECT_EQ(iio_bus_1->current, uint64_t{kMemory | kBusMaster});
  EXPECT_EQ(bus_base_1->current, 0u);
  EXPECT_TRUE(bus_base_1->history.empty());
}

struct LoopCase {
  const char* name;
  uint8_t loop_count;
  std::array<uint8_t, 4> enabled;
  std::array<uint16_t, 4> base_register;  // D5:F4 0x40 per socket afterwards, 0 untouched
  std::array<uint32_t, 4> id_register;
};

class IoApicLoopTest : public IoApicTest, public ::testing::WithParamInterface<LoopCase> {};

// Sockets 1 to 3 are placed at 0xFEC02000, 0xFEC03000, 0xFEC04000 with IDs 3, 4, 5.
TEST_P(IoApicLoopTest, SetsUpEnabledSocketsBelowTheBound) {
  const LoopCase& c = GetParam();
  Board(c.enabled);
  SocketLoopCount = c.loop_count;

  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);

  for (unsigned s = 0; s < 4; ++s) {
    SCOPED_TRACE("socket " + std::to_string(s));
    EXPECT_EQ(Config(kBuses[s], 5, 4, 0x40, 16), c.base_register[s]);
    EXPECT_EQ(Config(kBuses[s], 5, 4, 0x04, 16), c.base_register[s] ? 0x0106u : 0x0100u);
    EXPECT_EQ(ApicId(s), c.id_register[s]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, IoApicLoopTest,
    ::testing::Values(LoopCase{"bound_1", 1, {1, 1, 1, 1}, {0x8010, 0, 0, 0}, {0x02000000, 0, 0, 0}},
                      LoopCase{"bound_0", 0, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                      LoopCase{"bound_4_socket_1_disabled",
                               4,
                               {1, 0, 1, 1},
                               {0x8010, 0, 0x8030, 0x8040},
                               {0x02000000, 0, 0x04000000, 0x05000000}},
                      LoopCase{"bound_2_socket_0_disabled", 2, {0, 1, 1, 1}, {0, 0x8020, 0, 0}, {0, 0x03000000, 0, 0}},
                      // A hook result above 4 never passes the four socket slots.
                      LoopCase{"bound_200",
                               200,
                               {1, 1, 1, 1},
                               {0x8010, 0x8020, 0x8030, 0x8040},
                               {0x02000000, 0x03000000, 0x04000000, 0x05000000}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST_F(IoApicTest, WithoutThePlatformDataProtocolNothingIsProgrammed) {
  Start();
  SocketLoopCount = 1;
  EXPECT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_NOT_FOUND);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
}

// A platform-data interface that carries no record is as good as none: nothing is programmed and
// no notification is registered.
TEST_F(IoApicTest, APlatformDataInterfaceWithoutARecordProgramsNothing) {
  Start();
  SocketLoopCount = 1;
  gIioPlatformData = nullptr;
  EFI_HANDLE handle = machine.image_handle();
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &gIioPlatformData, nullptr),
            EFI_SUCCESS);
  machine.trace().Clear();

  EXPECT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_NOT_FOUND);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
  EXPECT_EQ(gIoApicPciIoRegistration, nullptr);
}

struct NotifyCase {
  const char* name;
  unsigned bus, dev, fn;
  uint64_t supported, current;
  uint64_t after;
  size_t attribute_calls;
};

class IoApicNotifyTest : public IoApicTest, public ::testing::WithParamInterface<NotifyCase> {};

// Record IIO buses: socket 1 0x40, socket 2 0x80 and socket 3 0xC0; only socket 0 and 1 present.
TEST_P(IoApicNotifyTest, OnlyTheIoApicFunctionsGainMemoryAndBusMaster) {
  const NotifyCase& c = GetParam();
  Board({1, 1, 0, 0});
  SocketLoopCount = 1;
  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);

  sim::PciIoDevices::Device* device = Install(c.bus, c.dev, c.fn, c.supported, c.current);
  ASSERT_NE(device, nullptr);

  EXPECT_EQ(device->current, c.after);
  ASSERT_EQ(device->history.size(), c.attribute_calls);
  if (c.attribute_calls == 3) {
    EXPECT_EQ(device->history[0].operation, EfiPciIoAttributeOperationSupported);
    EXPECT_EQ(device->history[1].operation, EfiPciIoAttributeOperationGet);
    EXPECT_EQ(device->history[2].operation, EfiPciIoAttributeOperationSet);
    EXPECT_EQ(device->history[2].attributes, c.after);
  }
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Locations, IoApicNotifyTest,
    ::testing::Values(
        NotifyCase{"bus0_d5f4", 0x00, 5, 4, kIo | kMemory | kBusMaster, 0, kMemory | kBusMaster, 3},
        NotifyCase{"bus0_d5f0", 0x00, 5, 0, kIo | kMemory | kBusMaster, 0, 0, 0},
        NotifyCase{"bus0_d4f4", 0x00, 4, 4, kIo | kMemory | kBusMaster, 0, 0, 0},
        NotifyCase{"socket1_iio_bus", 0x40, 5, 4, kIo | kMemory | kBusMaster, 0, kMemory | kBusMaster, 3},
        // Socket 2 is not present, its record bus still counts.
        NotifyCase{"absent_socket2_iio_bus", 0x80, 5, 4, kMemory | kBusMaster, 0, kMemory | kBusMaster, 3},
        NotifyCase{"socket3_iio_bus", 0xC0, 5, 4, kMemory | kBusMaster, 0, kMemory | kBusMaster, 3},
        NotifyCase{"other_bus", 0x33, 5, 4, kIo | kMemory | kBusMaster, 0, 0, 0},
        // Only BUS_MASTER supported: only it is added; IO, already set, stays.
        NotifyCase{"bus_master_only", 0x00, 5, 4, kIo | kBusMaster, kIo, kIo | kBusMaster, 3}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

TEST_F(IoApicTest, EveryInstanceInstalledBeforeTheNotificationRunsIsHandled) {
  Board();
  SocketLoopCount = 1;
  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);

  // At TPL_NOTIFY the callback waits; both installations are pending when it runs once.
  const EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  sim::PciIoDevices::Device* first = Install(0x00, 5, 4, kIo | kMemory | kBusMaster, 0);
  sim::PciIoDevices::Device* second = Install(0x40, 5, 4, kIo | kMemory | kBusMaster, 0);
  sim::PciIoDevices::Device* other = Install(0x00, 5, 0, kIo | kMemory | kBusMaster, 0);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->history.size(), 0u);
  gBS->RestoreTPL(old);

  EXPECT_EQ(first->current, uint64_t{kMemory | kBusMaster});
  EXPECT_EQ(second->current, uint64_t{kMemory | kBusMaster});
  EXPECT_EQ(other->current, 0u);
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

TEST_F(IoApicTest, ANotificationWithNothingNewTouchesNothing) {
  Board();
  SocketLoopCount = 1;
  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);
  sim::PciIoDevices::Device* device = Install(0x00, 5, 4, kMemory | kBusMaster, 0);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->history.size(), 3u);

  IoApicPciIoNotify(nullptr, nullptr);

  EXPECT_EQ(device->history.size(), 3u);
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

TEST_F(IoApicTest, AFailedCreateEventProgramsTheRegistersButRegistersNoNotification) {
  Board();
  SocketLoopCount = 1;
  machine.faults().Add("CreateEvent");
  ASSERT_EQ(InitIoApics(machine.image_handle(), machine.system_table()), EFI_SUCCESS);
  EXPECT_EQ(Config(0, 5, 4, 0x40, 16), 0x8010u);
  EXPECT_EQ(ApicId(0), 0x02000000u);

  sim::PciIoDevices::Device* device = Install(0x00, 5, 4, kMemory | kBusMaster, 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->current, 0u);
}

}  // namespace
}  // namespace acpi_test
