// InitSmmAccess: locates the services the SMRAM code works through, copies the socket tables out
// of the platform record, decides where the SMRAM control register lives, programs TSEG and
// installs the SMM access protocol in its PI and framework shapes on the driver's image handle.
#include "smram/smm_access.h"

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "smram/smram_config.h"

EFI_SMRAM_DESCRIPTOR SmramMap[kSmramRegionCount] = {kSmramMapInitial[0], kSmramMapInitial[1]};

UINT8 SmramSocketValid[kMaxSockets] = {};
UINT8 SmramIioBus[kMaxSockets] = {};
UINT8 SmramUncoreBus[kMaxSockets] = {};

UINT32 TsegSize = 0;
UINT32 LowMemoryTop = 0;
UINT32 TsegBase = 0;
UINT8 TsegRefusal = kTsegAccepted;
BOOLEAN SmramControlAtD22 = FALSE;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gSmramRootBridgeIo = nullptr;

EFI_SMM_ACCESS2_PROTOCOL SmmAccess2Instance = {
    SmmAccess2Open, SmmAccess2Close, SmmAccess2Lock, SmmAccess2GetCapabilities, FALSE, FALSE,
};
EFI_SMM_ACCESS_PROTOCOL FrameworkSmmAccessInstance = {
    FrameworkSmmAccessOpen, FrameworkSmmAccessClose, FrameworkSmmAccessLock, FrameworkSmmAccessGetCapabilities,
    FALSE, FALSE,
};

namespace {

// Uncore D12:F6 vendor ID: all ones when the function is absent.
constexpr UINT16 kVendorIdOffset = 0x00;
constexpr UINT16 kAbsentVendorId = 0xFFFF;

// A lookup that reports success without an interface counts as not found.
EFI_STATUS LocateInterface(const EFI_GUID* Guid, VOID** Interface) {
  *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(Guid, nullptr, Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return *Interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID CopySocketTables(const UINT8* Record) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    SmramSocketValid[Socket] = RecordRead8(Record, kRecordSocketValid + Socket);
    SmramIioBus[Socket] = RecordRead8(Record, kRecordIioBus + Socket);
    SmramUncoreBus[Socket] = RecordRead8(Record, kRecordUncoreBus + Socket);
  }
  TsegSize = RecordRead32(Record, kRecordTsegSize);
}

// Socket 0's D12:F6 decides for every socket. A vendor ID that could not be read tells nothing:
// taking either home on a guess could send every later Lock to a function that is not there while
// it reports success, so the read's status is returned instead.
EFI_STATUS LocateSmramControl() {
  UINT16 VendorId = kAbsentVendorId;
  EFI_STATUS Status = SmramConfigRead16(
      PciRootBridgeAddress(SmramUncoreBus[0], kSmramControlD12Device, kSmramControlD12Function, kVendorIdOffset),
      &VendorId);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  SmramControlAtD22 = VendorId == kAbsentVendorId ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace

UINT64 SmramControlAddress(UINTN Socket) {
  if (SmramControlAtD22) {
    return PciRootBridgeAddress(SmramUncoreBus[Socket], kSmramControlD22Device, kSmramControlD22Function,
                                kSmramControlOffset);
  }
  return PciRootBridgeAddress(SmramUncoreBus[Socket], kSmramControlD12Device, kSmramControlD12Function,
                              kSmramControlOffset);
}

EFI_STATUS InitSmmAccess(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)SystemTable;
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  (void)ReportStatus(EFI_PROGRESS_CODE, kSmmAccessProgressCode, 0, nullptr, nullptr);

  VOID* Interface = nullptr;
  EFI_STATUS Status = LocateInterface(&kPciRootBridgeIoProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gSmramRootBridgeIo = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(Interface);

  Status = LocateInterface(&kS3SaveStateProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gS3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(Interface);

  Status = LocateInterface(&kIioPlatformDataProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8* Record = static_cast<const IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData;
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  CopySocketTables(Record);

  // Without the control register's home or a TSEG that could be placed there is no SMRAM to
  // hand to an SMM loader: the interfaces are not installed.
  Status = LocateSmramControl();
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = ProgramTsegRange();
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &kSmmAccess2ProtocolGuid, &SmmAccess2Instance,
                                                &kFrameworkSmmAccessProtocolGuid, &FrameworkSmmAccessInstance,
                                                static_cast<VOID*>(nullptr));
}
