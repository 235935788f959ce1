// Per-socket IIO register programming: a few global registers on the socket's IIO bus, fixed bits
// in every present root-port function of devices 0 to 3 and in its companion function, then the
// socket's uncore banks. Every access goes through the enhanced configuration window, and every
// write is followed by a MEM_WRITE entry of its width.
#include "iio/iio_global.h"

#include "core/boot_script.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "platform/hardware.h"

namespace {

// Global IIO registers (32-bit).
constexpr UINT8 kD6F7Device = 6;
constexpr UINT8 kD6F7Function = 7;
constexpr UINT8 kD5F2Device = 5;
constexpr UINT8 kD5F2Function = 2;
constexpr UINT16 kD6F7Offset504 = 0x504;
constexpr UINT32 kD6F7Offset504Set = 0x0000FFFF;
constexpr UINT16 kD5F2Offset234 = 0x234;
constexpr UINT32 kD5F2Offset234KeepBit4Clear = 0xFFFFFFEF;
constexpr UINT16 kD6F7Offset450 = 0x450;
constexpr UINT32 kD6F7Offset450Set = 0x04000000;  // bit 26
constexpr UINT16 kD5F2Offset2B4 = 0x2B4;
constexpr UINT32 kD5F2KeepBits3And1Clear = 0xFFFFFFF5;  // 0x234 and 0x2B4, other processors only
// D6:F7 offset 0x11C, 8-bit, after the root-port sweep.
constexpr UINT16 kD6F7Offset11C = 0x11C;
constexpr UINT8 kD6F7Offset11CSet = 0x08;  // bit 3

// Root-port functions swept: devices 0 to 3, functions 0 to 3 of each.
constexpr UINT8 kRootPortDeviceCount = 4;
constexpr UINT8 kRootPortFunctionCount = 4;
constexpr UINT16 kVendorIdOffset = 0x00;
constexpr UINT16 kDeviceIdOffset = 0x02;
constexpr UINT16 kAbsentVendorId = 0xFFFF;
constexpr UINT16 kRootPortOffset14C = 0x14C;
constexpr UINT32 kRootPortOffset14CSet = 0x00100000;  // bit 20
// Link Status of the PCI Express capability (bits 15:14 write-one-to-clear); on bus 0 the D0:F0
// of these two device IDs has it at 0x1B2.
constexpr UINT16 kLinkStatusOffset = 0xA2;
constexpr UINT16 kBusZeroD0F0LinkStatusOffset = 0x1B2;
constexpr UINT16 kBusZeroD0F0DeviceIdA = 0x3C00;
constexpr UINT16 kBusZeroD0F0DeviceIdB = 0x0E00;
constexpr UINT16 kLinkStatusClear = 0xC000;
constexpr UINT16 kRootPortOffset200 = 0x200;
constexpr UINT32 kRootPortOffset200Set = 0x00000001;
constexpr UINT16 kCompanionOffset3F0 = 0x3F0;
constexpr UINT32 kCompanionOffset3F0Set = 0x00300000;  // bits 21:20
constexpr UINT16 kRootPortOffset258 = 0x258;  // 8-bit, written with all ones
constexpr UINT8 kRootPortOffset258Value = 0xFF;

// Companion function on the IIO bus, chosen at function 0 of each root-port device.
struct COMPANION_FUNCTION {
  UINT8 Device;
  UINT8 Function;
};
constexpr COMPANION_FUNCTION kCompanionByDevice[kRootPortDeviceCount] = {
    {6, 0},  // device 0
    {6, 1},  // device 1
    {6, 3},  // device 2
    {7, 0},  // device 3
};

// The companion choice carried over from function to function, device to device and socket to
// socket within one call; Chosen is false until a function 0 has been found present.
struct COMPANION_CHOICE {
  BOOLEAN Chosen;
  COMPANION_FUNCTION Function;
};

VOID Or32(UINT64 Address, UINT32 Mask) { S3MmioWrite32(gS3SaveState, Address, MmioRead32(Address) | Mask); }
VOID And32(UINT64 Address, UINT32 Mask) { S3MmioWrite32(gS3SaveState, Address, MmioRead32(Address) & Mask); }

UINT16 LinkStatusOffset(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 DeviceId) {
  if (Bus == 0 && Device == 0 && Function == 0 &&
      (DeviceId == kBusZeroD0F0DeviceIdA || DeviceId == kBusZeroD0F0DeviceIdB)) {
    return kBusZeroD0F0LinkStatusOffset;
  }
  return kLinkStatusOffset;
}

VOID ProgramRootPortFunction(UINT8 Bus, UINT8 Device, UINT8 Function, COMPANION_CHOICE* Companion) {
  if (MmioRead16(PcieMmcfgAddress(Bus, Device, Function, kVendorIdOffset)) == kAbsentVendorId) {
    return;
  }
  const UINT16 DeviceId = MmioRead16(PcieMmcfgAddress(Bus, Device, Function, kDeviceIdOffset));
  const UINT16 LinkStatus = LinkStatusOffset(Bus, Device, Function, DeviceId);

  Or32(PcieMmcfgAddress(Bus, Device, Function, kRootPortOffset14C), kRootPortOffset14CSet);
  const UINT64 LinkStatusAddress = PcieMmcfgAddress(Bus, Device, Function, LinkStatus);
  S3MmioWrite16(gS3SaveState, LinkStatusAddress, static_cast<UINT16>(MmioRead16(LinkStatusAddress) | kLinkStatusClear));
  Or32(PcieMmcfgAddress(Bus, Device, Function, kRootPortOffset200), kRootPortOffset200Set);

  if (Function == 0) {
    Companion->Chosen = TRUE;
    Companion->Function = kCompanionByDevice[Device];
  }
  // A function other than 0 found before any function 0 of the call has no companion yet: its
  // companion register is left alone rather than guessed.
  if (Companion->Chosen) {
    Or32(PcieMmcfgAddress(Bus, Companion->Function.Device, Companion->Function.Function, kCompanionOffset3F0),
         kCompanionOffset3F0Set);
  }

  const UINT64 Offset258 = PcieMmcfgAddress(Bus, Device, Function, kRootPortOffset258);
  (void)MmioRead8(Offset258);
  S3MmioWrite8(gS3SaveState, Offset258, kRootPortOffset258Value);
}

VOID ProgramSocketIioRegisters(UINT8 Bus, BOOLEAN TargetProcessor, COMPANION_CHOICE* Companion) {
  Or32(PcieMmcfgAddress(Bus, kD6F7Device, kD6F7Function, kD6F7Offset504), kD6F7Offset504Set);
  And32(PcieMmcfgAddress(Bus, kD5F2Device, kD5F2Function, kD5F2Offset234), kD5F2Offset234KeepBit4Clear);
  Or32(PcieMmcfgAddress(Bus, kD6F7Device, kD6F7Function, kD6F7Offset450), kD6F7Offset450Set);
  if (!TargetProcessor) {
    And32(PcieMmcfgAddress(Bus, kD5F2Device, kD5F2Function, kD5F2Offset234), kD5F2KeepBits3And1Clear);
    And32(PcieMmcfgAddress(Bus, kD5F2Device, kD5F2Function, kD5F2Offset2B4), kD5F2KeepBits3And1Clear);
  }

  for (UINT8 Device = 0; Device < kRootPortDeviceCount; ++Device) {
    for (UINT8 Function = 0; Function < kRootPortFunctionCount; ++Function) {
      ProgramRootPortFunction(Bus, Device, Function, Companion);
    }
  }

  const UINT64 Offset11C = PcieMmcfgAddress(Bus, kD6F7Device, kD6F7Function, kD6F7Offset11C);
  S3MmioWrite8(gS3SaveState, Offset11C, static_cast<UINT8>(MmioRead8(Offset11C) | kD6F7Offset11CSet));
}

}  // namespace

VOID ProgramIioGlobalRegisters() {
  const BOOLEAN TargetProcessor = IsTargetProcessor();
  COMPANION_CHOICE Companion = {FALSE, {0, 0}};
  // Always the four socket slots, whatever the socket-loop bound says.
  for (UINT8 Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    ProgramSocketIioRegisters(IioBus[Socket], TargetProcessor, &Companion);
    ProgramUncoreSocketRegisters(Socket, TargetProcessor);
  }
}
