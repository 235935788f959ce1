// VT-d remapping-unit set-up: one 8 KB register window per processed socket, taken top-down from
// the GCD below the socket's low MMIO limit, programmed into IIO D5:F0, published as the DSDT name
// VTDn and kept in VtdBaseAddress for the DMAR completion. Every register write is recorded for S3
// resume through a save-state interface this set-up locates itself.
#include "acpi/vtd.h"

#include "acpi/aml_patch.h"
#include "acpi/dmar.h"
#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "platform/dxe_services.h"
#include "platform/hardware.h"

UINT8* VtdSetupCopy = nullptr;
UINTN VtdSetupCopySize = 0;
UINT32 VtdBaseAddress[kMaxSockets] = {};
EFI_EVENT gVtdDmarEvent = nullptr;
EFI_DXE_SERVICES* gVtdDxeServices = nullptr;
const UINT8* gVtdPlatformData = nullptr;

namespace {

// IIO D5:F0 on the socket's BusBase: the window base register (bit 0 enables the window) and two
// 8-bit control registers beside it.
constexpr UINT8 kVtdDevice = 5;
constexpr UINT8 kVtdFunction = 0;
constexpr UINT16 kVtdBaseRegister = 0x180;      // 32-bit
constexpr UINT32 kVtdBaseEnable = 0x00000001;
constexpr UINT16 kVtdControlRegister184 = 0x184;  // 8-bit
constexpr UINT8 kVtdControl184Set = 0xA8;
constexpr UINT16 kVtdControlRegister188 = 0x188;  // 8-bit
constexpr UINT8 kVtdControl188Set = 0x01;

// Remapping-unit registers (VT-d architecture specification register layout), 64-bit.
constexpr UINT64 kVtdCapabilityOffset = 0x08;
constexpr UINT64 kVtdCapabilityBit23 = 0x0000000000800000ULL;
constexpr UINT64 kVtdExtendedCapabilityOffset = 0x10;
constexpr UINT64 kVtdEcapCoherency = 0x0000000000000001ULL;  // C, page-walk coherency
constexpr UINT64 kVtdEcapDeviceTlb = 0x0000000000000004ULL;  // DT, device-TLB support

// DSDT names of the four units' bases.
constexpr const CHAR8* kVtdDsdtNames[kMaxSockets] = {"VTD0", "VTD1", "VTD2", "VTD3"};

// Setup byte Offset of the set-up's copy; -1 when the copy does not hold it (no variable, or a
// stored variable shorter than the byte).
INTN VtdSetupByte(UINTN Offset) {
  if (VtdSetupCopy == nullptr || Offset >= VtdSetupCopySize) {
    return -1;
  }
  return VtdSetupCopy[Offset];
}

VOID LoadVtdSetupCopy() {
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableAlloc(u"Setup", &kSetupVariableGuid, nullptr, &Size, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    // A buffer left by a failed second read holds nothing that was read; it stays allocated.
    VtdSetupCopy = nullptr;
    VtdSetupCopySize = 0;
    return;
  }
  VtdSetupCopy = static_cast<UINT8*>(Buffer);
  VtdSetupCopySize = Size;
}

// Sets or clears Bit of Value from a Setup option; an option Setup does not hold keeps the bit as
// the unit reports it.
UINT64 ApplyOptionBit(UINT64 Value, UINT64 Bit, UINTN SetupOffset) {
  const INTN Option = VtdSetupByte(SetupOffset);
  if (Option < 0) {
    return Value;
  }
  return Option != 0 ? (Value | Bit) : (Value & ~Bit);
}

// D5:F0 0x184 and 0x188, in their fixed order. The 0x00 store that clears 0x184 first is not
// recorded: the recorded 0xA8 is the value the register holds after the sequence.
VOID ProgramVtdControlRegisters(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT8 Bus) {
  const UINT64 Reg184 = PcieMmcfgAddress(Bus, kVtdDevice, kVtdFunction, kVtdControlRegister184);
  const UINT64 Reg188 = PcieMmcfgAddress(Bus, kVtdDevice, kVtdFunction, kVtdControlRegister188);
  MmioWrite8(Reg184, 0x00);
  const UINT8 Earlier188 = MmioRead8(Reg188);
  MmioWrite8(Reg184, static_cast<UINT8>(MmioRead8(Reg184) | kVtdControl184Set));
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint8, Reg184, kVtdControl184Set);
  MmioWrite8(Reg188, static_cast<UINT8>(MmioRead8(Reg188) | Earlier188 | kVtdControl188Set));
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint8, Reg188,
                           static_cast<UINT8>(Earlier188 | kVtdControl188Set));
}

