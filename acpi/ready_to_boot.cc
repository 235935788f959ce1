// ReadyToBootDsdtHandler: root-port registers of every present socket (more on the target
// processor), UBN0 to UBN3 of the DSDT, the host revision-ID byte, and the function-list step of
// early steppings.
#include "acpi/ready_to_boot.h"

#include "acpi/aml_patch.h"
#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "pcie/root_ports.h"
#include "platform/hardware.h"
#include "platform/hob.h"

namespace {

// Root-port function registers set at ready-to-boot (every one of the eleven functions).
constexpr UINT16 kRootPortReg208 = 0x208;
constexpr UINT32 kRootPortReg208Value = 0x00000040;
constexpr UINT16 kRootPortReg14C = 0x14C;
constexpr UINT32 kRootPortReg14CValue = 0x00010000;
constexpr UINT16 kRootPortReg28C = 0x28C;
constexpr UINT32 kRootPortReg28CBit20 = 0x00100000;

// Target processor only: IIO-bus D6:F7 0x504 (8-bit), D5:F0 0x290 and 0x184, root-port 0x1D8
// (16-bit), uncore 0x1E0.
constexpr UINT16 kIioD6F7Reg504 = 0x504;
constexpr UINT8 kIioD6F7Reg504Value = 0xFF;
constexpr UINT16 kIioD5F0Reg290 = 0x290;
constexpr UINT32 kIioD5F0Reg290Bit0 = 0x00000001;
constexpr UINT16 kIioD5F0Reg184 = 0x184;
constexpr UINT32 kIioD5F0Reg184Bit15 = 0x00008000;
constexpr UINT16 kRootPortReg1D8 = 0x1D8;
constexpr UINT32 kRootPortReg1D8Bit0 = 0x0001;
constexpr UINT16 kUncoreReg1E0 = 0x1E0;
constexpr UINT32 kUncoreReg1E0Bit3 = 0x00000008;

struct PCI_DEVICE_FUNCTION {
  UINT8 Device;
  UINT8 Function;
};

// Root-port functions whose 0x1D8 bit 0 is set (device 1 is not among them).
constexpr PCI_DEVICE_FUNCTION kRootPort1D8Functions[] = {{0, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3},
                                                         {3, 0}, {3, 1}, {3, 2}, {3, 3}};
// Uncore-bus functions whose 0x1E0 bit 3 is set.
constexpr PCI_DEVICE_FUNCTION kUncore1E0Functions[] = {{16, 2}, {16, 3}, {16, 6}, {16, 7},
                                                       {30, 2}, {30, 3}, {30, 6}, {30, 7}};

// DSDT names patched per socket.
struct UNCORE_DSDT_NAME {
  const CHAR8* Device;
  const CHAR8* Name;
};
constexpr UNCORE_DSDT_NAME kUncoreDsdtNames[kMaxSockets] = {
    {"UNC0", "UBN0"}, {"UNC1", "UBN1"}, {"UNC2", "UBN2"}, {"UNC3", "UBN3"}};

// Host bridge revision ID: bus 0 D0:F0 offset 0x08.
constexpr UINT64 kHostRevisionIdAddress = PcieMmcfgAddress(0, 0, 0, 0x08);
constexpr UINT8 kRevisionIdClearMaskOptionSet = 0x69;
constexpr UINT8 kRevisionIdClearMaskOptionClear = 0x17;

// Steppings below this one run the function-list step.
constexpr UINT32 kFunctionListLastStepping = 3;
constexpr UINT32 kSteppingMask = 0xF;

// PciFunctionListHob data: Count at 0, then 32 buses, 32 devices and 32 functions.
constexpr UINTN kFunctionListMaxEntries = 32;
constexpr UINTN kFunctionListBusOffset = 1;
constexpr UINTN kFunctionListDeviceOffset = 33;
constexpr UINTN kFunctionListFunctionOffset = 65;
constexpr UINT16 kFunctionListReg1D8 = 0x1D8;
constexpr UINT32 kFunctionListReg1D8Keep = 0xFFF00FA0;
constexpr UINT32 kFunctionListReg1D8Set = 0x00000FA0;

VOID ProgramRootPortFunction(UINT8 Bus, UINT8 Device, UINT8 Function) {
  S3MmioWrite32(gS3SaveState, PcieMmcfgAddress(Bus, Device, Function, kRootPortReg208), kRootPortReg208Value);
  S3MmioWrite32(gS3SaveState, PcieMmcfgAddress(Bus, Device, Function, kRootPortReg14C), kRootPortReg14CValue);
  const UINT64 Address = PcieMmcfgAddress(Bus, Device, Function, kRootPortReg28C);
  S3MmioWrite32(gS3SaveState, Address, MmioRead32(Address) & ~kRootPortReg28CBit20);
}

VOID ProgramTargetProcessorRegisters(UINT8 IioBusNumber, UINT8 UncoreBusNumber) {
  S3MmioWrite8(gS3SaveState, PcieMmcfgAddress(IioBusNumber, 6, 7, kIioD6F7Reg504), kIioD6F7Reg504Value);
  S3MmioSetBitsIfClear32(IioBusNumber, 5, 0, kIioD5F0Reg290, kIioD5F0Reg290Bit0);
  S3MmioSetBitsIfClear32(IioBusNumber, 5, 0, kIioD5F0Reg184, kIioD5F0Reg184Bit15);
  for (const PCI_DEVICE_FUNCTION& Port : kRootPort1D8Functions) {
    S3MmioSetBitsIfClear16(IioBusNumber, Port.Device, Port.Function, kRootPortReg1D8, kRootPortReg1D8Bit0);
  }
  for (const PCI_DEVICE_FUNCTION& Uncore : kUncore1E0Functions) {
    S3MmioSetBitsIfClear32(UncoreBusNumber, Uncore.Device, Uncore.Function, kUncoreReg1E0, kUncoreReg1E0Bit3);
  }
}

// Every present socket (all four slots, not bounded by SocketLoopCount).
VOID ProgramRootPortRegisters(BOOLEAN Target) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    for (const ROOT_PORT_FUNCTION& Port : PortIndex) {
      ProgramRootPortFunction(IioBus[Socket], Port.Device, Port.Function);
    }
    if (Target) {
      ProgramTargetProcessorRegisters(IioBus[Socket], UncoreBus[Socket]);
    }
  }
}

