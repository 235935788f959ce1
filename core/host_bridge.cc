// Host-bridge identity and MMIO page.
#include "core/host_bridge.h"

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "pcie/root_bridge_config.h"
#include "platform/dxe_services.h"

namespace {

constexpr UINT64 HostBridgeRegister(UINT16 Offset) { return PciRootBridgeAddress(0, 0, 0, Offset); }

// The page request: 4 KB of memory-mapped I/O, 4 KB aligned (log2 12), top-down below a bound.
constexpr UINT64 kMmioPageLength = 0x1000;
constexpr UINTN kMmioPageAlignment = 12;
constexpr UINT32 kMmioPageBit0 = 0x00000001;

// Copies one 16-bit host-bridge register into another and records the write after it. A read
// that fails leaves no value to copy: nothing is written or recorded, rather than all ones.
VOID CopyHostBridgeRegister16(UINT16 From, UINT16 To) {
  UINT16 Value = 0;
  if (EFI_ERROR(RootBridgeRead16(HostBridgeRegister(From), &Value))) {
    return;
  }
  (void)RootBridgeWrite16(HostBridgeRegister(To), Value);
  (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint16, HostBridgeRegister(To), Value);
}

// The platform record through its protocol; EFI_NOT_FOUND also when the lookup yields no record.
EFI_STATUS LocatePlatformRecord(const UINT8** Record) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kIioPlatformDataProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr || static_cast<const IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Record = static_cast<const IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData;
  return EFI_SUCCESS;
}

}  // namespace

VOID CopyHostBridgeDeviceId() { CopyHostBridgeRegister16(kHostBridgeDeviceIdOffset, kHostBridgeSubsystemIdOffset); }

VOID CopyHostBridgeVendorId() {
  CopyHostBridgeRegister16(kHostBridgeVendorIdOffset, kHostBridgeSubsystemVendorIdOffset);
}

EFI_STATUS ProgramHostBridgeMmioPage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_DXE_SERVICES* DxeServices =
      static_cast<EFI_DXE_SERVICES*>(FindConfigurationTable(SystemTable, &kDxeServicesTableGuid));

  UINT32 Page = kHostBridgeFallbackMmioPage;
  const UINT8* Record = nullptr;
  EFI_STATUS Status = LocatePlatformRecord(&Record);
  if (!EFI_ERROR(Status)) {
    const UINT32 LowMmioBase = RecordRead32(Record, SocketEntryOffset(0, kSocketEntryLowMmioBase));
    const UINT32 LowMmioLimit = RecordRead32(Record, SocketEntryOffset(0, kSocketEntryLowMmioLimit));
    // Without DXE services no page can be had: the same fallback as a failed allocation.
    EFI_PHYSICAL_ADDRESS Base = LowMmioLimit;
    Status = (DxeServices == nullptr)
                 ? EFI_NOT_AVAILABLE_YET
                 : DxeServices->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown,
                                                    EfiGcdMemoryTypeMemoryMappedIo, kMmioPageAlignment,
                                                    kMmioPageLength, &Base, ImageHandle, nullptr);
    Page = EFI_ERROR(Status) ? LowMmioBase : static_cast<UINT32>(Base);
  }
  Page &= ~kMmioPageBit0;

  (void)RootBridgeWrite32(HostBridgeRegister(kHostBridgeMmioPageOffset), Page);
  (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint32, HostBridgeRegister(kHostBridgeMmioPageOffset),
                              Page);
  return Status;
}
