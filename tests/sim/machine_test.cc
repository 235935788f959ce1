// The simulated machine: what Start() leaves for the driver (configuration table, providers'
// protocols, image handle), configuration-table changes, the status-code protocol, GUID text.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/acpi.h"
#include "platform/boot_script_save.h"
#include "platform/dxe_services.h"
#include "platform/hob.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/status_code.h"
#include "sim/acpi_tables.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/gcd.h"
#include "sim/hob_builder.h"
#include "sim/pci_root_bridge.h"
#include "sim/status_codes.h"
#include "sim/variables.h"

namespace sim {
namespace {

// Searches the system table as it is at the time of the call, so it sees entries added or removed
// since. An entry whose table is null would look the same as no entry, which is why the removal
// test also checks the entry count.
void* ConfigurationTable(Machine& machine, const EFI_GUID& guid) {
  const EFI_SYSTEM_TABLE* st = machine.system_table();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEquals(st->ConfigurationTable[i].VendorGuid, guid)) {
      return st->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

TEST(MachineTest, StartLeavesWhatTheDxeCoreHandsADriver) {
  Machine machine;
  machine.Start();
  EXPECT_EQ(&Machine::Current(), &machine);
  EFI_SYSTEM_TABLE* st = machine.system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices, machine.boot().table());
  EXPECT_EQ(st->RuntimeServices, machine.variables().table());

  // The HOB list starts with the hand-off HOB; DXE services are the GCD's table.
  auto* hobs = static_cast<const uint16_t*>(ConfigurationTable(machine, kHobListGuid));
  // Stops here on a missing list, because the next line reads through the pointer. The type is the
  // first 16-bit field of a HOB header.
  ASSERT_NE(hobs, nullptr);
  EXPECT_EQ(hobs[0], 1);  // EFI_HOB_TYPE_HANDOFF
  EXPECT_EQ(ConfigurationTable(machine, kDxeServicesTableGuid), machine.gcd().table());

  // Each provider's protocol on a handle of its own; the framework boot script is off by default.
  struct Expected {
    const EFI_GUID* guid;
    void* interface;
  } const expected[] = {
      {&kPciRootBridgeIoProtocolGuid, machine.root_bridge().protocol()},
      {&kS3SaveStateProtocolGuid, machine.boot_script().save_state_protocol()},
      {&kStatusCodeRuntimeProtocolGuid, machine.status_codes().protocol()},
      {&kAcpiSdtProtocolGuid, machine.acpi().sdt_protocol()},
      {&kAcpiSupportProtocolGuid, machine.acpi().support_protocol()},
  };
  // Collects the handle of each provider already checked, so that a handle shared by two of them
  // is noticed.
  std::vector<EFI_HANDLE> handles;
  for (const Expected& e : expected) {
    void* interface = nullptr;
    ASSERT_EQ(st->BootServices->LocateProtocol(e.guid, nullptr, &interface), EFI_SUCCESS) << GuidToString(*e.guid);
    EXPECT_EQ(interface, e.interface);
    // LocateProtocol returns an interface but not its handle, so the handle and the phase of the
    // installation come from the boot services' own record.
    for (const ProtocolInstallation& install : machine.boot().installations()) {
      if (GuidEquals(install.protocol, *e.guid)) {
        EXPECT_EQ(install.phase, "start");
        // Compares before the push below. In the other order each handle would be compared with
        // itself and fail.
        for (EFI_HANDLE seen : handles) EXPECT_NE(seen, install.handle);
        handles.push_back(install.handle);
      }
    }
  }
  void* framework = nullptr;
  EXPECT_EQ(st->BootServices->LocateProtocol(&kFrameworkBootScriptSaveProtocolGuid, nullptr, &framework),
            EFI_NOT_FOUND);

  // The image handle is a real handle with a loaded-image protocol, and the trace phase is back.
  ASSERT_TRUE(machine.boot().IsValidHandle(machine.image_handle()));
  void* loaded = nullptr;
  // Asks this one handle for the protocol, where LocateProtocol would accept it on any handle.
  EXPECT_EQ(st->BootServices->HandleProtocol(machine.image_handle(), &kLoadedImageProtocolGuid, &loaded), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)->SystemTable, st);
  EXPECT_EQ(machine.trace().phase(), "entry");
}

TEST(MachineTest, ProvidersCanBeLeftOutOrChanged) {
  Machine machine;
  // The switches are set before Start, since that is when the providers' protocols are installed.
  machine.providers().root_bridge_io = false;
  machine.providers().status_code = false;
  machine.providers().framework_is_save_state = true;
  machine.Start();
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
  void* interface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kPciRootBridgeIoProtocolGuid, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&kStatusCodeRuntimeProtocolGuid, nullptr, &interface), EFI_NOT_FOUND);
  ASSERT_EQ(bs->LocateProtocol(&kFrameworkBootScriptSaveProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  // With the switch on, the framework GUID leads to the boot script's framework interface.
  EXPECT_EQ(interface, machine.boot_script().framework_protocol());
}

// The context is the address of an int counter, which must stay valid for as long as the event can
// still be notified.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

TEST(MachineTest, InstallConfigurationTableAddsReplacesRemovesAndSignalsTheGroup) {
  constexpr EFI_GUID kTable = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Machine machine;
  machine.Start();
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
  // Taken after Start, so the tables that Start installs itself are already counted.
  const UINTN base_count = machine.system_table()->NumberOfTableEntries;

  int notified = 0;
  EFI_EVENT event = nullptr;
  // The GUID passed here is the event group, and it equals the table's GUID. Installing a table
  // signals the group of that GUID, so the event needs no SignalEvent call. The test runs below
  // TPL_CALLBACK, so the notify has run by the time the install returns.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &kTable, &event), EFI_SUCCESS);

  int first = 1, second = 2;
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, &first), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(machine, kTable), &first);
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, &second), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(machine, kTable), &second);
  // The second install replaced the pointer in the existing entry, so there is one new entry,
  // although both installs signalled the group.
  EXPECT_EQ(machine.system_table()->NumberOfTableEntries, base_count + 1);
  EXPECT_EQ(notified, 2);

  // A null table means removal, and the entry count drops back with it.
  ASSERT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ConfigurationTable(machine, kTable), nullptr);
  EXPECT_EQ(machine.system_table()->NumberOfTableEntries, base_count);
  EXPECT_NE(ConfigurationTable(machine, kHobListGuid), nullptr);  // the others stay
  // Removing an entry that is no longer there is an error, not a silent success. A null GUID is
  // refused as a bad parameter.
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
}

