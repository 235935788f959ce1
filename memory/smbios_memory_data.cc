// "MEMORY DATA": the per-DIMM record the SMBIOS memory module reads. Eight DIMM positions, each
// with size, speed and a physical address range laid out by adding up the present DIMMs' sizes.
#include "core/firmware_services.h"
#include "memory/memory_hob.h"
#include "memory/memory_info.h"
#include "platform/hob.h"

namespace {

// Memory-info HOB data offsets (n = channel, m = DIMM of the channel).
constexpr UINTN kHobAlternateSizeBase = 158;  // u16 at 158 + 12 n + 2 m, 64 MB units
constexpr UINTN kHobDimmSizeBase = 170;       // u16 at 170 + 12 n + 2 m, 64 MB units
constexpr UINTN kHobSizeChannelStride = 12;
constexpr UINTN kHobSizeDimmStride = 2;
constexpr UINTN kHobAlternateSizeFlags = 376;  // bit 0: the alternate size may stand in for 0
constexpr UINT8 kAlternateSizeAllowed = 0x01;
constexpr UINTN kHobSpeedCode = 379;
constexpr UINTN kHobDimmByteBase = 385;  // u8 at 385 + 14 n + 4 m; non-zero allows the alternate size
constexpr UINTN kHobDimmByteChannelStride = 14;
constexpr UINTN kHobDimmByteDimmStride = 4;
constexpr UINT32 kMbPer64MbUnit = 64;
constexpr UINT32 kKbPerMb = 1024;

// SmbiosMemoryDataRecord offsets; all other bytes are 0.
constexpr UINTN kRecordByte3 = 3;
constexpr UINT8 kRecordByte3Value = 6;
constexpr UINTN kRecordField21 = 21;        // u32, 0
constexpr UINTN kRecordLastAddressKb = 25;  // u32: total of the present DIMMs in KB minus 1, or 0
constexpr UINTN kRecordByte29 = 29;
constexpr UINT8 kRecordByte29Value = 1;
constexpr UINTN kRecordDimmEntries = 48;  // 8 entries of 58 bytes
constexpr UINTN kDimmEntrySize = 58;

// DIMM entry offsets.
constexpr UINTN kEntryKind = 0;  // u16
constexpr UINT16 kEntryKindPresent = 64;
constexpr UINT16 kEntryKindAbsent = 72;
constexpr UINTN kEntrySizeMb = 2;  // u16
constexpr UINT32 kLargeSizeMb = 32768;  // from here on the 16-bit field says 0x7FFF and the u32 holds the size
constexpr UINT16 kSizeInExtendedField = 0x7FFF;
constexpr UINTN kEntryByte5 = 5;
constexpr UINT8 kEntryByte5Present = 0x18;
constexpr UINTN kEntrySpeed = 6;          // u16
constexpr UINTN kEntryExtendedSizeMb = 8;  // u32
constexpr UINTN kEntrySpeedAgain = 12;    // u16, the same speed
constexpr UINTN kEntryStartKb = 29;       // u32
constexpr UINTN kEntryEndKb = 33;         // u32
constexpr UINTN kEntryTrailer = 37;       // 3 bytes of 0xFF in every entry
constexpr UINTN kEntryTrailerLength = 3;

// Speed by HOB speed code; codes past the table leave both speed fields 0.
constexpr UINT16 kSpeedTable[] = {800, 1066, 1333, 1600, 1866, 2133, 2400, 2666, 2933, 3200};
constexpr UINTN kSpeedTableSize = sizeof(kSpeedTable) / sizeof(kSpeedTable[0]);

// "MEMORY DATA": boot-service access only.
constexpr UINT32 kSmbiosMemoryDataAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// DIMM size in 64 MB units; the alternate size stands in for a zero size when both the DIMM's
// byte and bit 0 of byte 376 allow it.
UINT16 DimmSize(const GUID_HOB_DATA& Hob, UINTN Channel, UINTN Dimm) {
  const UINTN SizeOffset = kHobSizeChannelStride * Channel + kHobSizeDimmStride * Dimm;
  const UINT16 Size = HobData16(Hob, kHobDimmSizeBase + SizeOffset);
  if (Size != 0 ||
      HobData8(Hob, kHobDimmByteBase + kHobDimmByteChannelStride * Channel + kHobDimmByteDimmStride * Dimm) == 0 ||
      (HobData8(Hob, kHobAlternateSizeFlags) & kAlternateSizeAllowed) == 0) {
    return Size;
  }
  return HobData16(Hob, kHobAlternateSizeBase + SizeOffset);
}

// Fills one entry; the running address (KB, 32 bits: it wraps at 4 TB) moves past a present DIMM.
VOID FillDimmEntry(UINT8* Entry, UINT16 Size, UINT16 Speed, UINT32* AddressKb) {
  for (UINTN Byte = 0; Byte < kEntryTrailerLength; ++Byte) {
    Entry[kEntryTrailer + Byte] = 0xFF;
  }
  if (Size == 0) {
    RecordPut16(Entry, kEntryKind, kEntryKindAbsent);
    return;
  }
  const UINT32 SizeMb = static_cast<UINT32>(Size) * kMbPer64MbUnit;
  RecordPut16(Entry, kEntryKind, kEntryKindPresent);
  if (SizeMb >= kLargeSizeMb) {
    RecordPut16(Entry, kEntrySizeMb, kSizeInExtendedField);
    RecordPut32(Entry, kEntryExtendedSizeMb, SizeMb);
  } else {
    RecordPut16(Entry, kEntrySizeMb, static_cast<UINT16>(SizeMb));
  }
  Entry[kEntryByte5] = kEntryByte5Present;
  RecordPut32(Entry, kEntryStartKb, *AddressKb);
  *AddressKb += SizeMb * kKbPerMb;
  RecordPut32(Entry, kEntryEndKb, *AddressKb - 1);
  RecordPut16(Entry, kEntrySpeed, Speed);
  RecordPut16(Entry, kEntrySpeedAgain, Speed);
}

}  // namespace

