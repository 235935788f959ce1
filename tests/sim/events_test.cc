// Event creation rules of the simulated boot services, against the UEFI definition of CreateEvent
// and CreateEventEx: the notification levels and the predefined event types.
#include "sim/events.h"

#include <gtest/gtest.h>

#include "platform/efi_system_table.h"
#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr EFI_GUID kGroup = {0xAAAAAAAA, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};

VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() { machine.Start(); }
  Machine machine;
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
};

// UEFI: a notify type (EVT_NOTIFY_SIGNAL or EVT_NOTIFY_WAIT) needs a notify function and a
// supported notification level; TPL_CALLBACK and TPL_NOTIFY are the two levels notifications run
// at (TPL_APPLICATION is below every notification, TPL_HIGH_LEVEL is interrupts off, the values in
// between are reserved). A type without notification ignores its TPL.
TEST_F(EventsTest, NotifyTplMustBeCallbackOrNotify) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    EFI_STATUS status;
  } const cases[] = {
      {EVT_NOTIFY_SIGNAL, 4, EFI_INVALID_PARAMETER},  // TPL_APPLICATION
      {EVT_NOTIFY_SIGNAL, 5, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 7, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 8, EFI_SUCCESS},  // TPL_CALLBACK
      {EVT_NOTIFY_SIGNAL, 9, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 15, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 16, EFI_SUCCESS},  // TPL_NOTIFY
      {EVT_NOTIFY_SIGNAL, 17, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 30, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 31, EFI_INVALID_PARAMETER},  // TPL_HIGH_LEVEL
      {EVT_NOTIFY_SIGNAL, 32, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 0, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, 5, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, 16, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, 31, EFI_INVALID_PARAMETER},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, 8, EFI_SUCCESS},
      {0, 5, EFI_SUCCESS},  // no notification: the TPL is not used
      {EVT_TIMER, 31, EFI_SUCCESS},
  };
  int count = 0;
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, CountNotify, &count, &event), c.status)
        << "type " << std::hex << c.type << " tpl " << std::dec << c.tpl;
    EXPECT_EQ(event != nullptr, c.status == EFI_SUCCESS);
    EFI_EVENT grouped = nullptr;
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, CountNotify, &count, &kGroup, &grouped), c.status)
        << "Ex: type " << std::hex << c.type << " tpl " << std::dec << c.tpl;
  }
}

// UEFI: EVT_SIGNAL_EXIT_BOOT_SERVICES and EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE are not combined with
// other event types, and CreateEventEx takes no group with them (they name their own).
TEST_F(EventsTest, PredefinedTypesStandAlone) {
  struct Case {
    const char* what;
    UINT32 type;
    bool with_group;
    EFI_STATUS status;
  } const cases[] = {
      {"exit boot services", EVT_SIGNAL_EXIT_BOOT_SERVICES, false, EFI_SUCCESS},
      {"virtual address change", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, false, EFI_SUCCESS},
      {"exit boot services with a timer", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_TIMER, false, EFI_INVALID_PARAMETER},
      {"exit boot services at runtime", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_RUNTIME, false, EFI_INVALID_PARAMETER},
      {"virtual address change with a timer", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE | EVT_TIMER, false,
       EFI_INVALID_PARAMETER},
      {"both predefined types", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, false,
       EFI_INVALID_PARAMETER},
      {"exit boot services bit without its notify type", 0x00000001, false, EFI_INVALID_PARAMETER},
      {"virtual address change bits without the rest", 0x20000002, false, EFI_INVALID_PARAMETER},
      {"exit boot services with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, true, EFI_INVALID_PARAMETER},
      {"virtual address change with a group", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, true, EFI_INVALID_PARAMETER},
      {"runtime signal with a group", EVT_RUNTIME | EVT_NOTIFY_SIGNAL, true, EFI_SUCCESS},
  };
  int count = 0;
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(c.type, TPL_CALLBACK, CountNotify, &count, c.with_group ? &kGroup : nullptr, &event),
              c.status)
        << c.what;
  }
}

}  // namespace
}  // namespace sim
