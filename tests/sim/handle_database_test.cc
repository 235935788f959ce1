// The handle database of the simulated boot services against the UEFI definitions of
// LocateHandle's argument and buffer-size rules and of InstallMultipleProtocolInterfaces, which
// installs pair by pair and takes back what it installed when a pair fails.
#include "sim/handle_database.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/efi_system_table.h"
#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr EFI_GUID kProtocolA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kProtocolB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kProtocolC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// A machine before Start(): no provider protocols, so that the protocols are the test's.
class HandleDatabaseTest : public ::testing::Test {
 protected:
  Machine machine;
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
  BootServices& boot = machine.boot();
};

// UEFI LocateHandle: EFI_BUFFER_TOO_SMALL with the size needed whenever BufferSize is too small,
// whatever Buffer is; EFI_INVALID_PARAMETER for a null BufferSize when something matches, for a
// null Buffer when BufferSize is large enough, for an unknown search type, for ByProtocol without
// a protocol and for ByRegisterNotify without a key; EFI_NOT_FOUND when nothing matches.
TEST_F(HandleDatabaseTest, LocateHandleBufferSizeAndArgumentRules) {
  int a1 = 1, a2 = 2;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a1), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a2), EFI_SUCCESS);
  constexpr UINTN kTwo = 2 * sizeof(EFI_HANDLE);  // two handles match

  struct Case {
    const char* what;
    EFI_LOCATE_SEARCH_TYPE search;
    const EFI_GUID* protocol;
    bool with_size;
    UINTN size_in;
    bool with_buffer;
    EFI_STATUS status;
    UINTN size_out;
  } const cases[] = {
      {"size 0, null buffer", ByProtocol, &kProtocolA, true, 0, false, EFI_BUFFER_TOO_SMALL, kTwo},
      {"too small, null buffer", ByProtocol, &kProtocolA, true, 8, false, EFI_BUFFER_TOO_SMALL, kTwo},
      {"too small, with a buffer", ByProtocol, &kProtocolA, true, 8, true, EFI_BUFFER_TOO_SMALL, kTwo},
      {"large enough, null buffer", ByProtocol, &kProtocolA, true, kTwo, false, EFI_INVALID_PARAMETER, kTwo},
      {"exact", ByProtocol, &kProtocolA, true, kTwo, true, EFI_SUCCESS, kTwo},
      {"larger than needed", ByProtocol, &kProtocolA, true, 64, true, EFI_SUCCESS, kTwo},
      {"null size with matches", ByProtocol, &kProtocolA, false, 0, true, EFI_INVALID_PARAMETER, 0},
      {"null size, nothing matches", ByProtocol, &kProtocolB, false, 0, true, EFI_NOT_FOUND, 0},
      {"nothing matches", ByProtocol, &kProtocolB, true, 64, true, EFI_NOT_FOUND, 64},
      {"by protocol without one", ByProtocol, nullptr, true, 64, true, EFI_INVALID_PARAMETER, 64},
      {"by register notify without a key", ByRegisterNotify, &kProtocolA, true, 64, true, EFI_INVALID_PARAMETER, 64},
      {"unknown search type", static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &kProtocolA, true, 64, true,
       EFI_INVALID_PARAMETER, 64},
  };
  for (const Case& c : cases) {
    EFI_HANDLE handles[8] = {};
    UINTN size = c.size_in;
    EXPECT_EQ(bs->LocateHandle(c.search, c.protocol, nullptr, c.with_size ? &size : nullptr,
                               c.with_buffer ? handles : nullptr),
              c.status)
        << c.what;
    if (c.with_size) {
      EXPECT_EQ(size, c.size_out) << c.what;
    }
    const bool filled = handles[0] != nullptr && handles[1] != nullptr && handles[0] != handles[1];
    EXPECT_EQ(filled, c.status == EFI_SUCCESS) << c.what;
    EXPECT_EQ(handles[2], nullptr) << c.what;
  }
}

// What a notification registered for kProtocolA saw each time it ran: the handles that
// LocateHandle(ByRegisterNotify) handed out and how many protocols each carried at that moment.
struct Watcher {
  void* registration = nullptr;
  int runs = 0;
  std::vector<size_t> protocols_on_found;
};

