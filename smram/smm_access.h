// SMRAM access: the map of the platform's two SMRAM regions (the legacy region at 0xA0000 and
// TSEG below the top of low memory), the TSEG base and limit registers, and the SMM access
// protocol in its PI and framework shapes, whose operations open, close and lock SMRAM through
// the SMRAM control register of every socket.
#ifndef SMRAM_SMM_ACCESS_H_
#define SMRAM_SMM_ACCESS_H_

#include "core/platform_data.h"
#include "platform/efi_system_table.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/smm_access.h"

// Progress code reported when the SMRAM set-up starts (PI status-code encoding, chipset unit).
constexpr UINT32 kSmmAccessProgressCode = 0x00068006;

constexpr UINTN kSmramRegionCount = 2;
// Both descriptors, the size GetCapabilities reports.
constexpr UINTN kSmramMapSize = kSmramRegionCount * sizeof(EFI_SMRAM_DESCRIPTOR);

// RegionState of both descriptors before any SMM access call: closed and allocated.
constexpr UINT64 kSmramClosedAllocated = EFI_SMRAM_CLOSED | EFI_ALLOCATED;

// The map as the image is loaded: entry 0 the legacy 128 KB region, entry 1 TSEG, whose start and
// size ProgramTsegRange fills in.
constexpr EFI_SMRAM_DESCRIPTOR kSmramMapInitial[kSmramRegionCount] = {
    {0x000A0000, 0x000A0000, 0x00020000, kSmramClosedAllocated},
    {0, 0, 0x01000000, kSmramClosedAllocated},
};

// Shared by both interfaces. The operations change only the RegionState members, always of both
// entries together.
extern EFI_SMRAM_DESCRIPTOR SmramMap[kSmramRegionCount];

// The SMRAM code's own copies of the socket tables, taken from the platform record through the
// platform-data protocol.
extern UINT8 SmramSocketValid[kMaxSockets];
extern UINT8 SmramIioBus[kMaxSockets];
extern UINT8 SmramUncoreBus[kMaxSockets];

// Record byte 306: the size of TSEG in bytes.
extern UINT32 TsegSize;
// Socket 0's top of low memory (rounded down to 64 MB, plus 64 MB) and the TSEG base below it.
extern UINT32 LowMemoryTop;
extern UINT32 TsegBase;

// Why ProgramTsegRange placed no TSEG (kTsegAccepted when it did): nothing is programmed,
// recorded or described then, and InitSmmAccess installs neither interface.
constexpr UINT8 kTsegAccepted = 0;
constexpr UINT8 kTsegReadFailed = 1;        // a read of socket 0's D5:F0 0xD0 or 0xA8 failed
constexpr UINT8 kTsegRegisterAbsent = 2;    // 0xD0 or 0xA8 reads all ones, as an absent function
constexpr UINT8 kTsegSizeZero = 3;          // an empty TSEG
constexpr UINT8 kTsegSizeUnaligned = 4;     // a size that is not a whole number of megabytes
constexpr UINT8 kTsegTopWraps = 5;          // the top of low memory wraps 32 bits (0xD0 in the top block)
constexpr UINT8 kTsegBelowOneMegabyte = 6;  // the base would wrap or lie below 1 MB
constexpr UINT8 kTsegOverFixedMmio = 7;     // the range would reach into the fixed MMIO ranges
extern UINT8 TsegRefusal;

// True when socket 0's uncore D12:F6 is absent (vendor ID 0xFFFF): the SMRAM control register
// then lives at D22:F0 on every socket.
extern BOOLEAN SmramControlAtD22;

// The root-bridge interface every configuration access of the SMRAM code goes through.
extern EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gSmramRootBridgeIo;

// The two installed interfaces.
extern EFI_SMM_ACCESS2_PROTOCOL SmmAccess2Instance;
extern EFI_SMM_ACCESS_PROTOCOL FrameworkSmmAccessInstance;

// SMRAM control register (8 bits, offset 0x4C) and the bits the operations use.
constexpr UINT8 kSmramControlOffset = 0x4C;
constexpr UINT8 kSmramControlD12Device = 12;
constexpr UINT8 kSmramControlD12Function = 6;
constexpr UINT8 kSmramControlD22Device = 22;
constexpr UINT8 kSmramControlD22Function = 0;
constexpr UINT8 kSmramOpenBit = 0x40;    // bit 6
constexpr UINT8 kSmramClosedBit = 0x20;  // bit 5
constexpr UINT8 kSmramLockBit = 0x10;    // bit 4
constexpr UINT8 kSmramBit3 = 0x08;       // set with the open bit

// Root-bridge address of socket s's SMRAM control register.
UINT64 SmramControlAddress(UINTN Socket);

// Describes the SMRAM regions, programs TSEG on every socket whose valid byte is 1 and installs
// both SMM access interfaces on ImageHandle. Returns the first lookup that failed, the status of
// a read of socket 0's D12:F6 vendor ID or TSEG registers that did not succeed (nothing
// programmed, nothing installed), or the status of the installation.
EFI_STATUS InitSmmAccess(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Computes LowMemoryTop and TsegBase from socket 0's registers, fills entry 1 of SmramMap and
// writes the TSEG base and limit registers of every socket whose valid byte is 1, each recorded
// for S3 resume before it is written. EFI_SUCCESS; or, with nothing written, recorded or described
// and TsegRefusal saying why: the status of a read of socket 0's registers that did not succeed,
// EFI_DEVICE_ERROR for a register that reads all ones, EFI_INVALID_PARAMETER for a range
// JudgeTsegRange refuses.
EFI_STATUS ProgramTsegRange();

// Judges the TSEG that a top of low memory (Top, in 64 bits) and Size give: kTsegAccepted when
// [Top - Size - 16 MB, Top - 16 MB) is not empty, is whole megabytes, does not wrap, starts at or
// above 1 MB and ends below both Top and the fixed MMIO ranges; otherwise the refusal.
UINT8 JudgeTsegRange(UINT64 Top, UINT32 Size);

// The operations behind the interfaces.
EFI_STATUS EFIAPI SmmAccess2Open(EFI_SMM_ACCESS2_PROTOCOL* This);
EFI_STATUS EFIAPI SmmAccess2Close(EFI_SMM_ACCESS2_PROTOCOL* This);
EFI_STATUS EFIAPI SmmAccess2Lock(EFI_SMM_ACCESS2_PROTOCOL* This);
EFI_STATUS EFIAPI SmmAccess2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                            EFI_SMRAM_DESCRIPTOR* Map);
EFI_STATUS EFIAPI FrameworkSmmAccessOpen(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
EFI_STATUS EFIAPI FrameworkSmmAccessClose(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
EFI_STATUS EFIAPI FrameworkSmmAccessLock(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
EFI_STATUS EFIAPI FrameworkSmmAccessGetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                                    EFI_SMRAM_DESCRIPTOR* Map);

#endif  // SMRAM_SMM_ACCESS_H_
