// Simulated PCI I/O protocol instances: see pci_io.h.
#include "sim/pci_io.h"

#include <algorithm>

#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// Members the driver never calls: no BAR decoding, DMA or option ROM in the model.
EFI_STATUS EFIAPI UnsupportedPoll(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedIoMem(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedConfig(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedCopyMem(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                     UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedMap(EFI_PCI_IO_PROTOCOL*, UINT32, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedUnmap(EFI_PCI_IO_PROTOCOL*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedAllocateBuffer(EFI_PCI_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedFreeBuffer(EFI_PCI_IO_PROTOCOL*, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedFlush(EFI_PCI_IO_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedGetBarAttributes(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedSetBarAttributes(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}

PciIoDevices::Device* DeviceOf(EFI_PCI_IO_PROTOCOL* protocol) {
  for (const auto& device : Machine::Current().pci_io().devices()) {
    if (&device->protocol == protocol) return device.get();
  }
  return nullptr;
}

}  // namespace

PciIoDevices::PciIoDevices(Machine& machine) : machine_(machine) {}

PciIoDevices::~PciIoDevices() = default;

PciIoDevices::Device* PciIoDevices::Install(uint8_t bus, uint8_t device, uint8_t function, uint64_t supported,
                                            uint64_t current, uint32_t segment, EFI_STATUS* status) {
  auto owned = std::make_unique<Device>();
  Device* d = owned.get();
  d->segment = segment;
  d->bus = bus;
  d->device = device;
  d->function = function;
  d->supported = supported;
  d->current = current;
  EFI_PCI_IO_PROTOCOL& p = d->protocol;
  p.PollMem = UnsupportedPoll;
  p.PollIo = UnsupportedPoll;
  p.Mem = {UnsupportedIoMem, UnsupportedIoMem};
  p.Io = {UnsupportedIoMem, UnsupportedIoMem};
  p.Pci = {UnsupportedConfig, UnsupportedConfig};
  p.CopyMem = UnsupportedCopyMem;
  p.Map = UnsupportedMap;
  p.Unmap = UnsupportedUnmap;
  p.AllocateBuffer = UnsupportedAllocateBuffer;
  p.FreeBuffer = UnsupportedFreeBuffer;
  p.Flush = UnsupportedFlush;
  p.GetLocation = GetLocation;
  p.Attributes = Attributes;
  p.GetBarAttributes = UnsupportedGetBarAttributes;
  p.SetBarAttributes = UnsupportedSetBarAttributes;
  p.RomSize = 0;
  p.RomImage = nullptr;
  // Listed before the installation: notify functions run inside it and call back into the instance.
  devices_.push_back(std::move(owned));

  EFI_HANDLE handle = nullptr;
  const EFI_STATUS result = machine_.boot().InstallOnNewHandle(kPciIoProtocolGuid, &d->protocol, &handle);
  if (status != nullptr) *status = result;
  if (EFI_ERROR(result)) {
    devices_.erase(std::find_if(devices_.begin(), devices_.end(), [d](const auto& e) { return e.get() == d; }));
    return nullptr;
  }
  d->handle = handle;
  return d;
}

PciIoDevices::Device* PciIoDevices::Find(uint8_t bus, uint8_t device, uint8_t function, uint32_t segment) const {
  for (const auto& d : devices_) {
    if (d->segment == segment && d->bus == bus && d->device == device && d->function == function) return d.get();
  }
  return nullptr;
}

EFI_STATUS EFIAPI PciIoDevices::GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                            UINTN* DeviceNumber, UINTN* FunctionNumber) {
  Device* d = DeviceOf(This);
  if (d == nullptr || SegmentNumber == nullptr || BusNumber == nullptr || DeviceNumber == nullptr ||
      FunctionNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *SegmentNumber = d->segment;
  *BusNumber = d->bus;
  *DeviceNumber = d->device;
  *FunctionNumber = d->function;
  return EFI_SUCCESS;
}

// UEFI PCI I/O Attributes: Get and Supported need Result; Set, Enable and Disable refuse any
// attribute the controller does not support, with EFI_UNSUPPORTED and no change.
EFI_STATUS EFIAPI PciIoDevices::Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                           UINT64 Attributes, UINT64* Result) {
  Device* d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  AttributeCall call{Operation, Attributes, d->current, d->current, EFI_SUCCESS};
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) {
        call.status = EFI_INVALID_PARAMETER;
      } else {
        *Result = Operation == EfiPciIoAttributeOperationGet ? d->current : d->supported;
      }
      break;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      if ((Attributes & ~d->supported) != 0) {
        call.status = EFI_UNSUPPORTED;
      } else if (Operation == EfiPciIoAttributeOperationSet) {
        d->current = Attributes;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        d->current |= Attributes;
      } else {
        d->current &= ~Attributes;
      }
      break;
    default:
      call.status = EFI_INVALID_PARAMETER;
      break;
  }
  call.after = d->current;
  d->history.push_back(call);
  return call.status;
}

}  // namespace sim
