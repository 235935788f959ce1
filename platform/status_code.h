// EFI_STATUS_CODE_RUNTIME_PROTOCOL and the status-code encodings the driver reports (PI
// specification, volume 3, "Status Codes").
#ifndef PLATFORM_STATUS_CODE_H_
#define PLATFORM_STATUS_CODE_H_

#include "platform/efi_types.h"

// Declares the service through which a driver reports progress and errors to the platform. A
// report combines a type (kind plus severity), a value naming the unit and event, and optional
// extra data.
constexpr EFI_GUID kStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

// Both are aliases of UINT32, so the compiler does not notice swapped arguments.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// HeaderSize covers this 20-byte structure; Size counts only the data after it.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
// Contains the EFI_ERROR_MAJOR bit, so compare the whole severity field. An unrecovered error is
// reported as 0x90000000 | 0x2 = 0x90000002.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

constexpr EFI_STATUS_CODE_VALUE EFI_COMPUTING_UNIT_CHIPSET = 0x00060000;

// The protocol's only member; it takes no interface pointer.
typedef EFI_STATUS(EFIAPI* EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID* CallerId,
                                                   EFI_STATUS_CODE_DATA* Data);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};

#endif  // PLATFORM_STATUS_CODE_H_
