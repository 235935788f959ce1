// The processor enumeration interface of the platform's CPU module (GUID
// AC9CF0A8-E551-4BE2-AD0A-E1B564EEA273). It is another module's interface: the driver calls only
// its fourth member, which answers one entry of the module's enumeration per index and fails past
// the last one. The first three members are the module's own and are never called here.
#ifndef PLATFORM_CPU_ENUMERATION_H_
#define PLATFORM_CPU_ENUMERATION_H_

#include "platform/efi_types.h"

constexpr EFI_GUID kCpuEnumerationProtocolGuid = {
    0xAC9CF0A8, 0xE551, 0x4BE2, {0xAD, 0x0A, 0xE1, 0xB5, 0x64, 0xEE, 0xA2, 0x73}};

struct CPU_ENUMERATION_PROTOCOL;

// Entry Index of the enumeration: *EntryId receives the entry's identifier, *ThreadCount the
// number of processor threads (processor affinity entries of the SRAT) each socket carries. The
// two trailing arguments are reserved and passed as null.
typedef EFI_STATUS(EFIAPI* CPU_ENUMERATION_GET_ENTRY)(CPU_ENUMERATION_PROTOCOL* This, UINT32 Index, UINT32* EntryId,
                                                      UINT32* ThreadCount, VOID* Reserved1, VOID* Reserved2);

struct CPU_ENUMERATION_PROTOCOL {
  VOID* Reserved[3];
  CPU_ENUMERATION_GET_ENTRY GetEntry;
};

static_assert(offsetof(CPU_ENUMERATION_PROTOCOL, GetEntry) == 24, "CPU enumeration interface layout");

#endif  // PLATFORM_CPU_ENUMERATION_H_
