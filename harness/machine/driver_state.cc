// Load-time values of the driver's globals. Every module-wide variable of the driver is listed
// here; a variable missing from this list would leak from one simulated boot into the next.
#include "harness/machine/driver_state.h"

#include <cstring>

#include "acpi/aml_patch.h"
#include "acpi/ioapic.h"
#include "acpi/setup_driven.h"
#include "acpi/vtd.h"
#include "core/boot_script.h"
#include "core/entry_point.h"
#include "core/firmware_services.h"
#include "core/fixed_resources.h"
#include "core/platform_data.h"
#include "smram/smm_access.h"

namespace harness {

void ResetDriverState() {
  // Service globals and caches.
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
  gStatusCodeProtocol = nullptr;
  gPciRootBridgeIo = nullptr;
  gS3SaveState = nullptr;
  gFrameworkBootScriptSave = nullptr;
  gDS = nullptr;

  // Platform record, socket tables and Setup.
  gIioPlatformData = nullptr;
  std::memset(SocketValid, 0, sizeof SocketValid);
  std::memset(IioBus, 0, sizeof IioBus);
  std::memset(UncoreBus, 0, sizeof UncoreBus);
  SocketLoopCount = 0;
  gInitHookList = InitHookList;
  SetupData = nullptr;
  SetupDataSize = 0;
  std::memset(SocketOptionSnapshot, 0, sizeof SocketOptionSnapshot);

  // I/O APICs and the Setup-driven actions.
  gIoApicAgentHandle = nullptr;
  gIoApicPciIoRegistration = nullptr;
  ReadyToBootActionsPending = 1;

  // Fixed resources: the reservation rewrites Type fields of the table.
  std::memcpy(FixedResourceTable, kFixedResourceTableAtLoad, sizeof FixedResourceTable);

  // SMRAM map, the SMRAM code's socket tables and both SMM access instances.
  std::memcpy(SmramMap, kSmramMapInitial, sizeof SmramMap);
  std::memset(SmramSocketValid, 0, sizeof SmramSocketValid);
  std::memset(SmramIioBus, 0, sizeof SmramIioBus);
  std::memset(SmramUncoreBus, 0, sizeof SmramUncoreBus);
  TsegSize = 0;
  LowMemoryTop = 0;
  TsegBase = 0;
  TsegRefusal = kTsegAccepted;
  SmramControlAtD22 = FALSE;
  gSmramRootBridgeIo = nullptr;
  SmmAccess2Instance.LockState = FALSE;
  SmmAccess2Instance.OpenState = FALSE;
  FrameworkSmmAccessInstance.LockState = FALSE;
  FrameworkSmmAccessInstance.OpenState = FALSE;

  // Cached DSDT addresses.
  DsdtAddress32 = 0;
  DsdtAddress64 = 0;

  // VT-d set-up.
  VtdSetupCopy = nullptr;
  VtdSetupCopySize = 0;
  std::memset(VtdBaseAddress, 0, sizeof VtdBaseAddress);
  gVtdDmarEvent = nullptr;
  gVtdDxeServices = nullptr;
  gVtdPlatformData = nullptr;
}

}  // namespace harness
