// Setup-driven start-up and ready-to-boot actions for IIO device 4 and the uncore bit-4 group.
#include "acpi/setup_driven.h"

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "platform/hardware.h"
#include "platform/hob.h"

UINT8 ReadyToBootActionsPending = 1;

namespace {

constexpr CHAR16 kSetupVariableName[] = u"Setup";

// Uncore D11:F3, eight 32-bit registers at 0xB0..0xCC, each given bit 4.
constexpr UINT8 kUncoreGroupDevice = 11;
constexpr UINT8 kUncoreGroupFunction = 3;
constexpr UINT16 kUncoreGroupOffsets[] = {0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC4, 0xC8, 0xCC};
constexpr UINT32 kUncoreGroupBit = 0x10;
// The ready-to-boot record of the same bit: an 8-bit read-write of the register's low byte.
constexpr UINT8 kUncoreGroupRecordData = 0x10;
constexpr UINT8 kUncoreGroupRecordMask = 0xEF;

// IIO device 4, functions 0 to 7.
constexpr UINT8 kDevice4 = 4;
constexpr UINT8 kDevice4FunctionCount = 8;
constexpr UINT16 kVendorIdOffset = 0x00;  // 16-bit
constexpr UINT16 kIntelVendorId = 0x8086;
constexpr UINT16 kCommandOffset = 0x04;  // 32-bit
constexpr UINT32 kCommandBusMaster = 0x4;
constexpr UINT32 kCommandMemorySpace = 0x2;
constexpr UINT16 kDevice4Reg98 = 0x98;  // 32-bit
constexpr UINT32 kDevice4Reg98Bit11 = 0x800;
constexpr UINT32 kDevice4Reg98Bit4 = 0x10;
constexpr UINT16 kWindowLowOffset = 0x10;   // 32-bit, low half of the window base
constexpr UINT16 kWindowHighOffset = 0x14;  // 32-bit, high half
constexpr UINT64 kWindowBaseMask = ~static_cast<UINT64>(0x3FFF);

// Registers inside a device 4 function's window (offsets from its base).
constexpr UINT64 kWindowReg10 = 0x10;    // 32-bit, bit 4 the feature
constexpr UINT32 kWindowReg10Feature = 0x10;
constexpr UINT64 kWindowReg10C = 0x10C;  // 16-bit, bit 0
constexpr UINT64 kWindowReg10E = 0x10E;  // 16-bit, bit 0
constexpr UINT16 kWindowReg10xEnable = 0x0001;
constexpr UINT64 kWindowReg110 = 0x110;  // 32-bit
constexpr UINT32 kWindowReg110Value = 0x01878685;
constexpr UINT64 kWindowReg114 = 0x114;  // 32-bit
constexpr UINT32 kWindowReg114Value = 0x00000001;

// IIO D5:F0 offset 0x1C0, 32-bit, bits 22 and 18 set once per programmed device 4 function.
constexpr UINT8 kIioD5F0Device = 5;
constexpr UINT8 kIioD5F0Function = 0;
constexpr UINT16 kIioD5F0Reg1C0 = 0x1C0;
constexpr UINT32 kIioD5F0Reg1C0Set = 0x00440000;

// Size of the GUID HOB header and name, after which the data begins (PI HOB format).
constexpr UINT16 kGuidHobDataOffset = sizeof(EFI_HOB_GUID_TYPE);

// Byte Offset of a Setup copy of Size bytes, 0 when the copy does not reach it.
UINT8 SetupCopyByte(const UINT8* Setup, UINTN Size, UINTN Offset) {
  return (Setup != nullptr && Offset < Size) ? Setup[Offset] : 0;
}

// Reads "Setup" into a new pool buffer, and its attributes when Attributes is not null; the buffer
// stays allocated.
EFI_STATUS ReadSetupCopy(UINT8** Setup, UINTN* Size, UINT32* Attributes = nullptr) {
  VOID* Buffer = nullptr;
  *Size = 0;
  EFI_STATUS Status = GetVariableAlloc(kSetupVariableName, &kSetupVariableGuid, Attributes, Size, &Buffer);
  *Setup = static_cast<UINT8*>(Buffer);
  if (!EFI_ERROR(Status) && *Setup == nullptr) {
    // A stored variable of no bytes reads successfully into no buffer.
    *Size = 0;
  }
  return Status;
}

// Start-up form: read, OR bit 4, store, record the stored value.
VOID SetUncoreGroupRecorded(UINT8 UncoreBusNumber) {
  for (UINT16 Offset : kUncoreGroupOffsets) {
    const UINT64 Address = PcieMmcfgAddress(UncoreBusNumber, kUncoreGroupDevice, kUncoreGroupFunction, Offset);
    S3MmioWrite32(gS3SaveState, Address, MmioRead32(Address) | kUncoreGroupBit);
  }
}

// Ready-to-boot form: the same bit, recorded as an 8-bit read-write at the root-bridge address.
VOID SetUncoreGroupReadWrite(UINT8 UncoreBusNumber) {
  for (UINT16 Offset : kUncoreGroupOffsets) {
    const UINT64 Address = PcieMmcfgAddress(UncoreBusNumber, kUncoreGroupDevice, kUncoreGroupFunction, Offset);
    MmioWrite32(Address, MmioRead32(Address) | kUncoreGroupBit);
    (void)BootScriptPciCfgReadWrite(gS3SaveState, EfiBootScriptWidthUint8,
                                    PciRootBridgeAddress(UncoreBusNumber, kUncoreGroupDevice, kUncoreGroupFunction,
                                                         Offset),
                                    kUncoreGroupRecordData, kUncoreGroupRecordMask);
  }
}

// The window registers of one device 4 function: the features on, or only bit 4 of +0x10 off.
VOID ProgramDevice4Window(UINT64 Window, BOOLEAN FeatureOn) {
  if (FeatureOn) {
    MmioWrite16(Window + kWindowReg10C, static_cast<UINT16>(MmioRead16(Window + kWindowReg10C) | kWindowReg10xEnable));
    MmioWrite16(Window + kWindowReg10E, static_cast<UINT16>(MmioRead16(Window + kWindowReg10E) | kWindowReg10xEnable));
    MmioWrite32(Window + kWindowReg110, kWindowReg110Value);
    MmioWrite32(Window + kWindowReg114, kWindowReg114Value);
    MmioWrite32(Window + kWindowReg10, MmioRead32(Window + kWindowReg10) | kWindowReg10Feature);
  } else {
    MmioWrite32(Window + kWindowReg10, MmioRead32(Window + kWindowReg10) & ~kWindowReg10Feature);
  }
}

VOID ProgramDevice4Function(UINT8 IioBusNumber, UINT8 Function, BOOLEAN FeatureOn) {
  if (MmioRead16(PcieMmcfgAddress(IioBusNumber, kDevice4, Function, kVendorIdOffset)) != kIntelVendorId) {
    return;
  }
  const UINT64 Command = PcieMmcfgAddress(IioBusNumber, kDevice4, Function, kCommandOffset);
  MmioWrite32(Command, MmioRead32(Command) | kCommandBusMaster);

  const UINT64 Reg98 = PcieMmcfgAddress(IioBusNumber, kDevice4, Function, kDevice4Reg98);
  S3MmioWrite32(gS3SaveState, Reg98, MmioRead32(Reg98) & ~kDevice4Reg98Bit11);
  S3MmioWrite32(gS3SaveState, Reg98, MmioRead32(Reg98) & ~kDevice4Reg98Bit4);

  const UINT64 Reg1C0 = PcieMmcfgAddress(IioBusNumber, kIioD5F0Device, kIioD5F0Function, kIioD5F0Reg1C0);
  S3MmioWrite32(gS3SaveState, Reg1C0, MmioRead32(Reg1C0) | kIioD5F0Reg1C0Set);

  const UINT64 High = MmioRead32(PcieMmcfgAddress(IioBusNumber, kDevice4, Function, kWindowHighOffset));
  const UINT64 Low = MmioRead32(PcieMmcfgAddress(IioBusNumber, kDevice4, Function, kWindowLowOffset));
  const UINT64 Window = ((High << 32) | Low) & kWindowBaseMask;
  if (Window == 0) {
    return;
  }
  MmioWrite32(Command, MmioRead32(Command) | kCommandMemorySpace);
  ProgramDevice4Window(Window, FeatureOn);
}

}  // namespace

