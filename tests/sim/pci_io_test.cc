// PCI I/O protocol instances: installation notifies, location and the attribute operations.
#include "sim/pci_io.h"

#include <gtest/gtest.h>

#include "platform/efi_system_table.h"
#include "platform/pci_io.h"
#include "sim/boot_services.h"
#include "sim/machine.h"
#include "sim/pci_config.h"

namespace sim {
namespace {

// Simulated PCI I/O protocol instances are installed on a Machine and driven through the function
// pointers of EFI_PCI_IO_PROTOCOL, as a driver would use them. The checks then compare returned
// statuses with the instance's own record (current mask, operation history) and with the
// configuration registers behind it. Install fixes the supported and starting attribute masks, and
// attribute operations afterwards move the current mask and the command register together. Each
// case builds its own Machine, so attributes, registers and injected faults do not carry over.
constexpr UINT64 kIo = EFI_PCI_IO_ATTRIBUTE_IO;
constexpr UINT64 kMemory = EFI_PCI_IO_ATTRIBUTE_MEMORY;
constexpr UINT64 kBusMaster = EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// Passed as the event context, so it must outlive the event's last run. RegisterProtocolNotify
// fills registration, and the callback needs that value to ask for the handles belonging to this
// registration.
struct NotifyLog {
  void* registration = nullptr;
  int runs = 0;
  // Device 99 and function 99 cannot occur on PCI (limits 31 and 7), and the test installs on
  // another bus, so values left at 99 show that GetLocation never filled them.
  UINTN bus = 99, device = 99, function = 99;
};

// A notify function receives only its event and context, so the boot services come from
// Machine::Current(). It takes the first newly reported handle, opens its protocol and stores the
// location in the log.
VOID EFIAPI OnPciIo(EFI_EVENT, VOID* context) {
  auto* log = static_cast<NotifyLog*>(context);
  // Counted before the lookup, so a run that finds no handle is still visible to the test.
  ++log->runs;
  BootServices& boot = Machine::Current().boot();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // ByRegisterNotify searches by the registration value and reports handles that are new to it, so
  // an instance seen in an earlier run is not handed out again.
  if (boot.LocateHandleBuffer(ByRegisterNotify, &kPciIoProtocolGuid, log->registration, &count, &handles) !=
          EFI_SUCCESS ||
      count == 0) {
    return;
  }
  void* interface = nullptr;
  if (boot.HandleProtocol(handles[0], &kPciIoProtocolGuid, &interface) == EFI_SUCCESS) {
    auto* pci_io = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
    // The log does not keep the segment, but GetLocation still needs somewhere to put it.
    UINTN segment = 0;
    (void)pci_io->GetLocation(pci_io, &segment, &log->bus, &log->device, &log->function);
  }
  (void)boot.FreePool(handles);
}

TEST(PciIoTest, InstallationFiresRegisteredNotifyAndGetLocationNamesTheFunction) {
  Machine machine;
  NotifyLog log;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(machine.boot().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciIo, &log, &event), EFI_SUCCESS);
  ASSERT_EQ(machine.boot().RegisterProtocolNotify(&kPciIoProtocolGuid, event, &log.registration), EFI_SUCCESS);
  // Taken after registration, so the later comparison counts only runs caused by Install, whatever
  // registering did.
  const int runs_after_registration = log.runs;

