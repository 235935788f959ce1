// Memory reporting: the memory-info and training-data HOBs of the memory initialisation turned
// into the "MemoryInfo", "MrcNvramData" and "MEMORY DATA" variables. The HOB layouts and both
// variable records are formats shared with other modules; every offset below is fixed.
#ifndef MEMORY_MEMORY_INFO_H_
#define MEMORY_MEMORY_INFO_H_

#include "platform/efi_system_table.h"

// Memory-info HOB; also the vendor GUID of "MemoryInfo".
constexpr EFI_GUID kMemoryInfoHobGuid = {0x7EE396A1, 0xFF7D, 0x431B, {0xFA, 0x53, 0x8C, 0xCD, 0x12, 0x7C, 0x44, 0xC5}};
// Training-data HOB; also the vendor GUID of "MrcNvramData".
constexpr EFI_GUID kMrcNvramDataGuid = {0x4398A686, 0x20A6, 0x4A5B, {0x9C, 0xC3, 0x91, 0x48, 0x64, 0x76, 0x15, 0xD9}};
// Vendor GUID of "MEMORY DATA".
constexpr EFI_GUID kSmbiosMemoryDataGuid = {0xE380280C, 0x4C35, 0x4AA3, {0xB9, 0x61, 0x7A, 0xE4, 0x89, 0xA2, 0xB9, 0x26}};

constexpr UINTN kMemoryInfoRecordSize = 137;
constexpr UINTN kTrainingDataSize = 47264;      // training bytes taken from the HOB
constexpr UINTN kMrcNvramHeaderSize = 532;
constexpr UINTN kMrcNvramBlockSize = 11683;
constexpr UINTN kMrcNvramBlockCompared = 11679;  // the last 4 bytes of a block are not compared
constexpr UINTN kMrcNvramImageSize = kMrcNvramHeaderSize + kMrcNvramBlockSize;  // 12215: header and one block
constexpr UINTN kSmbiosMemoryDataRecordSize = 582;

// DIMM positions: four channels of two DIMMs; position e = 2 * channel + dimm.
constexpr UINTN kMemoryChannels = 4;
constexpr UINTN kDimmsPerChannel = 2;

// Writes "MemoryInfo" from the memory-info HOB and, when the training result differs from the
// stored "MrcNvramData", stores the new one; "MemoryInfo" last. Nothing without the memory-info
// HOB.
VOID PublishMemoryInfo(VOID* HobList);

// Writes "MEMORY DATA", one entry per DIMM position with size, speed and address range. Nothing
// without the HOB list or the memory-info HOB.
VOID PublishSmbiosMemoryData(EFI_SYSTEM_TABLE* SystemTable);

#endif  // MEMORY_MEMORY_INFO_H_
