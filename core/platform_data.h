// The platform record handed over by the earlier boot phase (IioPlatformData), the per-socket bus
// tables taken from it, the socket-loop bound and the driver's copy of the Setup options.
#ifndef CORE_PLATFORM_DATA_H_
#define CORE_PLATFORM_DATA_H_

#include "platform/efi_types.h"

constexpr UINTN kMaxSockets = 4;

// GUID HOB that carries the record, and the protocol under which the driver republishes it.
constexpr EFI_GUID kIioPlatformDataHobGuid = {
    0x7FF396A1, 0xEE7D, 0x431E, {0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0}};
constexpr EFI_GUID kIioPlatformDataProtocolGuid = {
    0xB980C346, 0x4A52, 0x4A3B, {0x9A, 0xE3, 0x28, 0x71, 0xEF, 0xE4, 0x51, 0xB5}};

// Record layout: a format shared with the module that builds the HOB. Offsets in bytes.
constexpr UINTN kIioPlatformDataSize = 851;
constexpr UINTN kRecordTsegSize = 306;           // u32
constexpr UINTN kRecordSocketEntryBase = 343;    // four 52-byte entries
constexpr UINTN kRecordSocketEntrySize = 52;
constexpr UINTN kSocketEntryEnabled = 0;         // u8
constexpr UINTN kSocketEntryBusBase = 2;         // u8
constexpr UINTN kSocketEntryLowMmioBase = 20;    // u32
constexpr UINTN kSocketEntryLowMmioLimit = 24;   // u32
constexpr UINTN kRecordFeatureLevel = 560;       // u8
constexpr UINTN kRecordSocketValid = 577;        // u8 x 4
constexpr UINTN kRecordIioBus = 581;             // u8 x 4
constexpr UINTN kRecordUncoreBus = 585;          // u8 x 4

// The protocol interface: one member, the address of the record.
struct IIO_PLATFORM_DATA_PROTOCOL {
  UINT8* PlatformData;
};

// The interface installed under kIioPlatformDataProtocolGuid is &gIioPlatformData.
extern UINT8* gIioPlatformData;

extern UINT8 SocketValid[kMaxSockets];
extern UINT8 IioBus[kMaxSockets];
extern UINT8 UncoreBus[kMaxSockets];
extern UINT8 SocketLoopCount;

// "Setup" variable: vendor GUID and the size with which it is stored.
constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN kSetupVariableSize = 1977;

// The driver's copy of "Setup", null when the variable could not be read, and its size.
extern UINT8* SetupData;
extern UINTN SetupDataSize;

constexpr UINTN kSocketOptionCount = 10;
constexpr UINTN kSocketOptionSnapshotSize = kSocketOptionCount * kMaxSockets;
// Option k of socket s is snapshot byte 4 * k + s, taken from Setup byte kSocketOptionBase[k] + s.
constexpr UINT16 kSocketOptionBase[kSocketOptionCount] = {121, 125, 138, 142, 146, 150, 171, 175, 179, 183};
extern UINT8 SocketOptionSnapshot[kSocketOptionSnapshotSize];

// Little-endian field reads from a record.
UINT8 RecordRead8(const UINT8* Record, UINTN Offset);
UINT32 RecordRead32(const UINT8* Record, UINTN Offset);
UINTN SocketEntryOffset(UINTN Socket, UINTN Field);

// Setup byte Offset of SetupData, or Default when SetupData is absent or shorter than Offset + 1.
UINT8 SetupByte(UINTN Offset, UINT8 Default);

// Copies the record out of the platform GUID HOB into an 851-byte boot-services pool buffer, sets
// gIioPlatformData to it, installs the platform-data protocol on gImageHandle and fills
// SocketValid, IioBus and UncoreBus. The copy never reads past the HOB's own length: the bytes a
// short HOB does not carry read as 0. EFI_OUT_OF_RESOURCES (nothing published) when the pool
// cannot hold the copy; the installation's own status is not examined.
EFI_STATUS PublishIioPlatformData(const VOID* PlatformHob);

// Loads "Setup" into SetupData and fills SocketOptionSnapshot.
VOID LoadSetupAndSnapshot();

// Locates the platform-data protocol; null when it is not installed.
const UINT8* LocateIioPlatformData();

#endif  // CORE_PLATFORM_DATA_H_