  // Starts as an error so that EFI_SUCCESS below must have been written by Install.
  EFI_STATUS status = EFI_NOT_READY;
  PciIoDevices::Device* device = machine.pci_io().Install(0x17, 5, 4, kMemory | kBusMaster, 0, 0, &status);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_NE(device->handle, nullptr);
  // The notify has already run when Install returns; nothing here has to signal or dispatch the
  // event.
  EXPECT_EQ(log.runs, runs_after_registration + 1);
  EXPECT_EQ(log.bus, 0x17u);
  EXPECT_EQ(log.device, 5u);
  EXPECT_EQ(log.function, 4u);
  EXPECT_EQ(machine.pci_io().Find(0x17, 5, 4), device);
  // Same bus and device but another function: Find must compare all three parts.
  EXPECT_EQ(machine.pci_io().Find(0x17, 5, 0), nullptr);
}

TEST(PciIoTest, AttributeOperations) {
  const struct {
    const char* name;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation;
    // The first two masks go to Install and the argument to the operation; after is what Get must
    // then report. Set replaces the mask while Enable adds to it: from kIo, Set with kMemory |
    // kBusMaster drops kIo, but Enable with kBusMaster gives kIo | kBusMaster. One unsupported bit
    // refuses the whole request, so the supported kMemory in the first case is not applied either.
    UINT64 supported, current, argument;
    EFI_STATUS status;
    UINT64 after;
  } cases[] = {
      {"set unsupported", EfiPciIoAttributeOperationSet, kMemory | kBusMaster, kBusMaster, kIo | kMemory,
       EFI_UNSUPPORTED, kBusMaster},
      {"set supported", EfiPciIoAttributeOperationSet, kIo | kMemory | kBusMaster, kIo, kMemory | kBusMaster,
       EFI_SUCCESS, kMemory | kBusMaster},
      {"enable keeps others", EfiPciIoAttributeOperationEnable, kIo | kBusMaster, kIo, kBusMaster, EFI_SUCCESS,
       kIo | kBusMaster},
      {"enable unsupported", EfiPciIoAttributeOperationEnable, kBusMaster, 0, kMemory | kBusMaster, EFI_UNSUPPORTED,
       0},
      {"disable", EfiPciIoAttributeOperationDisable, kIo | kMemory, kIo | kMemory, kMemory, EFI_SUCCESS, kIo},
      {"disable unsupported", EfiPciIoAttributeOperationDisable, kIo, kIo, kMemory, EFI_UNSUPPORTED, kIo},
      {"bad operation", EfiPciIoAttributeOperationMaximum, kIo, kIo, kIo, EFI_INVALID_PARAMETER, kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    PciIoDevices::Device* device = machine.pci_io().Install(0, 5, 4, c.supported, c.current);
    ASSERT_NE(device, nullptr);
    EFI_PCI_IO_PROTOCOL* pci_io = &device->protocol;
    // Operations that change attributes work without a result pointer, unlike Get and Supported.
    EXPECT_EQ(pci_io->Attributes(pci_io, c.operation, c.argument, nullptr), c.status);
    UINT64 current = 0;
    ASSERT_EQ(pci_io->Attributes(pci_io, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
    EXPECT_EQ(current, c.after);
    // Get is recorded too, so the operation under test is entry 0 and the read-back entry 1.
    // Refused operations also leave an entry, with before and after equal.
    ASSERT_EQ(device->history.size(), 2u);
    EXPECT_EQ(device->history[0].operation, c.operation);
    EXPECT_EQ(device->history[0].before, c.current);
    EXPECT_EQ(device->history[0].after, c.after);
    EXPECT_EQ(device->history[0].status, c.status);
  }
}

TEST(PciIoTest, GetAndSupportedNeedAResultAndOtherMembersAreUnsupported) {
  Machine machine;
  PciIoDevices::Device* device = machine.pci_io().Install(0, 5, 4, kMemory | kBusMaster, kBusMaster);
  ASSERT_NE(device, nullptr);
  EFI_PCI_IO_PROTOCOL* p = &device->protocol;
  UINT64 value = 0;
  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationSupported, 0, &value), EFI_SUCCESS);
  // The full mask given to Install, not the current one, which holds only kBusMaster.
  EXPECT_EQ(value, kMemory | kBusMaster);
  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationSupported, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetLocation(p, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  UINT32 word = 0;
  VOID* ptr = nullptr;
  UINTN n = 0;
  EFI_PHYSICAL_ADDRESS da = 0;
  EXPECT_EQ(p->PollMem(p, EfiPciIoWidthUint32, 0, 0, 0, 0, 0, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(p->PollIo(p, EfiPciIoWidthUint32, 0, 0, 0, 0, 0, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 0, 0, 1, &word), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Mem.Write(p, EfiPciIoWidthUint32, 0, 0, 1, &word), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Io.Read(p, EfiPciIoWidthUint32, 0, 0, 1, &word), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Io.Write(p, EfiPciIoWidthUint32, 0, 0, 1, &word), EFI_UNSUPPORTED);
  EXPECT_EQ(p->CopyMem(p, EfiPciIoWidthUint32, 0, 0, 0, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Map(p, 0, &word, &n, &da, &ptr), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Unmap(p, ptr), EFI_UNSUPPORTED);
  EXPECT_EQ(p->AllocateBuffer(p, 0, 0, 1, &ptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(p->FreeBuffer(p, 1, ptr), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Flush(p), EFI_UNSUPPORTED);
  EXPECT_EQ(p->GetBarAttributes(p, 0, &value, &ptr), EFI_UNSUPPORTED);
  EXPECT_EQ(p->SetBarAttributes(p, 0, 0, &value, &value), EFI_UNSUPPORTED);
}

// Configuration access and the decode attributes go through the fabric's configuration cycles.
TEST(PciIoTest, ConfigurationAndCommandBitsReachTheFunctionUnlessItIsHidden) {
  Machine machine;
  machine.pci().SetPowerOnValue({0, 5, 4}, 0x00, 32, 0x0E2C8086);
  machine.pci().SetPowerOnValue({0, 5, 4}, 0x04, 16, 0x0100);
  // A second function of the same device, so that hiding one can be checked apart from the other.
  machine.pci().SetPowerOnValue({0, 5, 2}, 0x04, 16, 0x0000);
  machine.pci().AddFunctionHideUnit(0, 0xFF);
  PciIoDevices::Device* visible = machine.pci_io().Install(0, 5, 4, kIo | kMemory | kBusMaster, 0);
  PciIoDevices::Device* hidden = machine.pci_io().Install(0, 5, 2, kIo | kMemory | kBusMaster, 0);
  ASSERT_TRUE(visible && hidden);
  EFI_PCI_IO_PROTOCOL* p = &visible->protocol;

  UINT32 id = 0;
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint32, 0, 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0x0E2C8086u);
  UINT16 pair[2] = {};
  // Two words from offset 0: the dword 0x0E2C8086 is little-endian, so pair[0] gets 0x8086 and
  // pair[1], from offset 2, gets 0x0E2C.
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0, 2, pair), EFI_SUCCESS);
  EXPECT_EQ(pair[1], 0x0E2Cu);
  // 0xFFE + 4 is 0x1002, past the 0x1000 bytes of a function's configuration space.
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint32, 0xFFE, 1, &id), EFI_UNSUPPORTED);
  // The first dword at 0xFFC would fit, but the second would start at 0x1000, so the range is
  // judged as a whole.
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint32, 0xFFC, 2, &id), EFI_UNSUPPORTED);

  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationSet, kMemory | kBusMaster, nullptr), EFI_SUCCESS);
  // Memory decode is command bit 1 and bus master bit 2: 0x0100 | 0x0002 | 0x0004 = 0x0106. Bit 8
  // came from the power-on value and must survive, so the register is updated rather than
  // overwritten.
  EXPECT_EQ(machine.pci().Read({0, 5, 4}, 0x04, 16), 0x0106u);
  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationDisable, kMemory, nullptr), EFI_SUCCESS);
  EXPECT_EQ(machine.pci().Read({0, 5, 4}, 0x04, 16), 0x0104u);
  EXPECT_EQ(p->Attributes(p, EfiPciIoAttributeOperationEnable, kIo, nullptr), EFI_SUCCESS);
  EXPECT_EQ(machine.pci().Read({0, 5, 4}, 0x04, 16), 0x0105u);

  // D5:F2 hidden by the socket's unit (FF:0B.3 +0xB8, bit 5): all ones, writes dropped.
  machine.pci().Write({0xFF, 11, 3}, 0xB8, 32, 1u << 5);
  EFI_PCI_IO_PROTOCOL* h = &hidden->protocol;
  // Hiding is not an error to the caller: the access succeeds and only the data, all ones, tells.
  EXPECT_EQ(h->Pci.Read(h, EfiPciIoWidthUint32, 0, 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  UINT16 command = 0x0007;
  EXPECT_EQ(h->Pci.Write(h, EfiPciIoWidthUint16, 0x04, 1, &command), EFI_SUCCESS);
  // Set still reports success although its command register write is dropped like the one before.
  EXPECT_EQ(h->Attributes(h, EfiPciIoAttributeOperationSet, kMemory | kBusMaster, nullptr), EFI_SUCCESS);
  // This read goes straight to the store and is not affected by hiding, so 0x0000 shows that
  // neither write landed.
  EXPECT_EQ(machine.pci().Read({0, 5, 2}, 0x04, 16), 0x0000u);
  // Shown again, it has what it had.
  machine.pci().Write({0xFF, 11, 3}, 0xB8, 32, 0);
  // command still holds 0x0007 from the dropped write, so the zero expected next must come from
  // this read.
  EXPECT_EQ(h->Pci.Read(h, EfiPciIoWidthUint16, 0x04, 1, &command), EFI_SUCCESS);
  EXPECT_EQ(command, 0x0000u);
}

// A refused Set, Enable or Disable changes nothing, the command register included: decode bits that
// were set by other means (an enhanced-window write, before the bus driver produced the instance)
// stay as they are.
TEST(PciIoTest, ARefusedAttributeChangeLeavesTheCommandRegisterAlone) {
  for (const EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation :
       {EfiPciIoAttributeOperationSet, EfiPciIoAttributeOperationEnable, EfiPciIoAttributeOperationDisable}) {
    SCOPED_TRACE(int(operation));
    Machine machine;
    machine.pci().SetPowerOnValue({0, 5, 4}, 0x00, 32, 0x0E2C8086);
    // Memory and bus master are on in the register while Install is given a current mask of 0, so
    // the two disagree on purpose.
    machine.pci().SetPowerOnValue({0, 5, 4}, 0x04, 16, 0x0006);
    PciIoDevices::Device* device = machine.pci_io().Install(0, 5, 4, kMemory | kBusMaster, 0);
    ASSERT_NE(device, nullptr);
    EFI_PCI_IO_PROTOCOL* p = &device->protocol;
    // kIo is unsupported but kMemory is not. Applying just the supported part would show: Disable
    // would turn 0x0006 into 0x0004, and Enable or Set would make current nonzero.
    EXPECT_EQ(p->Attributes(p, operation, kIo | kMemory, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(device->current, 0u);
    EXPECT_EQ(machine.pci().Read({0, 5, 4}, 0x04, 16), 0x0006u);
  }
}

TEST(PciIoTest, FailedInstallationLeavesNoDevice) {
  Machine machine;
  // Both installation services are made to fail, so the test does not depend on which one Install
  // calls.
  machine.faults().Add("InstallMultipleProtocolInterfaces");
  machine.faults().Add("InstallProtocolInterface");
  // Starts as success, so the error checked below must come from Install.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(machine.pci_io().Install(0, 5, 4, kMemory, 0, 0, &status), nullptr);
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_TRUE(machine.pci_io().devices().empty());
}

}  // namespace
}  // namespace sim