TEST(MachineTest, StatusCodesAreRecordedInOrderAndTraced) {
  Machine machine;
  machine.Start();
  EFI_STATUS_CODE_PROTOCOL* protocol = machine.status_codes().protocol();
  machine.trace().SetPhase("entry");
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x00068005, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x0006800D, 3, nullptr, nullptr),
            EFI_SUCCESS);
  // The fault is keyed by the service name and the value written as eight hex digits, so it hits
  // only the call below. That call returns EFI_DEVICE_ERROR and leaves neither a report nor a
  // status-code event, hence two of each further down.
  machine.faults().Add("ReportStatusCode", "0x00012345");
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x00012345, 0, nullptr, nullptr), EFI_DEVICE_ERROR);

  const std::vector<StatusCodeReport>& reports = machine.status_codes().reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[0].value, 0x00068005u);
  // EFI_ERROR_CODE (0x2) combined with EFI_ERROR_MAJOR (0x80000000); the type is stored whole,
  // severity included.
  EXPECT_EQ(reports[1].type, 0x80000002u);
  EXPECT_EQ(reports[1].instance, 3u);
  // The caller ID was passed as null, and the report keeps that apart from an ID that was given.
  EXPECT_FALSE(reports[1].has_caller_id);
  std::vector<uint64_t> traced;
  for (const TraceEvent& event : machine.trace().events()) {
    // The trace also holds other kinds of events, such as service calls, so only status codes are
    // picked out, in trace order.
    if (event.kind == TraceEvent::Kind::kStatusCode) traced.push_back(event.value);
  }
  EXPECT_EQ(traced, (std::vector<uint64_t>{0x00068005, 0x0006800D}));
}

