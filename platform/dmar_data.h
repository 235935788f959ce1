// The DMAR data interface of the platform's VT-d module (GUID D78A2D08-1C4F-499A-BECA-27CC426CFCE8):
// plain functions, without an interface argument, that hand out the structures of the DMAR table
// the module is building (VT-d architecture specification, "DMA Remapping Reporting Structure"),
// so that other drivers can fill in what only they know before the module installs the table.
//
// Structure fields used (little-endian, byte offsets; the structures need not be aligned):
//   DRHD header, 16 bytes: Type u16 @0, Length u16 @2, Flags u8 @4 (bit 0 INCLUDE_PCI_ALL),
//     Reserved u8 @5, Segment u16 @6, Register Base Address u64 @8.
//   RHSA, 20 bytes: Type u16 @0, Length u16 @2, Reserved 4 bytes @4, Register Base Address u64 @8,
//     Proximity Domain u32 @16.
//   ATSR header: Type u16 @0, Length u16 @2, Flags u8 @4, Reserved u8 @5, Segment u16 @6.
#ifndef PLATFORM_DMAR_DATA_H_
#define PLATFORM_DMAR_DATA_H_

#include "platform/efi_types.h"

constexpr EFI_GUID kDmarDataProtocolGuid = {
    0xD78A2D08, 0x1C4F, 0x499A, {0xBE, 0xCA, 0x27, 0xCC, 0x42, 0x6C, 0xFC, 0xE8}};

constexpr UINTN kDmarUnitCount = 4;  // one remapping unit per socket slot
constexpr UINTN kDrhdHeaderSize = 16;
constexpr UINTN kRhsaSize = 20;
constexpr UINTN kAtsrHeaderSize = 8;
constexpr UINTN kDeviceScopeRecordSize = 8;

typedef VOID*(EFIAPI* DMAR_DATA_GET_STRUCTURE)(VOID);
typedef EFI_STATUS(EFIAPI* DMAR_DATA_GET_DEVICE_SCOPE_BUFFER)(VOID** Buffer);

struct DMAR_DATA_PROTOCOL {
  DMAR_DATA_GET_STRUCTURE GetDrhdHeaders;   // the four DRHD headers, one after the other
  DMAR_DATA_GET_STRUCTURE GetDmarHeader;    // the DMAR table header the module builds
  DMAR_DATA_GET_STRUCTURE GetAtsrHeader;    // the ATS reporting structure's header
  DMAR_DATA_GET_STRUCTURE GetRhsaArray;     // the four RHSA structures, one after the other
  DMAR_DATA_GET_STRUCTURE GetRmrrHeader;    // not used by the driver
  DMAR_DATA_GET_DEVICE_SCOPE_BUFFER GetDeviceScopeBuffer;  // the buffer of the default device scopes
};

static_assert(offsetof(DMAR_DATA_PROTOCOL, GetDeviceScopeBuffer) == 40, "DMAR data interface layout");

#endif  // PLATFORM_DMAR_DATA_H_
