// Root-port slot capabilities of one socket: the Interrupt Pin write-back of every present
// root-port function, the Slot Capabilities of every port that implements a slot, the socket-0
// host-bridge clear, and then the socket's merged-function hiding and port-group link clears.
#include "pcie/root_ports.h"

#include "core/boot_script.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "pcie/root_bridge_config.h"
#include "platform/hardware.h"

namespace {

// Root-port function registers (type 1 header; PCI Express capability structure at 0x90).
constexpr UINT16 kVendorIdOffset = 0x00;
constexpr UINT16 kAbsentVendorId = 0xFFFF;
constexpr UINT16 kInterruptPinOffset = 0x3D;
constexpr UINT16 kPcieCapabilitiesOffset = 0x92;  // PCI Express Capabilities register
constexpr UINT16 kSlotImplemented = 0x0100;       // bit 8
constexpr UINT16 kSlotCapabilitiesOffset = 0xA4;

// Slot Capabilities fields (PCI Express Base Specification): bits 0-5 (button, controllers,
// sensors, indicators, surprise) and bit 18 (no command completed) are kept as read; Hot-Plug
// Capable, the power limit, the interlock bit and the slot number are replaced.
constexpr UINT32 kSlotCapabilitiesKeptBits = 0x0004003F;
constexpr UINT32 kPhysicalSlotNumberShift = 19;
constexpr UINT32 kSlotPower25W = 0x00000C80;  // limit value 25, scale 0 (x1.0)
constexpr UINT32 kSlotPower75W = 0x00002580;  // limit value 75, scale 0 (x1.0)

// Low three bits of a BifurcationCode that make devices 2 and 3 a single port at function 0.
constexpr UINT8 kBifurcationLowBitsMask = 0x07;
constexpr UINT8 kSingleWidePort = 4;

// Bus 0 D0:F0 offset 0x1B0, 16-bit: bits 1:0 are cleared on socket 0.
constexpr UINT64 kHostBridgeReg1B0 = PcieMmcfgAddress(0, 0, 0, 0x1B0);
constexpr UINT16 kHostBridgeReg1B0Keep = 0xFFFC;

// Interrupt Pin write-back and, for a slot-implementing function, its Slot Capabilities. A read
// that fails ends the visit of the function as an absent function would.
VOID ProgramRootPortFunction(UINT64 PortAddress, UINT8 SlotNumber, UINT32 PowerBits) {
  UINT32 Id;
  if (EFI_ERROR(RootBridgeRead32(PortAddress + kVendorIdOffset, &Id)) ||
      (Id & 0xFFFF) == kAbsentVendorId) {
    return;
  }

  UINT8 InterruptPin;
  if (EFI_ERROR(RootBridgeRead8(PortAddress + kInterruptPinOffset, &InterruptPin))) {
    return;
  }
  (void)RootBridgeWrite8(PortAddress + kInterruptPinOffset, InterruptPin);  // not recorded

  UINT16 Capabilities;
  if (EFI_ERROR(RootBridgeRead16(PortAddress + kPcieCapabilitiesOffset, &Capabilities)) ||
      (Capabilities & kSlotImplemented) == 0) {
    return;
  }
  (void)ProgramSlotCapabilities(PortAddress, SlotNumber, PowerBits);
}

}  // namespace

UINT8 ReadBifurcationCode(UINT8 IioBusNumber, UINT8 Device) {
  return MmioRead8(PcieMmcfgAddress(IioBusNumber, Device, 0, kBifurcationCodeOffset));
}

EFI_STATUS InitSocketRootPorts(UINT8 Socket, UINT8 IioBusNumber) {
  // The slot table has rows for sockets 0 to 3 only.
  if (Socket >= kMaxSockets) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* SlotRow = RootPortSlotTable[Socket];

  // D0:F0 (PortIndex 0) is not a slot port and is not visited here.
  UINT8 LowCode = 0;
  for (UINTN Port = 1; Port < kPortCount; ++Port) {
    const ROOT_PORT_FUNCTION& Function = PortIndex[Port];
    if (Function.Device >= 2 && Function.Function == 0) {
      LowCode = ReadBifurcationCode(IioBusNumber, Function.Device) & kBifurcationLowBitsMask;
    }
    const BOOLEAN SingleWide = Function.Device >= 2 && Function.Function == 0 && LowCode == kSingleWidePort;
    const UINT64 PortAddress = PciRootBridgeAddress(IioBusNumber, Function.Device, Function.Function, 0);
    ProgramRootPortFunction(PortAddress, SlotRow[Port], SingleWide ? kSlotPower75W : kSlotPower25W);
  }

  if (Socket == 0) {
    S3MmioWrite16(gS3SaveState, kHostBridgeReg1B0, MmioRead16(kHostBridgeReg1B0) & kHostBridgeReg1B0Keep);
  }

  (void)HideMergedPortFunctions(Socket);
  (void)ProgramPortGroupLinks(Socket);
  return EFI_SUCCESS;
}

EFI_STATUS ProgramSlotCapabilities(UINT64 PortAddress, UINT8 SlotNumber, UINT32 PowerBits) {
  const UINT64 Register = PortAddress + kSlotCapabilitiesOffset;
  UINT32 Old;
  EFI_STATUS Status = RootBridgeRead32(Register, &Old);
  if (EFI_ERROR(Status)) {
    return Status;  // nothing is known to merge the new fields into
  }
  const UINT32 New = (static_cast<UINT32>(SlotNumber) << kPhysicalSlotNumberShift) |
                     (Old & kSlotCapabilitiesKeptBits) | PowerBits;
  // Recorded first, then written.
  (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint32, Register, New);
  (void)RootBridgeWrite32(Register, New);
  return EFI_SUCCESS;
}
