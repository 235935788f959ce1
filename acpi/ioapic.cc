// I/O APIC set-up of the start-up sequence and the PCI I/O notification that restores the I/O
// APIC function's attributes once the PCI bus driver has enumerated it.
#include "acpi/ioapic.h"

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "platform/hardware.h"
#include "platform/pci_io.h"

EFI_HANDLE gIoApicAgentHandle = nullptr;
VOID* gIoApicPciIoRegistration = nullptr;

namespace {

// The I/O APIC function of the IIO: D5:F4 on the socket's BusBase.
constexpr UINT8 kIoApicDevice = 5;
constexpr UINT8 kIoApicFunction = 4;
constexpr UINT16 kPciCommandOffset = 0x04;                  // 16-bit
constexpr UINT16 kPciCommandMemoryAndBusMaster = 0x0006;    // bits 1 and 2
constexpr UINT16 kIoApicBaseOffset = 0x40;                  // 16-bit
constexpr UINT16 kIoApicBaseEnable = 0x8000;                // bit 15
constexpr UINT16 kIoApicBaseAddressMask = 0x0FFF;           // address bits 19:8

// Standard I/O APIC programming model: index and data registers, indirect register 0 the ID.
constexpr UINT64 kIoApicIndexRegister = 0x00;
constexpr UINT64 kIoApicDataRegister = 0x10;
constexpr UINT32 kIoApicIdRegister = 0x00;
constexpr UINT32 kIoApicIdShift = 24;  // bits 27:24

constexpr UINT64 kMemoryAndBusMaster = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// Whether the instance at this location is the I/O APIC function of bus 0 or of the IIO bus of
// socket 1, 2 or 3 (present or not). Without the record only bus 0 is known.
BOOLEAN IsIoApicFunction(const UINT8* Record, UINTN Bus, UINTN Device, UINTN Function) {
  if (Device != kIoApicDevice || Function != kIoApicFunction) {
    return FALSE;
  }
  if (Bus == 0) {
    return TRUE;
  }
  if (Record == nullptr) {
    return FALSE;
  }
  for (UINTN Socket = 1; Socket < kMaxSockets; ++Socket) {
    if (Bus == RecordRead8(Record, kRecordIioBus + Socket)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Adds the MEMORY and BUS_MASTER attributes the instance supports to those it has.
VOID EnableIoApicAttributes(EFI_HANDLE Handle, const UINT8* Record) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &kPciIoProtocolGuid, &Interface, gIoApicAgentHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return;
  }
  EFI_PCI_IO_PROTOCOL* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
  UINTN Segment = 0;
  UINTN Bus = 0;
  UINTN Device = 0;
  UINTN Function = 0;
  Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  if (EFI_ERROR(Status) || !IsIoApicFunction(Record, Bus, Device, Function)) {
    return;
  }
  UINT64 Supports = 0;
  UINT64 Current = 0;
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supports);
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Current);
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Current | (Supports & kMemoryAndBusMaster), nullptr);
}

}  // namespace

EFI_STATUS InitIoApics(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)SystemTable;
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kIioPlatformDataProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  const UINT8* Record = static_cast<const IIO_PLATFORM_DATA_PROTOCOL*>(Interface)->PlatformData;
  // An interface that carries no record is as good as none: there is no socket to read.
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The bound is read again after every socket; the loop never passes the four socket slots.
  for (UINT8 Socket = 0; Socket < SocketLoopCount && Socket < kMaxSockets; ++Socket) {
    if (RecordRead8(Record, SocketEntryOffset(Socket, kSocketEntryEnabled)) != 0) {
      InitSocketIoApic(ImageHandle, Socket);
    }
  }
  return Status;
}

VOID InitSocketIoApic(EFI_HANDLE ImageHandle, UINT8 Socket) {
  if (Socket >= kMaxSockets) {
    return;
  }
  gIoApicAgentHandle = ImageHandle;
  const UINT8* Record = LocateIioPlatformData();
  if (Record == nullptr) {
    return;
  }
  const UINT8 Bus = RecordRead8(Record, SocketEntryOffset(Socket, kSocketEntryBusBase));
  const UINT64 Base = kIoApicBase[Socket];

  const UINT64 Command = PcieMmcfgAddress(Bus, kIoApicDevice, kIoApicFunction, kPciCommandOffset);
  S3MmioWrite16(gS3SaveState, Command, static_cast<UINT16>(MmioRead16(Command) | kPciCommandMemoryAndBusMaster));

  const UINT64 BaseRegister = PcieMmcfgAddress(Bus, kIoApicDevice, kIoApicFunction, kIoApicBaseOffset);
  S3MmioWrite16(gS3SaveState, BaseRegister,
                static_cast<UINT16>(kIoApicBaseEnable | ((Base >> 8) & kIoApicBaseAddressMask)));

  // The ID goes in through the window just placed; the resume path does not restore it.
  MmioWrite32(Base + kIoApicIndexRegister, kIoApicIdRegister);
  MmioWrite32(Base + kIoApicDataRegister, static_cast<UINT32>(kIoApicId[Socket]) << kIoApicIdShift);

  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IoApicPciIoNotify, nullptr, &Event);
  if (!EFI_ERROR(Status)) {
    (void)gBS->RegisterProtocolNotify(&kPciIoProtocolGuid, Event, &gIoApicPciIoRegistration);
  }
}

VOID EFIAPI IoApicPciIoNotify(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;
  const UINT8* Record = LocateIioPlatformData();
  // The search by registration hands out one new instance per call, and several may have been
  // installed before this notification ran: take them until the registration has none left.
  for (;;) {
    UINTN Count = 0;
    EFI_HANDLE* Handles = nullptr;
    EFI_STATUS Status =
        gBS->LocateHandleBuffer(ByRegisterNotify, &kPciIoProtocolGuid, gIoApicPciIoRegistration, &Count, &Handles);
    if (EFI_ERROR(Status) || Handles == nullptr) {
      return;
    }
    if (Count == 0) {
      (void)gBS->FreePool(Handles);
      return;
    }
    for (UINTN Index = 0; Index < Count; ++Index) {
      EnableIoApicAttributes(Handles[Index], Record);
    }
    (void)gBS->FreePool(Handles);
  }
}
