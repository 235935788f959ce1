// SMRAM access: the PI EFI_SMM_ACCESS2_PROTOCOL, the framework EFI_SMM_ACCESS_PROTOCOL and
// EFI_SMRAM_DESCRIPTOR (PI specification, volume 4, "SMM Access 2 Protocol").
#ifndef PLATFORM_SMM_ACCESS_H_
#define PLATFORM_SMM_ACCESS_H_

#include "platform/efi_types.h"

// Declares two interfaces that open, close, lock and describe SMRAM, and the descriptor both use
// to report its regions. They have the same field layout but differ in their calls: one acts on
// SMRAM as a whole, the other on a single region chosen by index. A caller therefore has to pair
// each GUID with its own structure. GetCapabilities yields the region list, and LockState and
// OpenState give the current state without a call.
constexpr EFI_GUID kSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
constexpr EFI_GUID kFrameworkSmmAccessProtocolGuid = {
    0x3792095A, 0xE309, 0x4C1E, {0xAA, 0x01, 0x85, 0xF5, 0x65, 0x5A, 0x17, 0xF1}};

// RegionState bits.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
// RegionState is a bit mask, so the flags combine: a closed, locked and cacheable region reads 0x2
// | 0x4 | 0x8 = 0xE. Test single bits rather than comparing the whole value.
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

// PhysicalStart is the address as seen on the bus, CpuStart the one the processor uses to reach
// the same region.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor layout");

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL* This);
// *SmramMapSize is in bytes, the buffer size on entry and the map size on return. Dividing by 32
// gives the number of descriptors, so 96 bytes means three.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

struct EFI_SMM_ACCESS_PROTOCOL;
// DescriptorIndex selects an entry in the array that GetCapabilities returns.
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CLOSE)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCK)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                                 EFI_SMRAM_DESCRIPTOR* SmramMap);

struct EFI_SMM_ACCESS_PROTOCOL {
  EFI_SMM_OPEN Open;
  EFI_SMM_CLOSE Close;
  EFI_SMM_LOCK Lock;
  EFI_SMM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32, "SMM access 2 layout");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33, "SMM access 2 layout");
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, LockState) == 32, "framework SMM access layout");

#endif  // PLATFORM_SMM_ACCESS_H_