VOID EFIAPI WatchNotify(EFI_EVENT, VOID* context) {
  auto* watcher = static_cast<Watcher*>(context);
  BootServices& boot = Machine::Current().boot();
  ++watcher->runs;
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof found;
  while (boot.LocateHandle(ByRegisterNotify, nullptr, watcher->registration, &size, &found) == EFI_SUCCESS) {
    watcher->protocols_on_found.push_back(boot.ProtocolsOn(found).size());
    size = sizeof found;
  }
}

// UEFI InstallMultipleProtocolInterfaces: the pairs go on one by one through
// InstallProtocolInterface; when one fails, those installed before it are uninstalled and the
// error is returned. A GUID may not go on a handle twice (EFI_INVALID_PARAMETER). A notification
// registered for an installed protocol is signalled, and finds nothing when the call failed.
TEST_F(HandleDatabaseTest, InstallMultipleInstallsInOrderAndTakesBackOnFailure) {
  enum class Start { kNewHandle, kHandleWithC };
  struct Case {
    const char* what;
    Start start;
    std::vector<const EFI_GUID*> guids;
    const EFI_GUID* failing;  // an injected InstallProtocolInterface failure for this GUID
    EFI_STATUS status;
    size_t protocols_after;     // on the handle the call was given (or made)
    int notify_runs;            // of the kProtocolA notification
    std::vector<size_t> found;  // protocols on each handle it found
  } const cases[] = {
      {"two on a new handle", Start::kNewHandle, {&kProtocolA, &kProtocolB}, nullptr, EFI_SUCCESS, 2, 1, {2}},
      {"two on a handle with C", Start::kHandleWithC, {&kProtocolA, &kProtocolB}, nullptr, EFI_SUCCESS, 3, 1, {3}},
      {"C is already on the handle", Start::kHandleWithC, {&kProtocolA, &kProtocolC}, nullptr, EFI_INVALID_PARAMETER,
       1, 1, {}},
      {"the first pair is already there", Start::kHandleWithC, {&kProtocolC, &kProtocolA}, nullptr,
       EFI_INVALID_PARAMETER, 1, 0, {}},
      {"one GUID twice on a new handle", Start::kNewHandle, {&kProtocolA, &kProtocolA}, nullptr,
       EFI_INVALID_PARAMETER, 0, 1, {}},
      {"the second install fails", Start::kNewHandle, {&kProtocolA, &kProtocolB}, &kProtocolB, EFI_OUT_OF_RESOURCES,
       0, 1, {}},
      {"nothing to install", Start::kHandleWithC, {}, nullptr, EFI_SUCCESS, 1, 0, {}},
  };
  int a = 1, b = 2, c = 3;
  for (const Case& test : cases) {
    Machine fresh;
    BootServices& services = fresh.boot();
    Watcher watcher;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(services.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchNotify, &watcher, &event), EFI_SUCCESS);
    ASSERT_EQ(services.RegisterProtocolNotify(&kProtocolA, event, &watcher.registration), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    if (test.start == Start::kHandleWithC) {
      ASSERT_EQ(services.InstallOnNewHandle(kProtocolC, &c, &handle), EFI_SUCCESS);
    }
    if (test.failing != nullptr) {
      fresh.faults().Add("InstallProtocolInterface", GuidToString(*test.failing));
    }
    const EFI_HANDLE given = handle;
    ProtocolPairs pairs;
    for (const EFI_GUID* guid : test.guids) {
      pairs.emplace_back(guid, GuidEquals(*guid, kProtocolA) ? static_cast<void*>(&a) : static_cast<void*>(&b));
    }
    EXPECT_EQ(services.InstallMultipleProtocolInterfaces(&handle, pairs), test.status) << test.what;
    if (EFI_ERROR(test.status)) {
      EXPECT_EQ(handle, given) << test.what;  // left as it came
    }
    EXPECT_EQ(services.ProtocolsOn(handle).size(), test.protocols_after) << test.what;
    EXPECT_EQ(services.IsValidHandle(handle), test.protocols_after != 0) << test.what;
    EXPECT_EQ(watcher.runs, test.notify_runs) << test.what;
    EXPECT_EQ(watcher.protocols_on_found, test.found) << test.what;
    if (EFI_ERROR(test.status)) {
      void* interface = nullptr;
      EXPECT_EQ(services.LocateProtocol(&kProtocolA, nullptr, &interface), EFI_NOT_FOUND) << test.what;
    }
  }
}