VOID PublishSmbiosMemoryData(EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || gRT == nullptr) {
    return;
  }
  VOID* HobList = FindConfigurationTable(SystemTable, &kHobListGuid);
  if (HobList == nullptr) {
    return;
  }
  VOID* MemoryInfoHob = HobList;
  if (EFI_ERROR(FindNextGuidHob(&kMemoryInfoHobGuid, &MemoryInfoHob))) {
    return;
  }
  const GUID_HOB_DATA Hob = GuidHobData(MemoryInfoHob);

  UINT8 Record[kSmbiosMemoryDataRecordSize] = {};
  Record[kRecordByte3] = kRecordByte3Value;
  const UINT8 SpeedCode = HobData8(Hob, kHobSpeedCode);
  const UINT16 Speed = SpeedCode < kSpeedTableSize ? kSpeedTable[SpeedCode] : 0;
  UINT32 AddressKb = 0;
  for (UINTN Channel = 0; Channel < kMemoryChannels; ++Channel) {
    for (UINTN Dimm = 0; Dimm < kDimmsPerChannel; ++Dimm) {
      UINT8* Entry = Record + kRecordDimmEntries + kDimmEntrySize * (kDimmsPerChannel * Channel + Dimm);
      FillDimmEntry(Entry, DimmSize(Hob, Channel, Dimm), Speed, &AddressKb);
    }
  }
  RecordPut32(Record, kRecordField21, 0);
  RecordPut32(Record, kRecordLastAddressKb, AddressKb != 0 ? AddressKb - 1 : 0);
  Record[kRecordByte29] = kRecordByte29Value;

  (void)gRT->SetVariable(u"MEMORY DATA", &kSmbiosMemoryDataGuid, kSmbiosMemoryDataAttributes,
                         kSmbiosMemoryDataRecordSize, Record);
}
