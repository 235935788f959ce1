// Setup-change detection: when the module that owns "Setup" signals its change group, compare the
// per-port options of every present socket with the boot-time snapshot and, on a difference, ask
// for a reset through "CspResetType".
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "pcie/root_ports.h"

namespace {

constexpr CHAR16 kSetupVariableName[] = u"Setup";
constexpr CHAR16 kCspResetTypeName[] = u"CspResetType";  // vendor GUID kSetupChangeEventGroupGuid
constexpr UINT32 kCspResetRequest = 128;
// Value an option takes when "Setup" cannot be read; the snapshot uses the same default.
constexpr UINT8 kUnreadableOptionDefault = 1;

BOOLEAN SocketOptionsChanged(const UINT8* Setup) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    for (UINTN Option = 0; Option < kSocketOptionCount; ++Option) {
      if (Setup[kSocketOptionBase[Option] + Socket] != SocketOptionSnapshot[kMaxSockets * Option + Socket]) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

VOID RequestReset() {
  UINT32 ResetType = 0;
  UINTN Size = sizeof ResetType;
  EFI_STATUS Status = gRT->GetVariable(kCspResetTypeName, &kSetupChangeEventGroupGuid, nullptr, &Size, &ResetType);
  if (!EFI_ERROR(Status) && Size == sizeof ResetType && ResetType == kCspResetRequest) {
    return;
  }
  const UINT32 Request = kCspResetRequest;
  (void)gRT->SetVariable(kCspResetTypeName, &kSetupChangeEventGroupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         sizeof Request, &Request);
}

}  // namespace

VOID EFIAPI SetupChangeNotify(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;

  UINT8 Setup[kSetupVariableSize];
  UINTN Size = sizeof Setup;
  EFI_STATUS Status = gRT->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &Size, Setup);
  // Unreadable (a variable larger than the buffer answers EFI_BUFFER_TOO_SMALL): every option of a
  // present socket takes the default. A shorter variable keeps the options it holds and gives the
  // ones past its end the default, as the boot-time snapshot does, so an unchanged short Setup is
  // no change.
  if (EFI_ERROR(Status) || Size > sizeof Setup) {
    Size = 0;
  }
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    for (UINTN Option = 0; Option < kSocketOptionCount; ++Option) {
      const UINTN Offset = kSocketOptionBase[Option] + Socket;
      if (Offset >= Size) {
        Setup[Offset] = kUnreadableOptionDefault;
      }
    }
  }

  if (SocketOptionsChanged(Setup)) {
    RequestReset();
  }
}