// UBN0 always (socket 0 is patched whatever its SocketValid), UBN1 to UBN3 for present sockets. A
// name missing from the DSDT, or of an encoding that cannot be rewritten, stays as it is.
VOID PatchUncoreBusNames(VOID* Dsdt) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (Socket != 0 && SocketValid[Socket] != 1) {
      continue;
    }
    (void)SetDeviceNameValue(Dsdt, kUncoreDsdtNames[Socket].Device, kUncoreDsdtNames[Socket].Name,
                             UncoreBus[Socket]);
  }
}

UINT16 ReadHobLength(const VOID* Hob) {
  const UINT8* Bytes = static_cast<const UINT8*>(Hob);
  return static_cast<UINT16>(Bytes[2] | (Bytes[3] << 8));
}

// Bits 19:0 of 0x1D8 of each listed function become 0x00FA0; not recorded for S3 resume. At most
// 32 entries are taken, and only entries whose bus, device and function bytes lie inside the HOB.
VOID ProgramListedFunctions() {
  VOID* Cursor = FindConfigurationTable(gST, &kHobListGuid);
  if (Cursor == nullptr || EFI_ERROR(FindNextGuidHob(&kPciFunctionListHobGuid, &Cursor))) {
    return;
  }
  const UINTN DataLength = ReadHobLength(Cursor) - sizeof(EFI_HOB_GUID_TYPE);
  if (DataLength == 0) {
    return;
  }
  const UINT8* Data = static_cast<const UINT8*>(Cursor) + sizeof(EFI_HOB_GUID_TYPE);
  UINTN Count = Data[0];
  if (Count > kFunctionListMaxEntries) {
    Count = kFunctionListMaxEntries;
  }
  for (UINTN Entry = 0; Entry < Count && kFunctionListFunctionOffset + Entry < DataLength; ++Entry) {
    const UINT64 Address =
        PcieMmcfgAddress(Data[kFunctionListBusOffset + Entry], Data[kFunctionListDeviceOffset + Entry] & 0x1F,
                         Data[kFunctionListFunctionOffset + Entry] & 0x7, kFunctionListReg1D8);
    MmioWrite32(Address, (MmioRead32(Address) & kFunctionListReg1D8Keep) | kFunctionListReg1D8Set);
  }
}

}  // namespace

VOID S3MmioSetBitsIfClear32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Mask) {
  const UINT64 Address = PcieMmcfgAddress(Bus, Device, Function, Register);
  const UINT32 Value = MmioRead32(Address);
  if ((Value & Mask) != 0) {
    return;
  }
  S3MmioWrite32(gS3SaveState, Address, Value | Mask);
}

VOID S3MmioSetBitsIfClear16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT32 Mask) {
  const UINT64 Address = PcieMmcfgAddress(Bus, Device, Function, Register);
  const UINT16 Value = MmioRead16(Address);
  if ((Value & Mask) != 0) {
    return;
  }
  S3MmioWrite16(gS3SaveState, Address, static_cast<UINT16>(Value | Mask));
}

VOID EFIAPI ReadyToBootDsdtHandler(EFI_EVENT Event, VOID* Context) {
  (void)Context;
  const BOOLEAN Target = IsTargetProcessor();
  const UINT32 Stepping = GetCpuSignature() & kSteppingMask;

  ProgramRootPortRegisters(Target);

  UINT64 DsdtAddress = 0;
  if (EFI_ERROR(LocateDsdt(&DsdtAddress, kDsdtVersionMask))) {
    return;
  }
  PatchUncoreBusNames(PhysicalAddressToPointer(DsdtAddress));

  // Without Setup the option reads as 0.
  const UINT8 ClearMask = SetupByte(kSetupHostRevisionIdOption, 0) != 0 ? kRevisionIdClearMaskOptionSet
                                                                         : kRevisionIdClearMaskOptionClear;
  S3MmioAndThenOr8(gS3SaveState, kHostRevisionIdAddress, 0x00, ClearMask);

  if (Event != nullptr) {
    (void)gBS->CloseEvent(Event);
  }

  if (Target && Stepping <= kFunctionListLastStepping) {
    ProgramListedFunctions();
  }
}