VOID ProgramVtdCapabilities(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT32 Base) {
  const UINT64 Capability = static_cast<UINT64>(Base) + kVtdCapabilityOffset;
  S3MmioWrite64(SaveState, Capability, MmioRead64(Capability) & ~kVtdCapabilityBit23);

  const UINT64 Extended = static_cast<UINT64>(Base) + kVtdExtendedCapabilityOffset;
  UINT64 Value = MmioRead64(Extended);
  Value = ApplyOptionBit(Value, kVtdEcapCoherency, kSetupVtdCoherencyOption);
  Value = ApplyOptionBit(Value, kVtdEcapDeviceTlb, kSetupVtdDeviceTlbOption);
  S3MmioWrite64(SaveState, Extended, Value);
}

}  // namespace

EFI_STATUS InitVtdSocket(UINT8 Socket, EFI_HANDLE ImageHandle) {
  if (Socket >= kMaxSockets || gVtdPlatformData == nullptr || gVtdDxeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kS3SaveStateProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_S3_SAVE_STATE_PROTOCOL* SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(Interface);

  const UINT8 Bus = RecordRead8(gVtdPlatformData, SocketEntryOffset(Socket, kSocketEntryBusBase));
  // The search bound is LowMmioLimit + 1 in 32 bits; the GCD takes the highest free aligned
  // window whose last byte lies at or below it.
  EFI_PHYSICAL_ADDRESS Window =
      static_cast<UINT32>(RecordRead32(gVtdPlatformData, SocketEntryOffset(Socket, kSocketEntryLowMmioLimit)) + 1);
  Status = gVtdDxeServices->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeMemoryMappedIo,
                                                kVtdWindowAlignment, kVtdWindowSize, &Window, ImageHandle, nullptr);
  if (Status != EFI_SUCCESS) {
    // No window (a warning gives none either): nothing of this socket may point at a range the
    // GCD never gave out.
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  const UINT32 Base = static_cast<UINT32>(Window);

  UINT64 Dsdt = 0;
  Status = LocateDsdt(&Dsdt, kDsdtVersionMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VtdBaseAddress[Socket] = Base;
  const EFI_STATUS NameStatus = SetDsdtNameValue(PhysicalAddressToPointer(Dsdt), kVtdDsdtNames[Socket], Base);

  S3MmioWrite32(SaveState, PcieMmcfgAddress(Bus, kVtdDevice, kVtdFunction, kVtdBaseRegister), Base | kVtdBaseEnable);
  ProgramVtdControlRegisters(SaveState, Bus);
  ProgramVtdCapabilities(SaveState, Base);
  return NameStatus;
}

EFI_STATUS InitVtdRemapping(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gVtdDxeServices = static_cast<EFI_DXE_SERVICES*>(FindConfigurationTable(SystemTable, &kDxeServicesTableGuid));

  LoadVtdSetupCopy();
  // Without Setup (or a Setup too short to hold the byte) VT-d counts as enabled.
  if (VtdSetupByte(kSetupVtdEnable) == 0) {
    return EFI_SUCCESS;
  }

  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kIioPlatformDataProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr || static_cast<IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData == nullptr) {
    return EFI_NOT_FOUND;
  }
  gVtdPlatformData = static_cast<IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData;
  // Without DXE services no window can be had, and a DMAR table completed with no unit bases
  // would describe units that are not there.
  if (gVtdDxeServices == nullptr) {
    return EFI_NOT_FOUND;
  }

  for (UINT8 Socket = 0; Socket < SocketLoopCount && Socket < kMaxSockets; ++Socket) {
    if (RecordRead8(gVtdPlatformData, SocketEntryOffset(Socket, kSocketEntryEnabled)) != 0) {
      (void)InitVtdSocket(Socket, ImageHandle);
    }
  }

  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CompleteDmarTable, nullptr, &kVtdDmarEventGroupGuid,
                            &gVtdDmarEvent);
}
