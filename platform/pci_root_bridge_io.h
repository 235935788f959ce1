// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL (UEFI specification, "PCI Root Bridge I/O Protocol").
#ifndef PLATFORM_PCI_ROOT_BRIDGE_IO_H_
#define PLATFORM_PCI_ROOT_BRIDGE_IO_H_

#include "platform/efi_types.h"

// Declares the interface for reaching memory, I/O and PCI configuration space behind a PCI root
// bridge, and for preparing buffers for bus-master DMA. A caller picks an access group (Mem, Io or
// Pci), then passes the protocol pointer, a width, an address and a count to its Read or Write.
// DMA runs in a fixed order: allocate a common buffer if one is needed, map it, let the device
// work, unmap it, then free it. The assertions pin the layout, since callers and firmware share
// only this structure.
constexpr EFI_GUID kPciRootBridgeIoProtocolGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The low two bits give the element size as 1 << (Width & 3) bytes, and the next two give the
// mode. For example, 6 is FIFO mode with 1 << 2 = 4 bytes. Plain widths advance both address and
// buffer, FIFO widths hold the address still, and Fill widths hold the buffer still and repeat one
// element.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8 = 0,
  EfiPciWidthUint16 = 1,
  EfiPciWidthUint32 = 2,
  EfiPciWidthUint64 = 3,
  EfiPciWidthFifoUint8 = 4,
  EfiPciWidthFifoUint16 = 5,
  EfiPciWidthFifoUint32 = 6,
  EfiPciWidthFifoUint64 = 7,
  EfiPciWidthFillUint8 = 8,
  EfiPciWidthFillUint16 = 9,
  EfiPciWidthFillUint32 = 10,
  EfiPciWidthFillUint64 = 11,
  EfiPciWidthMaximum = 12,
};

// Read and Write are named from the device's side: BusMasterRead means the device reads system
// memory. The 64 variants tell the bridge that the device can address memory above 4 GB.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead = 0,
  EfiPciOperationBusMasterWrite = 1,
  EfiPciOperationBusMasterCommonBuffer = 2,
  EfiPciOperationBusMasterRead64 = 3,
  EfiPciOperationBusMasterWrite64 = 4,
  EfiPciOperationBusMasterCommonBuffer64 = 5,
  EfiPciOperationMaximum = 6,
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// Reads repeatedly until (value & Mask) == Value or the delay runs out, and leaves the last value
// read in *Result. Delay is in 100 ns units, so 10000 waits about 1 ms; zero gives a single read.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
    UINT64 Value, UINT64 Delay, UINT64* Result);
// Address is the root-bridge form for the Pci member: bus << 24 | device << 16 | function << 8 | register.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                   EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};

typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                     EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                     UINT64 DestAddress, UINT64 SrcAddress,
                                                                     UINTN Count);
// *NumberOfBytes is both input and output: fewer bytes than requested may be mapped, so the caller
// must check it and map the rest separately. The device must be given *DeviceAddress, which may
// differ from HostAddress, and *Mapping must be kept for Unmap.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                                                                VOID* HostAddress, UINTN* NumberOfBytes,
                                                                EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                  VOID* Mapping);
// Type and MemoryType are plain UINT32, the same width as the EFI_MEMORY_TYPE enum, so its values
// convert without a cast. Pages counts 4 KB units, and FreeBuffer needs the same count.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                            UINT32 Type, UINT32 MemoryType,
                                                                            UINTN Pages, VOID** HostAddress,
                                                                            UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                        UINTN Pages, VOID* HostAddress);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                           UINT64* Supports, UINT64* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                           UINT64 Attributes, UINT64* ResourceBase,
                                                                           UINT64* ResourceLength);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                          VOID** Resources);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  // Bus 0x17, device 3, function 1, register 0x40 gives address 0x17030140. The register field is
  // eight bits wide in this form; an offset of 0x100 would carry into the function number.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP Map;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES GetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  UINT32 SegmentNumber;
};

// One handle, two poll pointers and two access pairs come before Pci: 8 + 16 + 32 = 56.
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56, "root bridge I/O layout");
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144, "root bridge I/O layout");

#endif  // PLATFORM_PCI_ROOT_BRIDGE_IO_H_
