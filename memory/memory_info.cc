// "MemoryInfo" and "MrcNvramData": the 137-byte memory description from the memory-info HOB, and
// the training result saved to non-volatile storage only when it differs from the stored one, so
// that an unchanged result costs no flash write.
#include "memory/memory_info.h"

#include "core/firmware_services.h"
#include "memory/memory_hob.h"

namespace {

// Memory-info HOB data offsets (n = channel, m = DIMM of the channel).
constexpr UINTN kHobByte2 = 2;
constexpr UINTN kHobMemorySize = 6;  // u16, 64 MB units
constexpr UINTN kHobDimmSizeBase = 170;  // u16 at 170 + 12 n + 2 m, 64 MB units
constexpr UINTN kHobDimmSizeChannelStride = 12;
constexpr UINTN kHobDimmSizeDimmStride = 2;
constexpr UINTN kHobByte376 = 376;
constexpr UINTN kHobDimmTablePresent = 378;  // non-zero: the DIMM table is filled
constexpr UINTN kHobSpeedCode = 379;
constexpr UINTN kHobDimmByteBase1 = 385;  // u8 at 385 + 14 n + 4 m: DIMM entry byte 1
constexpr UINTN kHobDimmByteBase0 = 386;  // u8 at 386 + 14 n + 4 m: DIMM entry byte 0
constexpr UINTN kHobDimmByteChannelStride = 14;
constexpr UINTN kHobDimmByteDimmStride = 4;
constexpr UINTN kHobSecondSpeedCode = 441;
constexpr UINT32 kMbPer64MbUnit = 64;

// MemoryInfoRecord offsets; all other bytes are 0.
constexpr UINTN kInfoSpeedCode = 0;   // u16
constexpr UINTN kInfoByte376 = 2;     // u16
constexpr UINTN kInfoMemorySizeMb = 4;  // u32
constexpr UINTN kInfoByte2 = 8;       // u8
constexpr UINTN kInfoDimmTable = 9;   // 8 entries of 4 bytes
constexpr UINTN kInfoDimmEntrySize = 4;

// "MrcNvramData": non-volatile, boot-service and runtime access. "MemoryInfo": volatile.
constexpr UINT32 kMrcNvramDataAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kMemoryInfoAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

VOID ZeroBytes(UINT8* Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Buffer[Index] = 0;
  }
}

UINT8* AllocateZeroedPool(UINTN Size) {
  UINT8* Buffer = static_cast<UINT8*>(AllocateBootPool(Size));
  if (Buffer != nullptr) {
    ZeroBytes(Buffer, Size);
  }
  return Buffer;
}

VOID FillMemoryInfoRecord(const GUID_HOB_DATA& Hob, UINT8* Record) {
  const UINT8 Speed = HobData8(Hob, kHobSpeedCode);
  const UINT8 SecondSpeed = HobData8(Hob, kHobSecondSpeedCode);
  RecordPut16(Record, kInfoSpeedCode, Speed > SecondSpeed ? Speed : SecondSpeed);
  RecordPut16(Record, kInfoByte376, HobData8(Hob, kHobByte376));
  RecordPut32(Record, kInfoMemorySizeMb, static_cast<UINT32>(HobData16(Hob, kHobMemorySize)) * kMbPer64MbUnit);
  Record[kInfoByte2] = HobData8(Hob, kHobByte2);

  if (HobData8(Hob, kHobDimmTablePresent) == 0) {
    return;
  }
  for (UINTN Channel = 0; Channel < kMemoryChannels; ++Channel) {
    for (UINTN Dimm = 0; Dimm < kDimmsPerChannel; ++Dimm) {
      UINT8* Entry = Record + kInfoDimmTable + kInfoDimmEntrySize * (kDimmsPerChannel * Channel + Dimm);
      const UINTN ByteOffset = kHobDimmByteChannelStride * Channel + kHobDimmByteDimmStride * Dimm;
      Entry[0] = HobData8(Hob, kHobDimmByteBase0 + ByteOffset);
      Entry[1] = HobData8(Hob, kHobDimmByteBase1 + ByteOffset);
      const UINT16 Size =
          HobData16(Hob, kHobDimmSizeBase + kHobDimmSizeChannelStride * Channel + kHobDimmSizeDimmStride * Dimm);
      // A size of 64 GB or more does not fit the 16-bit field of this shared format: it wraps.
      RecordPut16(Entry, 2, static_cast<UINT16>(static_cast<UINT32>(Size) * kMbPer64MbUnit));
    }
  }
}

// The compared bytes: the header, then the first 11679 bytes of the one stored block.
BOOLEAN TrainingDataDiffers(const UINT8* Training, const UINT8* Stored) {
  if (CompareBytes(Training, Stored, kMrcNvramHeaderSize) != 0) {
    return TRUE;
  }
  return CompareBytes(Training + kMrcNvramHeaderSize, Stored + kMrcNvramHeaderSize, kMrcNvramBlockCompared) != 0;
}

// Saves the training result when it differs from "MrcNvramData" as stored. Without both working
// buffers nothing is compared and nothing is written. Only the bytes the HOB carries are copied;
// the rest of the buffer stays zero. A stored variable of any size but 12215 bytes is not an image
// this driver wrote: it counts as changed, and the write is always the 12215-byte image.
VOID SaveTrainingData(const GUID_HOB_DATA& Hob) {
  UINT8* Training = AllocateZeroedPool(kTrainingDataSize);
  if (Training == nullptr) {
    return;
  }
  CopyBytes(Training, Hob.Data, Hob.Length < kTrainingDataSize ? Hob.Length : kTrainingDataSize);
  UINT8* Stored = AllocateZeroedPool(kTrainingDataSize);
  if (Stored == nullptr) {
    return;
  }
  UINTN StoredSize = kMrcNvramImageSize;
  (void)gRT->GetVariable(u"MrcNvramData", &kMrcNvramDataGuid, nullptr, &StoredSize, Stored);
  if (StoredSize == kMrcNvramImageSize && !TrainingDataDiffers(Training, Stored)) {
    return;
  }
  (void)gRT->SetVariable(u"MrcNvramData", &kMrcNvramDataGuid, kMrcNvramDataAttributes, kMrcNvramImageSize, Training);
}

}  // namespace

VOID PublishMemoryInfo(VOID* HobList) {
  if (HobList == nullptr || gRT == nullptr) {
    return;
  }
  VOID* MemoryInfoHob = HobList;
  if (EFI_ERROR(FindNextGuidHob(&kMemoryInfoHobGuid, &MemoryInfoHob))) {
    return;
  }
  const GUID_HOB_DATA MemoryInfo = GuidHobData(MemoryInfoHob);
  // Without pool for the record "MemoryInfo" cannot be written; the training data is still saved.
  UINT8* Record = AllocateZeroedPool(kMemoryInfoRecordSize);
  if (Record != nullptr) {
    FillMemoryInfoRecord(MemoryInfo, Record);
  }

  VOID* TrainingHob = HobList;
  if (!EFI_ERROR(FindNextGuidHob(&kMrcNvramDataGuid, &TrainingHob))) {
    SaveTrainingData(GuidHobData(TrainingHob));
  }

  if (Record != nullptr) {
    (void)gRT->SetVariable(u"MemoryInfo", &kMemoryInfoHobGuid, kMemoryInfoAttributes, kMemoryInfoRecordSize, Record);
  }
}
