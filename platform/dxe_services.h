// PI DXE services table and the global coherency domain (GCD) descriptors (PI specification,
// volume 2, "DXE Services Table"). Found through the configuration table under DXE_SERVICES_GUID.
#ifndef PLATFORM_DXE_SERVICES_H_
#define PLATFORM_DXE_SERVICES_H_

#include "platform/efi_system_table.h"

// Declares the binary interface through which a driver reads and changes the platform's maps of
// memory and I/O space and steers the driver dispatcher. The two address spaces have parallel sets
// of calls: a range is added, then allocated, and on the way back freed before it is removed.
// Descriptors report the state of a range, and the enums select its type and how an allocation
// searches. Nothing is implemented here; calls go through the function pointers in the services
// table, so field order and sizes are the contract that the assertions at the end check.
constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Stored little-endian, the low byte 0x44 ('D') comes first in memory and 0x56 ('V') last, so the
// eight bytes read as the text in order.
constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;  // "DXE_SERV"

// The fixed UINT32 base makes the enum four bytes wide in descriptors and call arguments. The
// Maximum value is an upper bound for range checks, not a type to pass.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeMaximum = 6,
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent = 0,
  EfiGcdIoTypeReserved = 1,
  EfiGcdIoTypeIo = 2,
  EfiGcdIoTypeMaximum = 3,
};

// Selects how the allocate calls treat *BaseAddress. The MaxAddress forms read it as an upper
// limit, EfiGcdAllocateAddress reads it as the exact base wanted, and the AnySearch forms need no
// input address. On success it holds the base that was allocated, so a caller that reuses the
// variable must set it again first.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp = 0,
  EfiGcdAllocateMaxAddressSearchBottomUp = 1,
  EfiGcdAllocateAddress = 2,
  EfiGcdAllocateAnySearchTopDown = 3,
  EfiGcdAllocateMaxAddressSearchTopDown = 4,
  EfiGcdMaxAllocateType = 5,
};

// One range of the memory map. Capabilities lists the attributes the range can support, while
// Attributes holds those in force, so a bit has to be among the capabilities before it can be set
// as an attribute. The four-byte type is followed by four bytes of padding, because the handles
// need eight-byte alignment.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

// Has no capability or attribute fields, so the type sits at offset 16 and, after four bytes of
// padding, ImageHandle at 24. The two descriptor types can't be walked with the same stride.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is the log2 of the required alignment in bytes.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
// Releases an allocation but leaves the range in the map; EFI_REMOVE_MEMORY_SPACE takes the range
// out of the map.
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);
// The double pointer returns an array allocated by the service, which the caller frees with
// FreePool. *NumberOfDescriptors counts entries, not bytes.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
// Alignment is a power-of-two exponent here too: 3 asks for a multiple of 8 ports, 0 for no
// alignment.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);

// Slots are reached by offset, so their order must not change, even between entries with identical
// signatures, where the compiler would accept a swap.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Comes after the dispatcher services rather than beside SetMemorySpaceAttributes. Seventeen
  // pointers precede it, which gives offset 24 + 17 * 8 = 160.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};

static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GCD memory descriptor layout");
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "GCD memory descriptor layout");
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40, "GCD I/O descriptor layout");
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24, "GCD I/O descriptor layout");
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, AddIoSpace) == 80, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, AllocateIoSpace) == 88, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceDescriptor) == 112, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 160, "DXE services layout");

#endif  // PLATFORM_DXE_SERVICES_H_
