// Per-socket IIO settings for root ports without an adapter. On processors other than the target
// generation, every present root-port function whose slot reports no adapter has three registers
// of its device's companion function set; on the target generation, sockets 1 to 3 clear one
// uncore bit unless a slotted port reports an adapter.
#include "pcie/socket_iio_settings.h"

#include "core/boot_script.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "pcie/root_ports.h"
#include "platform/hardware.h"

namespace {

// Root-port function registers read through the enhanced configuration window.
constexpr UINT16 kVendorIdOffset = 0x00;
constexpr UINT16 kAbsentVendorId = 0xFFFF;
constexpr UINT16 kSlotStatusLowOffset = 0xAA;  // Slot Status, PCI Express capability at 0x90
constexpr UINT8 kPresenceDetectState = 0x40;   // bit 6

// Companion-function registers.
constexpr UINT16 kCompanionReg4BE = 0x4BE;  // 16-bit
constexpr UINT16 kCompanionReg4BESet = 0x4000;
constexpr UINT16 kCompanionReg11C = 0x11C;  // 32-bit, bits 26:25 the root-port function number
constexpr UINT32 kCompanionReg11CFunctionMask = 0xF9FFFFFF;
constexpr UINT32 kCompanionReg11CFunctionShift = 25;
constexpr UINT16 kCompanionReg12C = 0x12C;  // 32-bit
constexpr UINT32 kCompanionReg12CSet = 0x00000001;

// Uncore D10:F1 offset 0xB0, 32-bit; bit 25 is cleared.
constexpr UINT8 kUncoreSlotDevice = 10;
constexpr UINT8 kUncoreSlotFunction = 1;
constexpr UINT16 kUncoreSlotRegister = 0xB0;
constexpr UINT32 kUncoreSlotRegisterKeep = 0xFDFFFFFF;

// Root-port devices, their functions and the companion function they share.
struct ROOT_PORT_DEVICE {
  UINT8 Device;
  UINT8 FunctionCount;
  UINT8 CompanionDevice;
  UINT8 CompanionFunction;
};
constexpr ROOT_PORT_DEVICE kRootPortDevices[] = {
    {0, 1, 6, 0},
    {1, 2, 6, 1},
    {2, 4, 6, 3},
    {3, 4, 7, 0},
};

constexpr UINT8 kNoSlot = 0;
constexpr UINT8 kSlotTableEnd = 0xFF;

BOOLEAN AdapterPresent(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (MmioRead8(PcieMmcfgAddress(Bus, Device, Function, kSlotStatusLowOffset)) & kPresenceDetectState) != 0;
}

VOID ProgramCompanionFunction(UINT8 Bus, const ROOT_PORT_DEVICE& Port, UINT8 Function) {
  const UINT64 Reg4BE = PcieMmcfgAddress(Bus, Port.CompanionDevice, Port.CompanionFunction, kCompanionReg4BE);
  S3MmioWrite16(gS3SaveState, Reg4BE, MmioRead16(Reg4BE) | kCompanionReg4BESet);

  const UINT64 Reg11C = PcieMmcfgAddress(Bus, Port.CompanionDevice, Port.CompanionFunction, kCompanionReg11C);
  S3MmioWrite32(gS3SaveState, Reg11C,
                (MmioRead32(Reg11C) & kCompanionReg11CFunctionMask) |
                    (static_cast<UINT32>(Function) << kCompanionReg11CFunctionShift));

  const UINT64 Reg12C = PcieMmcfgAddress(Bus, Port.CompanionDevice, Port.CompanionFunction, kCompanionReg12C);
  S3MmioWrite32(gS3SaveState, Reg12C, MmioRead32(Reg12C) | kCompanionReg12CSet);
}

// Non-target processors: every present root-port function without an adapter.
VOID ProgramCompanionFunctions(UINT8 IioBusNumber) {
  for (const ROOT_PORT_DEVICE& Port : kRootPortDevices) {
    // On the socket whose IIO bus is bus 0, D0:F0 is the host bridge's own function.
    if (Port.Device == 0 && IioBusNumber == 0) {
      continue;
    }
    for (UINT8 Function = 0; Function < Port.FunctionCount; ++Function) {
      if (MmioRead16(PcieMmcfgAddress(IioBusNumber, Port.Device, Function, kVendorIdOffset)) == kAbsentVendorId) {
        continue;
      }
      if (AdapterPresent(IioBusNumber, Port.Device, Function)) {
        continue;
      }
      ProgramCompanionFunction(IioBusNumber, Port, Function);
    }
  }
}

}  // namespace

VOID ProgramSocketUncoreSlotSetting(UINT8 Socket, const UINT8* SlotRow) {
  if (Socket == 0 || Socket >= kMaxSockets) {
    return;
  }
  for (UINTN Port = 0; Port < kPortCount; ++Port) {
    const UINT8 Entry = SlotRow[Port];
    if (Entry == kNoSlot) {
      continue;
    }
    // An absent function reads all ones here, so it also counts as an adapter and ends the step.
    if (Entry == kSlotTableEnd || AdapterPresent(IioBus[Socket], PortIndex[Port].Device, PortIndex[Port].Function)) {
      return;
    }
  }
  const UINT64 Register =
      PcieMmcfgAddress(UncoreBus[Socket], kUncoreSlotDevice, kUncoreSlotFunction, kUncoreSlotRegister);
  S3MmioWrite32(gS3SaveState, Register, MmioRead32(Register) & kUncoreSlotRegisterKeep);
}

VOID ProgramSocketIioSettings(UINT8 Socket) {
  if (Socket >= kMaxSockets) {
    return;
  }
  if (IsTargetProcessor()) {
    ProgramSocketUncoreSlotSetting(Socket, RootPortSlotTable[Socket]);
    return;
  }
  // The IIO bus comes from the platform record; the tables hold the same value.
  const UINT8 IioBusNumber = gIioPlatformData != nullptr ? gIioPlatformData[kRecordIioBus + Socket] : IioBus[Socket];
  ProgramCompanionFunctions(IioBusNumber);
}
