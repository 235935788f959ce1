// ProgramTsegRange: TSEG sits 16 MB below socket 0's top of low memory. Its base and limit are
// computed once from socket 0's registers and written to every present socket, each write recorded
// for S3 resume before it is made.
#include "smram/smm_access.h"

#include "core/boot_script.h"
#include "core/pci_address.h"
#include "smram/smram_config.h"

namespace {

// IIO-bus D5:F0 registers, 32-bit.
constexpr UINT8 kIioD5F0Device = 5;
constexpr UINT8 kIioD5F0Function = 0;
constexpr UINT16 kMemoryTopOffset = 0xD0;   // top of low memory, bits 31:26 in 64 MB blocks
constexpr UINT16 kTsegBaseOffset = 0xA8;    // bits 31:20 the TSEG base
constexpr UINT16 kTsegLimitOffset = 0xAC;   // the whole register is the limit

constexpr UINT32 kMemoryTopBlockMask = 0xFC000000;
constexpr UINT32 kMemoryTopBlock = 0x04000000;  // 64 MB
constexpr UINT32 kTsegGap = 0x01000000;         // 16 MB between TSEG and LowMemoryTop
constexpr UINT32 kTsegBaseKeep = 0x000FFFFF;
constexpr UINT32 kTsegBaseField = 0xFFF00000;

UINT64 D5F0Address(UINT8 Bus, UINT16 Offset) {
  return PciRootBridgeAddress(Bus, kIioD5F0Device, kIioD5F0Function, Offset);
}

// Records the value, then writes it, on every socket whose valid byte is 1.
VOID WriteTsegRegister(UINT16 Offset, UINT32 Value) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SmramSocketValid[Socket] != 1) {
      continue;
    }
    const UINT64 Address = D5F0Address(SmramIioBus[Socket], Offset);
    // This step records first, then writes.
    (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint32, Address, Value);
    (void)SmramConfigWrite32(Address, Value);
  }
}

}  // namespace

EFI_STATUS ProgramTsegRange() {
  UINT32 MemoryTop = 0;
  EFI_STATUS Status = SmramConfigRead32(D5F0Address(SmramIioBus[0], kMemoryTopOffset), &MemoryTop);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // A value already on a 64 MB boundary still gets 64 MB added; all arithmetic is 32-bit.
  LowMemoryTop = (MemoryTop & kMemoryTopBlockMask) + kMemoryTopBlock;
  TsegBase = LowMemoryTop - TsegSize - kTsegGap;

  UINT32 BaseRegister = 0;
  Status = SmramConfigRead32(D5F0Address(SmramIioBus[0], kTsegBaseOffset), &BaseRegister);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  SmramMap[1].PhysicalStart = TsegBase;
  SmramMap[1].CpuStart = TsegBase;
  SmramMap[1].PhysicalSize = TsegSize;

  WriteTsegRegister(kTsegBaseOffset, (BaseRegister & kTsegBaseKeep) | (TsegBase & kTsegBaseField));
  WriteTsegRegister(kTsegLimitOffset, TsegBase + TsegSize - 1);
  return EFI_SUCCESS;
}