UINT8 ReadDevice4FeatureHob(EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Cursor = FindConfigurationTable(SystemTable, &kHobListGuid);
  if (Cursor == nullptr) {
    return 0;
  }
  if (EFI_ERROR(FindNextGuidHob(&kDevice4FeatureHobGuid, &Cursor))) {
    return 0;
  }
  // A HOB that carries its name but no data byte reads as 0 rather than past its end. The length
  // (bytes 2 and 3) is read byte by byte, as a HOB need not be aligned.
  const UINT8* Hob = static_cast<const UINT8*>(Cursor);
  const UINTN HobLength = static_cast<UINTN>(Hob[2]) | (static_cast<UINTN>(Hob[3]) << 8);
  if (HobLength <= kGuidHobDataOffset) {
    return 0;
  }
  return Hob[kGuidHobDataOffset];
}

VOID SetupDrivenInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  const UINT8 FeatureSupported = ReadDevice4FeatureHob(SystemTable);

  UINT8* Setup = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  if (!EFI_ERROR(ReadSetupCopy(&Setup, &Size, &Attributes))) {
    // Written back at the size it was read, never beyond the buffer; a variable too short to hold
    // byte 205 has nothing to refresh and is left as it is stored. The attributes are the ones it
    // is stored with: the variable service refuses a rewrite that changes them, and byte 205 would
    // then never follow the HOB.
    if (kSetupDevice4FeatureSupported < Size) {
      Setup[kSetupDevice4FeatureSupported] = FeatureSupported;
      (void)gRT->SetVariable(kSetupVariableName, &kSetupVariableGuid, Attributes, Size, Setup);
    }
  } else {
    Setup = nullptr;
    Size = 0;
  }

  // Unreadable Setup (or one too short for byte 203) counts as byte 203 = 0.
  if (SetupCopyByte(Setup, Size, kSetupIioDevice4Enable) == 0) {
    for (UINTN Socket = 0; Socket < kMaxSockets && SocketValid[Socket] == 1; ++Socket) {
      SetUncoreGroupRecorded(UncoreBus[Socket]);
    }
  }

  EFI_EVENT Event = nullptr;
  (void)CreateReadyToBootEvent(TPL_CALLBACK, SetupDrivenReadyToBoot, nullptr, &Event);
}

VOID EFIAPI SetupDrivenReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;
  if (ReadyToBootActionsPending == 0) {
    return;
  }
  UINT8* Setup = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadSetupCopy(&Setup, &Size))) {
    ReadyToBootActionsPending = 0;
    return;
  }
  const BOOLEAN Device4Enabled = SetupCopyByte(Setup, Size, kSetupIioDevice4Enable) != 0;
  const BOOLEAN FeatureOn = SetupCopyByte(Setup, Size, kSetupDevice4FeatureEnable) != 0 &&
                            SetupCopyByte(Setup, Size, kSetupDevice4FeatureSupported) != 0;
  for (UINTN Socket = 0; Socket < kMaxSockets && SocketValid[Socket] == 1; ++Socket) {
    if (!Device4Enabled) {
      SetUncoreGroupReadWrite(UncoreBus[Socket]);
      continue;
    }
    for (UINT8 Function = 0; Function < kDevice4FunctionCount; ++Function) {
      ProgramDevice4Function(IioBus[Socket], Function, FeatureOn);
    }
  }
  ReadyToBootActionsPending = 0;
}
