// Bounded reads of a GUID HOB's data: the memory HOBs are read by offset, and a HOB shorter than
// the offsets the driver knows yields 0 for the bytes it does not carry, never the bytes behind it.
// And the little-endian stores the memory variables' records are built with.
#ifndef MEMORY_MEMORY_HOB_H_
#define MEMORY_MEMORY_HOB_H_

#include "platform/efi_types.h"

struct GUID_HOB_DATA {
  const UINT8* Data;
  UINTN Length;  // data bytes behind the 24-byte GUID HOB header (PI HOB format)
};

GUID_HOB_DATA GuidHobData(const VOID* GuidHob);
UINT8 HobData8(const GUID_HOB_DATA& Hob, UINTN Offset);
UINT16 HobData16(const GUID_HOB_DATA& Hob, UINTN Offset);  // little-endian

// Little-endian stores into a byte record (the variable records have unaligned fields).
VOID RecordPut16(UINT8* Record, UINTN Offset, UINT16 Value);
VOID RecordPut32(UINT8* Record, UINTN Offset, UINT32 Value);

#endif  // MEMORY_MEMORY_HOB_H_
