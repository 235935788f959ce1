// The platform record: its copy and publication, the per-socket bus tables, the Setup copy and
// the per-socket option snapshot taken from it at start-up.
#include "core/platform_data.h"

#include "core/firmware_services.h"
#include "platform/hob.h"

UINT8* gIioPlatformData = nullptr;
UINT8 SocketValid[kMaxSockets] = {};
UINT8 IioBus[kMaxSockets] = {};
UINT8 UncoreBus[kMaxSockets] = {};
UINT8 SocketLoopCount = 0;
UINT8* SetupData = nullptr;
UINTN SetupDataSize = 0;
UINT8 SocketOptionSnapshot[kSocketOptionSnapshotSize] = {};

UINT8 RecordRead8(const UINT8* Record, UINTN Offset) { return Record[Offset]; }

UINT32 RecordRead32(const UINT8* Record, UINTN Offset) {
  return static_cast<UINT32>(Record[Offset]) | (static_cast<UINT32>(Record[Offset + 1]) << 8) |
         (static_cast<UINT32>(Record[Offset + 2]) << 16) | (static_cast<UINT32>(Record[Offset + 3]) << 24);
}

UINTN SocketEntryOffset(UINTN Socket, UINTN Field) {
  return kRecordSocketEntryBase + Socket * kRecordSocketEntrySize + Field;
}

UINT8 SetupByte(UINTN Offset, UINT8 Default) {
  if (SetupData == nullptr || Offset >= SetupDataSize) {
    return Default;
  }
  return SetupData[Offset];
}

EFI_STATUS PublishIioPlatformData(const VOID* PlatformHob) {
  const UINT8* Hob = static_cast<const UINT8*>(PlatformHob);
  // HobLength (bytes 2 and 3) covers the whole HOB: the 8-byte header and the 16-byte name come
  // before the data. Read byte by byte, as a HOB need not be aligned.
  const UINTN HobLength = static_cast<UINTN>(Hob[2]) | (static_cast<UINTN>(Hob[3]) << 8);
  UINTN DataLength = 0;
  if (HobLength > sizeof(EFI_HOB_GUID_TYPE)) {
    DataLength = HobLength - sizeof(EFI_HOB_GUID_TYPE);
  }
  if (DataLength > kIioPlatformDataSize) {
    DataLength = kIioPlatformDataSize;
  }

  UINT8* Record = static_cast<UINT8*>(AllocateBootPool(kIioPlatformDataSize));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(Record, Hob + sizeof(EFI_HOB_GUID_TYPE), DataLength);
  for (UINTN Index = DataLength; Index < kIioPlatformDataSize; ++Index) {
    Record[Index] = 0;
  }

  gIioPlatformData = Record;
  // The interface is the variable itself: a structure whose one member is the record's address.
  (void)gBS->InstallMultipleProtocolInterfaces(&gImageHandle, &kIioPlatformDataProtocolGuid, &gIioPlatformData,
                                               static_cast<VOID*>(nullptr));

  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    SocketValid[Socket] = RecordRead8(Record, kRecordSocketValid + Socket);
    IioBus[Socket] = RecordRead8(Record, kRecordIioBus + Socket);
    UncoreBus[Socket] = RecordRead8(Record, kRecordUncoreBus + Socket);
  }
  return EFI_SUCCESS;
}

VOID LoadSetupAndSnapshot() {
  for (UINTN Index = 0; Index < kSocketOptionSnapshotSize; ++Index) {
    SocketOptionSnapshot[Index] = 0;
  }

  VOID* Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableAlloc(u"Setup", &kSetupVariableGuid, nullptr, &Size, &Buffer);
  if (EFI_ERROR(Status)) {
    // A buffer allocated before a failed second read stays allocated but is not used.
    SetupData = nullptr;
    SetupDataSize = 0;
  } else {
    SetupData = static_cast<UINT8*>(Buffer);
    SetupDataSize = (Buffer == nullptr) ? 0 : Size;
  }

  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    for (UINTN Option = 0; Option < kSocketOptionCount; ++Option) {
      // Without Setup every option of a present socket is 1, the value a stored Setup shorter
      // than the option's byte also gives.
      SocketOptionSnapshot[kMaxSockets * Option + Socket] = SetupByte(kSocketOptionBase[Option] + Socket, 1);
    }
  }
}

const UINT8* LocateIioPlatformData() {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kIioPlatformDataProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return nullptr;
  }
  return static_cast<const IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData;
}
