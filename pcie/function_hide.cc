// Hiding of root-port functions through the FunctionHide registers of the socket's uncore
// (D11:F3 offsets 0xB0 + 4 * function; bit d hides that function of IIO device d): the functions
// a BifurcationCode merges into a wider port, and the ports of sockets 0 and 1 without a slot.
#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "pcie/root_bridge_config.h"
#include "pcie/root_ports.h"
#include "platform/hardware.h"

namespace {

constexpr UINT8 kFunctionHideDevice = 11;
constexpr UINT8 kFunctionHideFunction = 3;
constexpr UINT16 kFunctionHideBase = 0xB0;  // register of function 0; function F at 0xB0 + 4 * F
constexpr UINT8 kMaxHiddenFunction = 7;

constexpr UINT16 FunctionHideOffset(UINT8 Function) { return kFunctionHideBase + 4 * Function; }

// Root-bridge write of a FunctionHide register, then its 16-bit PCI_CONFIG_WRITE entry.
VOID WriteFunctionHide16(UINT64 Register, UINT16 Value) {
  (void)RootBridgeWrite16(Register, Value);
  (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint16, Register, Value);
}

// Store through the enhanced configuration window, then a 32-bit PCI_CONFIG_WRITE entry at the
// root-bridge address of the same register.
VOID WriteFunctionHide32(UINT8 UncoreBusNumber, UINT16 Offset, UINT32 Value) {
  MmioWrite32(PcieMmcfgAddress(UncoreBusNumber, kFunctionHideDevice, kFunctionHideFunction, Offset), Value);
  (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint32,
                              PciRootBridgeAddress(UncoreBusNumber, kFunctionHideDevice, kFunctionHideFunction, Offset),
                              Value);
}

// Functions that a BifurcationCode (compared as a whole byte) merges into a wider port of the same
// device. A code not listed for a device hides nothing.
struct MERGED_FUNCTION_HIDE {
  UINT8 Device;
  UINT8 Code;
  UINT16 HideBit;
  UINT8 Count;
  UINT8 Functions[3];
};
constexpr MERGED_FUNCTION_HIDE kMergedFunctionHideTable[] = {
    {1, 1, 0x0002, 1, {1}},
    {2, 1, 0x0004, 1, {1}},
    {2, 2, 0x0004, 1, {3}},
    {2, 3, 0x0004, 2, {1, 3}},
    {2, 4, 0x0004, 3, {1, 2, 3}},
    {3, 1, 0x0008, 1, {1}},
    {3, 2, 0x0008, 1, {3}},
    {3, 3, 0x0008, 2, {1, 3}},
    {3, 4, 0x0008, 3, {1, 2, 3}},
};

// HideUnslottedPorts: hide bit and FunctionHide register per PortIndex.
struct UNSLOTTED_PORT_HIDE {
  UINT8 HideBit;
  UINT16 Register;
};
constexpr UNSLOTTED_PORT_HIDE kUnslottedPortHideTable[kPortCount] = {
    {0x01, 0xB0},  // D0:F0
    {0x02, 0xB0},  // D1:F0
    {0x02, 0xB4},  // D1:F1
    {0x04, 0xB0},  // D2:F0
    {0x04, 0xB4},  // D2:F1
    {0x04, 0xB8},  // D2:F2
    {0x04, 0xBC},  // D2:F3
    {0x08, 0xB0},  // D3:F0
    {0x08, 0xB4},  // D3:F1
    {0x08, 0xB8},  // D3:F2
    {0x08, 0xBC},  // D3:F3
};

// Sockets 0 and 1, one PortIndex row each.
constexpr UINTN kUnslottedPortSockets = 2;
constexpr UINTN kUnslottedPortCount = kUnslottedPortSockets * kPortCount;

}  // namespace

EFI_STATUS HideMergedPortFunctions(UINT8 Socket) {
  if (Socket >= kMaxSockets || SocketValid[Socket] != 1) {
    return EFI_SUCCESS;
  }
  const UINT8 UncoreBusNumber = UncoreBus[Socket];
  const UINT8 IioBusNumber = IioBus[Socket];

  for (UINT8 Device = 1; Device <= 3; ++Device) {
    const UINT8 Code = ReadBifurcationCode(IioBusNumber, Device);
    for (const MERGED_FUNCTION_HIDE& Entry : kMergedFunctionHideTable) {
      if (Entry.Device == Device && Entry.Code == Code) {
        (void)SetFunctionHideBits(UncoreBusNumber, Entry.Functions, Entry.HideBit, Entry.Count);
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetFunctionHideBits(UINT8 UncoreBusNumber, const UINT8* Functions, UINT16 HideBit, UINT8 Count) {
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  // Only functions 0 to 7 have a FunctionHide register; a bad list is refused before any access.
  if (Functions == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT8 Index = 0; Index < Count; ++Index) {
    if (Functions[Index] > kMaxHiddenFunction) {
      return EFI_INVALID_PARAMETER;
    }
  }

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kIioPlatformDataProtocolGuid, nullptr, &Interface))) {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT8 Index = 0; Index < Count; ++Index) {
    const UINT64 Register = PciRootBridgeAddress(UncoreBusNumber, kFunctionHideDevice, kFunctionHideFunction,
                                                 FunctionHideOffset(Functions[Index]));
    UINT16 Value;
    EFI_STATUS Status = RootBridgeRead16(Register, &Value);
    if (EFI_ERROR(Status)) {
      // All ones OR the bit would hide every device's function: leave this register alone.
      Result = Status;
      continue;
    }
    WriteFunctionHide16(Register, Value | HideBit);
  }
  return Result;
}

VOID HideUnslottedPorts() {
  UINT8 SlotEntries[kUnslottedPortCount];
  for (UINTN Socket = 0; Socket < kUnslottedPortSockets; ++Socket) {
    for (UINTN Port = 0; Port < kPortCount; ++Port) {
      SlotEntries[Socket * kPortCount + Port] = RootPortSlotTable[Socket][Port];
    }
  }
  // No SocketValid test: socket 1's ports are hidden at UncoreBus[1] whether or not it is present.
  for (UINT8 PortNumber = 0; PortNumber < kUnslottedPortCount; ++PortNumber) {
    HideUnslottedPort(SlotEntries, PortNumber, UncoreBus[PortNumber / kPortCount]);
  }
}

VOID HideUnslottedPort(const UINT8* SlotEntries, UINT8 PortNumber, UINT8 UncoreBusNumber) {
  if (SlotEntries == nullptr || PortNumber >= kUnslottedPortCount || SlotEntries[PortNumber] != 0) {
    return;
  }
  const UNSLOTTED_PORT_HIDE& Hide = kUnslottedPortHideTable[PortNumber % kPortCount];
  const UINT32 Old =
      MmioRead32(PcieMmcfgAddress(UncoreBusNumber, kFunctionHideDevice, kFunctionHideFunction, Hide.Register));
  WriteFunctionHide32(UncoreBusNumber, Hide.Register, Old | Hide.HideBit);
}