TEST_F(HandleDatabaseTest, InstallMultipleRefusesANullOrUnknownHandle) {
  int a = 1;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kProtocolA, &a, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE gone = nullptr;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a, &gone), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kProtocolA, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&gone, &kProtocolB, &a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(boot.IsValidHandle(gone));
}

// UEFI UninstallMultipleProtocolInterfaces: pair by pair; when one cannot be uninstalled, those
// removed before it are installed again (which signals their notifications) and the answer is
// EFI_INVALID_PARAMETER.
TEST_F(HandleDatabaseTest, UninstallMultiplePutsBackWhatItRemovedOnFailure) {
  Watcher watcher;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(boot.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchNotify, &watcher, &event), EFI_SUCCESS);
  int a = 1, b = 2, other = 9;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kProtocolA, &a, &kProtocolB, &b, nullptr), EFI_SUCCESS);
  ASSERT_EQ(boot.RegisterProtocolNotify(&kProtocolA, event, &watcher.registration), EFI_SUCCESS);

  // B is on the handle with another interface: A comes off, then goes back on.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kProtocolA, &a, &kProtocolB, &other, nullptr),
            EFI_INVALID_PARAMETER);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(bs->HandleProtocol(handle, &kProtocolB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(watcher.runs, 1);
  EXPECT_EQ(watcher.protocols_on_found, std::vector<size_t>{2});

  // Both with their own interfaces: the handle goes with its last interface.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kProtocolA, &a, &kProtocolB, &b, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(boot.IsValidHandle(handle));
  EXPECT_EQ(watcher.runs, 1);
}

// LocateProtocol hands out the protocol of the first handle in the database's order (creation
// order), and a by-protocol search lists the handles in that order, however the protocol came
// onto them: installed late onto an old handle, uninstalled, reinstalled, put back by a failed
// uninstall.
TEST_F(HandleDatabaseTest, LocateFollowsTheDatabaseOrderThroughInstallsAndUninstalls) {
  int a1 = 1, a2 = 2, a3 = 3, b = 4, other = 9;
  EFI_HANDLE first = nullptr, second = nullptr, third = nullptr;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolB, &b, &first), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a2, &second), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a3, &third), EFI_SUCCESS);
  auto locate = [&]() {
    void* found = nullptr;
    return EFI_ERROR(bs->LocateProtocol(&kProtocolA, nullptr, &found)) ? nullptr : found;
  };
  auto by_protocol = [&]() {
    EFI_HANDLE handles[4] = {};
    UINTN size = sizeof handles;
    std::vector<EFI_HANDLE> list;
    if (bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, handles) == EFI_SUCCESS) {
      list.assign(handles, handles + size / sizeof(EFI_HANDLE));
    }
    return list;
  };
  EXPECT_EQ(locate(), &a2);

  // Onto the oldest handle, after the others: it comes first.
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kProtocolA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  EXPECT_EQ(locate(), &a1);
  EXPECT_EQ(by_protocol(), (std::vector<EFI_HANDLE>{first, second, third}));

  ASSERT_EQ(bs->UninstallProtocolInterface(first, &kProtocolA, &a1), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(second, &kProtocolA, &a2), EFI_SUCCESS);
  EXPECT_FALSE(boot.IsValidHandle(second));
  EXPECT_EQ(locate(), &a3);
  EXPECT_EQ(by_protocol(), (std::vector<EFI_HANDLE>{third}));

  ASSERT_EQ(bs->ReinstallProtocolInterface(third, &kProtocolA, &a3, &other), EFI_SUCCESS);
  EXPECT_EQ(locate(), &other);
  ASSERT_EQ(bs->InstallProtocolInterface(&first, &kProtocolA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  // A failed uninstall takes A off the first handle and puts it back: still first.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(first, &kProtocolA, &a1, &kProtocolB, &other, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(locate(), &a1);
  EXPECT_EQ(by_protocol(), (std::vector<EFI_HANDLE>{first, third}));

  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(first, &kProtocolA, &a1, &kProtocolB, &b, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(third, &kProtocolA, &other), EFI_SUCCESS);
  EXPECT_EQ(locate(), nullptr);
  EXPECT_TRUE(by_protocol().empty());
}

}  // namespace
}  // namespace sim
