// ProgramTsegRange: TSEG sits 16 MB below socket 0's top of low memory. Its base and limit are
// computed once from socket 0's registers and written to every present socket, each write recorded
// for S3 resume before it is made.
#include "smram/smm_access.h"

#include "core/boot_script.h"
#include "core/fixed_resources.h"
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
constexpr UINT32 kTsegGrainMask = 0x000FFFFF;   // 1 MB, the base register's grain
constexpr UINT64 kTsegLowestBase = 0x00100000;  // below 1 MB lie the legacy regions
constexpr UINT32 kAllOnes32 = 0xFFFFFFFF;

// The lowest memory range the fixed reservation holds (the enhanced configuration window on this
// platform): TSEG must end at or below it, or SMRAM would be described over MMIO.
UINT64 LowestFixedMmioBase() {
  UINT64 Lowest = ~static_cast<UINT64>(0);
  for (const FIXED_RESOURCE_ENTRY& Entry : kFixedResourceTableAtLoad) {
    if (Entry.Type == EfiGcdMemoryTypeMemoryMappedIo && Entry.BaseAddress < Lowest) {
      Lowest = Entry.BaseAddress;
    }
  }
  return Lowest;
}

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
  TsegRefusal = kTsegAccepted;
  UINT32 MemoryTop = 0;
  EFI_STATUS Status = SmramConfigRead32(D5F0Address(SmramIioBus[0], kMemoryTopOffset), &MemoryTop);
  if (Status != EFI_SUCCESS) {
    TsegRefusal = kTsegReadFailed;
    return Status;
  }
  // All ones is what an absent D5:F0 answers: it holds no top of memory, only a TSEG over the
  // fixed MMIO ranges just below 4 GB.
  if (MemoryTop == kAllOnes32) {
    TsegRefusal = kTsegRegisterAbsent;
    return EFI_DEVICE_ERROR;
  }
  UINT32 BaseRegister = 0;
  Status = SmramConfigRead32(D5F0Address(SmramIioBus[0], kTsegBaseOffset), &BaseRegister);
  if (Status != EFI_SUCCESS) {
    TsegRefusal = kTsegReadFailed;
    return Status;
  }
  if (BaseRegister == kAllOnes32) {
    TsegRefusal = kTsegRegisterAbsent;
    return EFI_DEVICE_ERROR;
  }

  // A value already on a 64 MB boundary still gets 64 MB added. The range is judged in 64 bits,
  // so that a top or a size that wraps the 32-bit registers is seen for what it is.
  const UINT64 Top = static_cast<UINT64>(MemoryTop & kMemoryTopBlockMask) + kMemoryTopBlock;
  const UINT8 Refusal = JudgeTsegRange(Top, TsegSize);
  if (Refusal != kTsegAccepted) {
    TsegRefusal = Refusal;
    return EFI_INVALID_PARAMETER;
  }
  LowMemoryTop = static_cast<UINT32>(Top);
  TsegBase = LowMemoryTop - TsegSize - kTsegGap;

  SmramMap[1].PhysicalStart = TsegBase;
  SmramMap[1].CpuStart = TsegBase;
  SmramMap[1].PhysicalSize = TsegSize;

  WriteTsegRegister(kTsegBaseOffset, (BaseRegister & kTsegBaseKeep) | (TsegBase & kTsegBaseField));
  WriteTsegRegister(kTsegLimitOffset, TsegBase + TsegSize - 1);
  return EFI_SUCCESS;
}

UINT8 JudgeTsegRange(UINT64 Top, UINT32 Size) {
  if (Size == 0) {
    return kTsegSizeZero;
  }
  // The base register holds bits 31:20 only: a size off the 1 MB grain would protect a range
  // other than the one the map describes.
  if ((Size & kTsegGrainMask) != 0) {
    return kTsegSizeUnaligned;
  }
  // Top is at most 4 GB (a 6-bit block plus one), so none of these sums wraps in 64 bits.
  if (Top > kAllOnes32) {
    return kTsegTopWraps;
  }
  const UINT64 Needed = static_cast<UINT64>(Size) + kTsegGap;
  if (Top < Needed || Top - Needed < kTsegLowestBase) {
    return kTsegBelowOneMegabyte;
  }
  const UINT64 End = Top - kTsegGap;
  if (End > LowestFixedMmioBase()) {
    return kTsegOverFixedMmio;
  }
  return kTsegAccepted;
}
