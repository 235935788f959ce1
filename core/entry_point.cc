// IioInitEntryPoint: the driver's one-pass start-up sequence. It sets the service globals, fixes
// the socket-loop bound, locates the root-bridge and S3 save-state protocols, publishes the
// platform record, loads Setup, runs the per-socket set-up of the subsystems in their fixed order
// and registers the callbacks that finish the work later in boot.
//
// Failing means: report the start-up error code once, then return the status. Nothing done before
// the failing step is undone.
#include "core/entry_point.h"

#include "acpi/ioapic.h"
#include "acpi/ready_to_boot.h"
#include "acpi/setup_driven.h"
#include "acpi/vtd.h"
#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/fixed_resources.h"
#include "core/host_bridge.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "iio/iio_global.h"
#include "memory/memory_info.h"
#include "pcie/root_ports.h"
#include "platform/hardware.h"
#include "platform/hob.h"
#include "smram/smm_access.h"

UINT8 DefaultSocketCountHook() { return 1; }

const INIT_HOOK InitHookList[] = {DefaultSocketCountHook, nullptr};

const INIT_HOOK* gInitHookList = InitHookList;

namespace {

// IIO-bus D6:F7 offset 0x450, bit 25: set per present socket when VT-d is available and enabled.
constexpr UINT8 kIioD6F7Device = 6;
constexpr UINT8 kIioD6F7Function = 7;
constexpr UINT16 kIioD6F7Offset450 = 0x450;
constexpr UINT32 kIioD6F7Bit25 = 0x02000000;

// Setup bytes that gate the bit-25 step.
constexpr UINTN kSetupBit25Option = 293;
constexpr UINTN kSetupVtdEnable = 206;

// A lookup that answers without an interface (a warning, or success with a null interface) has
// found nothing usable: it fails as EFI_NOT_FOUND would.
EFI_STATUS LookupFailure(EFI_STATUS Status) { return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND; }

EFI_STATUS FailStartup(EFI_STATUS Status) {
  (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kIioInitErrorCode, 0, nullptr, nullptr);
  return Status;
}

// Calls every hook of the list in order; the last result stands. The index is 8 bits wide, so it
// reaches 256 hooks (indices 0 to 255); a longer list is cut there rather than wrapping back to
// the first hook, which would never end.
VOID RunInitHooks(const INIT_HOOK* List) {
  UINT8 Index = 0;
  while (List[Index] != nullptr) {
    SocketLoopCount = List[Index]();
    if (++Index == 0) {
      break;
    }
  }
}

// Finds the GUID HOB that carries the platform record; the search status when there is none.
EFI_STATUS FindPlatformHob(VOID* HobList, VOID** PlatformHob) {
  VOID* Cursor = HobList;
  EFI_STATUS Status = FindNextGuidHob(&kIioPlatformDataHobGuid, &Cursor);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *PlatformHob = Cursor;
  return EFI_SUCCESS;
}

// Root ports and per-socket IIO settings of every enabled socket below SocketLoopCount. The loop
// never goes past the four socket slots the record and the per-socket tables have, whatever a
// hook returned.
VOID InitRootPortsOfSockets() {
  for (UINT8 Socket = 0; Socket < SocketLoopCount && Socket < kMaxSockets; ++Socket) {
    if (RecordRead8(gIioPlatformData, SocketEntryOffset(Socket, kSocketEntryEnabled)) == 0) {
      continue;
    }
    (void)InitSocketRootPorts(Socket, RecordRead8(gIioPlatformData, kRecordIioBus + Socket));
    ProgramSocketIioSettings(Socket);
  }
}

// "SetupCpuFeatures": read the stored 32 bytes, set VtdAvailable from the feature level and store
// the variable again (boot-services access only). The buffer starts zeroed, so when the read
// fails (missing, unreadable, or larger than 32 bytes) the variable is written as 31 zero bytes
// followed by VtdAvailable. Returns VtdAvailable.
UINT8 UpdateSetupCpuFeatures(UINT8 FeatureLevel) {
  UINT8 Features[kSetupCpuFeaturesSize] = {};
  UINTN Size = kSetupCpuFeaturesSize;
  (void)gRT->GetVariable(u"SetupCpuFeatures", &kSetupVariableGuid, nullptr, &Size, Features);
  Features[kSetupCpuFeaturesVtdAvailable] = (FeatureLevel >= kVtdFeatureLevel) ? 1 : 0;
  (void)gRT->SetVariable(u"SetupCpuFeatures", &kSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         kSetupCpuFeaturesSize, Features);
  return Features[kSetupCpuFeaturesVtdAvailable];
}

// Sets bit 25 of IIO-bus D6:F7 0x450 on every present socket (all four slots, not bounded by
// SocketLoopCount) when VT-d is available and Setup bytes 293 and 206 are both set. Without Setup
// both bytes read as 0 and the step is skipped. The write is not recorded for S3 resume.
VOID SetIioBit25(UINT8 VtdAvailable) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1 || VtdAvailable == 0 || SetupByte(kSetupBit25Option, 0) == 0 ||
        SetupByte(kSetupVtdEnable, 0) == 0) {
      continue;
    }
    UINT64 Address = PcieMmcfgAddress(IioBus[Socket], kIioD6F7Device, kIioD6F7Function, kIioD6F7Offset450);
    MmioWrite32(Address, MmioRead32(Address) | kIioD6F7Bit25);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI IioInitEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitServiceGlobals(ImageHandle, SystemTable);
  (void)ReportStatus(EFI_PROGRESS_CODE, kIioInitProgressCode, 0, nullptr, nullptr);

  RunInitHooks(gInitHookList);

  (void)ReserveFixedResources(FixedResourceTable, FixedResourceCount, ImageHandle, nullptr);

  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kPciRootBridgeIoProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return FailStartup(LookupFailure(Status));
  }
  gPciRootBridgeIo = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(Interface);

  Interface = nullptr;
  Status = gBS->LocateProtocol(&kS3SaveStateProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return FailStartup(LookupFailure(Status));
  }
  gS3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(Interface);

  VOID* HobList = FindConfigurationTable(SystemTable, &kHobListGuid);
  if (HobList == nullptr) {
    return FailStartup(EFI_NOT_FOUND);
  }

  PublishMemoryInfo(HobList);

  VOID* PlatformHob = nullptr;
  Status = FindPlatformHob(HobList, &PlatformHob);
  if (EFI_ERROR(Status)) {
    return FailStartup(Status);
  }
  // Every later step reads the record, so a record that cannot be copied ends the start-up.
  Status = PublishIioPlatformData(PlatformHob);
  if (EFI_ERROR(Status)) {
    return FailStartup(Status);
  }

  // Before the root ports: their link step reads SetupData.
  LoadSetupAndSnapshot();

  CopyHostBridgeDeviceId();
  CopyHostBridgeVendorId();

  InitRootPortsOfSockets();

  UINT8 FeatureLevel = RecordRead8(gIioPlatformData, kRecordFeatureLevel);
  UINT8 VtdAvailable = UpdateSetupCpuFeatures(FeatureLevel);

  (void)ProgramHostBridgeMmioPage(ImageHandle, SystemTable);

  SetupDrivenInit(ImageHandle, SystemTable);

  (void)InitIoApics(ImageHandle, SystemTable);

  if (VtdAvailable != 0) {
    (void)InitVtdRemapping(ImageHandle, SystemTable);
  }

  // Any status but EFI_SUCCESS ends the start-up, a warning too.
  Status = InitSmmAccess(ImageHandle, SystemTable);
  if (Status != EFI_SUCCESS) {
    return FailStartup(Status);
  }

  PublishSmbiosMemoryData(SystemTable);

  SetIioBit25(VtdAvailable);

  EFI_EVENT ReadyToBootEvent = nullptr;
  (void)CreateReadyToBootEvent(TPL_CALLBACK, ReadyToBootDsdtHandler, nullptr, &ReadyToBootEvent);

  ProgramIioGlobalRegisters();

  HideUnslottedPorts();

  EFI_EVENT SetupChangeEvent = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetupChangeNotify, nullptr,
                              &kSetupChangeEventGroupGuid, &SetupChangeEvent);
  if (Status != EFI_SUCCESS) {
    return FailStartup(Status);
  }
  return EFI_SUCCESS;
}