TEST(MachineTest, ServiceCallsAreTracedWithTheirStatus) {
  Machine machine;
  machine.Start();
  machine.trace().SetPhase("probe");
  void* interface = nullptr;
  constexpr EFI_GUID kAbsent = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  (void)machine.system_table()->BootServices->LocateProtocol(&kAbsent, nullptr, &interface);
  // Takes the newest event, so no other traced call may come between the look-up and this line.
  const TraceEvent& last = machine.trace().events().back();
  EXPECT_EQ(last.kind, TraceEvent::Kind::kService);
  EXPECT_EQ(last.service, "LocateProtocol");
  EXPECT_EQ(last.status, EFI_NOT_FOUND);
  EXPECT_EQ(last.phase, "probe");
  // The detail text carries the GUID in registry format, where the last eight bytes print as a
  // group of two and a group of six.
  EXPECT_NE(last.Detail().find("DEADBEEF-0000-0000-0000-000000000001"), std::string::npos) << last.Detail();
}

TEST(MachineTest, ANestedMachineIsCurrentForItsLifetime) {
  Machine outer;
  {
    Machine inner;
    // Constructing a machine makes it the current one. Its destruction at the end of the block
    // gives the place back to the outer machine.
    EXPECT_EQ(&Machine::Current(), &inner);
  }
  EXPECT_EQ(&Machine::Current(), &outer);
}

