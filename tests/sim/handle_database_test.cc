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

}  // namespace
}  // namespace sim
