// Bounded reads of a GUID HOB's data; little-endian record stores.
#include "memory/memory_hob.h"

#include "platform/hob.h"

GUID_HOB_DATA GuidHobData(const VOID* GuidHob) {
  const UINT8* Hob = static_cast<const UINT8*>(GuidHob);
  // HobLength (bytes 2 and 3) covers the whole HOB; read byte by byte, as a HOB need not be aligned.
  const UINTN HobLength = static_cast<UINTN>(Hob[2]) | (static_cast<UINTN>(Hob[3]) << 8);
  GUID_HOB_DATA Result = {Hob + sizeof(EFI_HOB_GUID_TYPE), 0};
  if (HobLength > sizeof(EFI_HOB_GUID_TYPE)) {
    Result.Length = HobLength - sizeof(EFI_HOB_GUID_TYPE);
  }
  return Result;
}

UINT8 HobData8(const GUID_HOB_DATA& Hob, UINTN Offset) { return Offset < Hob.Length ? Hob.Data[Offset] : 0; }

UINT16 HobData16(const GUID_HOB_DATA& Hob, UINTN Offset) {
  return static_cast<UINT16>(HobData8(Hob, Offset) | (HobData8(Hob, Offset + 1) << 8));
}

VOID RecordPut16(UINT8* Record, UINTN Offset, UINT16 Value) {
  Record[Offset] = static_cast<UINT8>(Value);
  Record[Offset + 1] = static_cast<UINT8>(Value >> 8);
}

VOID RecordPut32(UINT8* Record, UINTN Offset, UINT32 Value) {
  for (UINTN Byte = 0; Byte < 4; ++Byte) {
    Record[Offset + Byte] = static_cast<UINT8>(Value >> (8 * Byte));
  }
}