// A reboot keeps the boot services, the GCD and the HOB builder and resets them in place: what a
// boot left in them (a patched table, pool, handles, events with a notify still queued, GCD
// changes, a finished HOB list) must be gone, as on a machine made anew.
TEST(MachineTest, ARebootedMachineKeepsNothingOfTheBootBefore) {
  // The yardstick: started once and never rebooted. Counts are compared with it rather than with
  // fixed numbers, because Start itself installs handles and adds entries.
  Machine fresh;
  fresh.Start();
  Machine machine;
  machine.Start();

  BootServices& boot = machine.boot();
  // Only the table slot is cleared. The calls below go to the BootServices methods directly and so
  // still work.
  boot.table()->AllocatePool = nullptr;  // a driver that patched the table
  machine.gcd().table()->AddMemorySpace = nullptr;
  VOID* block = nullptr;
  // Never freed, so the allocation is still live when the machine reboots.
  ASSERT_EQ(boot.AllocatePool(EfiBootServicesData, 64, &block), EFI_SUCCESS);
  constexpr EFI_GUID kOwnProtocol = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  static int interface = 0;
  ASSERT_EQ(boot.InstallOnNewHandle(kOwnProtocol, &interface), EFI_SUCCESS);
  VOID* found = nullptr;
  // Looked up once before the reboot, so the look-up afterwards repeats a question that already
  // had a successful answer.
  ASSERT_EQ(boot.LocateProtocol(&kOwnProtocol, nullptr, &found), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  // Static, because machine is declared earlier and is destroyed after the test's ordinary locals.
  // The counter therefore outlives every event that points to it.
  static int notifies = 0;
  ASSERT_EQ(boot.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notifies, &event), EFI_SUCCESS);
  (void)boot.RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(boot.SignalEvent(event), EFI_SUCCESS);  // queued behind the raised TPL, not run
  ASSERT_TRUE(machine.gcd().SetAddressBits(39));
  ASSERT_EQ(machine.gcd().PrepopulateMemory(EfiGcdMemoryTypeMemoryMappedIo, 0xE0000000, 0x10000000, 0, 0, nullptr),
            EFI_SUCCESS);

  machine.Reboot();
  // Reboot alone is not enough for the comparisons, since fresh has been through Start as well.
  machine.Start();
  EXPECT_EQ(&Machine::Current(), &machine);
  // Compares the whole structure, so a slot still null from the boot before would show, as would a
  // changed header.
  EXPECT_EQ(std::memcmp(machine.boot().table(), fresh.boot().table(), sizeof(EFI_BOOT_SERVICES)), 0);
  EXPECT_EQ(std::memcmp(machine.gcd().table(), fresh.gcd().table(), sizeof(EFI_DXE_SERVICES)), 0);
  // The TPL was raised before the reboot and never restored, so the reset has to lower it.
  EXPECT_EQ(machine.boot().current_tpl(), TPL_APPLICATION);
  EXPECT_TRUE(machine.boot().live_allocations().empty());
  EXPECT_TRUE(machine.boot().allocations().empty());
  EXPECT_TRUE(machine.boot().events().empty());
  EXPECT_EQ(machine.boot().handles().size(), fresh.boot().handles().size());
  EXPECT_EQ(machine.boot().installations().size(), fresh.boot().installations().size());
  EXPECT_EQ(machine.gcd().address_bits(), fresh.gcd().address_bits());
  EXPECT_EQ(machine.gcd().memory_map().size(), fresh.gcd().memory_map().size());
  EXPECT_EQ(machine.gcd().changes().size(), fresh.gcd().changes().size());
  EXPECT_EQ(machine.hobs().size(), fresh.hobs().size());
  // The protocol installed in the boot before is gone for the look-up too.
  EXPECT_EQ(machine.boot().LocateProtocol(&kOwnProtocol, nullptr, &found), EFI_NOT_FOUND);
  // The event queued in the boot before never runs; one of this boot does, once.
  EFI_EVENT now = nullptr;
  ASSERT_EQ(machine.boot().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notifies, &now), EFI_SUCCESS);
  EXPECT_EQ(machine.boot().SignalEvent(now), EFI_SUCCESS);
  // Both events count into the same variable, so a leftover notify from the first boot would make
  // this 2.
  EXPECT_EQ(notifies, 1);
}

TEST(GuidTest, RegistryFormatRoundTrip) {
  constexpr EFI_GUID kGuid = {0x7FF396A1, 0xEE7D, 0x431E, {0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0}};
  // The output is upper case without braces. The first three fields print as numbers, the last
  // eight bytes in their stored order.
  EXPECT_EQ(GuidToString(kGuid), "7FF396A1-EE7D-431E-BA53-8FCA127C44C0");
  // Lower case and surrounding braces are accepted. A missing hyphen, a missing digit, a letter
  // beyond F and another character in a hyphen's place are each refused.
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {"7FF396A1-EE7D-431E-BA53-8FCA127C44C0", true},
      {"7ff396a1-ee7d-431e-ba53-8fca127c44c0", true},
      {"{7FF396A1-EE7D-431E-BA53-8FCA127C44C0}", true},
      {"7FF396A1-EE7D-431E-BA538FCA127C44C0", false},
      {"7FF396A1-EE7D-431E-BA53-8FCA127C44C", false},
      {"7FF396A1-EE7D-431E-BA53-8FCA127C44CG", false},
      {"7FF396A1+EE7D-431E-BA53-8FCA127C44C0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EFI_GUID parsed{};
    EXPECT_EQ(ParseGuid(c.text, &parsed), c.ok) << c.text;
    // The parsed value is compared only after success; the test sets no rule for what a refused
    // text leaves in it.
    if (c.ok) {
      EXPECT_TRUE(GuidEquals(parsed, kGuid)) << c.text;
    }
  }
}

}  // namespace
}  // namespace sim
