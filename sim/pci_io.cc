// Simulated PCI I/O protocol instances: see pci_io.h.
#include "sim/pci_io.h"

#include <algorithm>

#include "sim/boot_services.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/trace.h"

namespace sim {
namespace {

// Members the driver never calls: no BAR decoding, DMA or option ROM in the model.
EFI_STATUS EFIAPI UnsupportedPoll(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*) {
  // Reports the operation as unsupported without touching any argument, so a caller's result or
  // buffer keeps what it held. The other stubs answer the same way.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedIoMem(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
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

// The protocol functions are handed only `This`, so the instance is found by the address of its
// embedded protocol, among those of the current machine. A pointer that matches none gives null,
// which the callers turn into EFI_INVALID_PARAMETER; the pointer is compared, not dereferenced.
PciIoDevices::Device* DeviceOf(EFI_PCI_IO_PROTOCOL* protocol) {
  for (const auto& device : Machine::Current().pci_io().devices()) {
    if (&device->protocol == protocol) return device.get();
  }
  return nullptr;
}

}  // namespace

PciIoDevices::PciIoDevices(Machine& machine) : machine_(machine) {}

PciIoDevices::~PciIoDevices() = default;

// Returns null when the installation fails, with the result in `status` if the caller passed one.
// The Device is held by pointer, so its protocol, whose address is what gets installed, stays put
// when devices_ grows.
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
  p.Pci = {PciRead, PciWrite};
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
    // Looked up by address, since notify functions may have added instances behind it and it need
    // not be the last. `d` dangles afterwards, hence the null return.
    devices_.erase(std::find_if(devices_.begin(), devices_.end(), [d](const auto& e) { return e.get() == d; }));
    return nullptr;
  }
  // Known only now: a notify function that ran during the installation saw the Device without this
  // handle.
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
  // All the outputs are checked before the first is written, so a refused call leaves none of them
  // half filled.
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

namespace {

// Command register (offset 0x04, 16-bit) bits the IO, MEMORY and BUS_MASTER attributes drive.
constexpr uint16_t kCommandOffset = 0x04;
constexpr uint64_t kCommandAttributeBits[3][2] = {
    {EFI_PCI_IO_ATTRIBUTE_IO, 0x1}, {EFI_PCI_IO_ATTRIBUTE_MEMORY, 0x2}, {EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0x4}};

// Offsets up to 0xFF sit in the low byte and larger ones in the upper 32 bits, as in the root
// bridge protocol's address form. Bus 0x17, device 2, function 0 gives 0x17020004 for offset 0x04
// and 0x10017020000 for offset 0x100.
uint64_t RootBridgeAddress(const PciIoDevices::Device& d, uint32_t offset) {
  return (uint64_t{d.bus} << 24) | (uint64_t{d.device} << 16) | (uint64_t{d.function} << 8) |
         (offset > 0xFF ? uint64_t{offset} << 32 : offset);
}

}  // namespace

// One traced configuration cycle per element, at the instance's function.
EFI_STATUS PciIoDevices::PciAccess(Device& d, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID* buffer) {
  // The FIFO and fill widths come after EfiPciIoWidthUint64 in the enumeration and are refused, so
  // the shift below gives 1, 2, 4 or 8 bytes.
  if (width > EfiPciIoWidthUint64 || buffer == nullptr) return EFI_INVALID_PARAMETER;
  const unsigned bytes = 1u << width;
  // An access may end exactly at the 4 KB: four 32-bit elements fit at 0xFF0 but not at 0xFF4. The
  // offset must also be a multiple of the element size. Both checks come before the loop, so a
  // refused call makes no cycle and leaves no trace.
  if (offset + uint64_t{bytes} * count > PciConfig::kFunctionSize || offset % bytes != 0) return EFI_UNSUPPORTED;
  Machine& machine = Machine::Current();
  const PciFunction fn{d.bus, d.device, d.function};
  uint8_t* data = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const uint32_t at = offset + static_cast<uint32_t>(i * bytes);
    uint64_t value = 0;
    if (write) {
      // Built byte by byte, low byte first, so `buffer` needs no alignment and the result does not
      // depend on the host's byte order.
      for (unsigned k = 0; k < bytes; ++k) value |= uint64_t{data[i * bytes + k]} << (8 * k);
      // The old value and the claim are taken for the trace before the write. An absent or hidden
      // function gives all ones here and the cycle is traced as dropped, yet the call still
      // returns EFI_SUCCESS.
      const uint64_t old_value = machine.pci().CycleRead(fn, uint16_t(at), bytes * 8);
      const bool dropped = !machine.pci().Claims(fn) || at + bytes > PciConfig::kFunctionSize;
      machine.pci().CycleWrite(fn, uint16_t(at), bytes * 8, value);
      machine.trace().Access(TraceEvent::Kind::kWrite, AccessSpace::kPci, bytes * 8, RootBridgeAddress(d, at), value,
                             old_value, dropped);
    } else {
      value = machine.pci().CycleRead(fn, uint16_t(at), bytes * 8);
      for (unsigned k = 0; k < bytes; ++k) data[i * bytes + k] = static_cast<uint8_t>(value >> (8 * k));
      machine.trace().Access(TraceEvent::Kind::kRead, AccessSpace::kPci, bytes * 8, RootBridgeAddress(d, at), value);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevices::PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                        UINTN Count, VOID* Buffer) {
  Device* d = DeviceOf(This);
  return d == nullptr ? EFI_INVALID_PARAMETER : PciAccess(*d, false, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI PciIoDevices::PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                         UINTN Count, VOID* Buffer) {
  Device* d = DeviceOf(This);
  return d == nullptr ? EFI_INVALID_PARAMETER : PciAccess(*d, true, Width, Offset, Count, Buffer);
}

// The decode bits of the command register follow the current attributes; the other bits stay.
void PciIoDevices::MirrorCommand(Device& d) {
  // Both accesses go through PciAccess(), so they show in the trace; when the bits already agree,
  // only the read does.
  uint16_t command = 0;
  (void)PciAccess(d, false, EfiPciIoWidthUint16, kCommandOffset, 1, &command);
  uint16_t updated = command;
  for (const auto& [attribute, bit] : kCommandAttributeBits) {
    // With command 0x0006 and only IO and MEMORY current, the steps give 0x0007, 0x0007 and
    // 0x0003: IO on, BUS_MASTER off.
    updated = static_cast<uint16_t>((d.current & attribute) ? (updated | bit) : (updated & ~bit));
  }
  if (updated != command) (void)PciAccess(d, true, EfiPciIoWidthUint16, kCommandOffset, 1, &updated);
}

// UEFI PCI I/O Attributes: Get and Supported need Result; Set, Enable and Disable refuse any
// attribute the controller does not support, with EFI_UNSUPPORTED and no change.
EFI_STATUS EFIAPI PciIoDevices::Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                           UINT64 Attributes, UINT64* Result) {
  Device* d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  // Starts with the attributes before and after equal, which is what a query or a refused call
  // records. From here on every path reaches the history, failures included; a call on an unknown
  // instance has no history to go to.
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
        // Refused: nothing changes, the command register included.
        call.status = EFI_UNSUPPORTED;
        break;
      }
      // Set replaces the whole word while the other two touch only the bits given: from current
      // 0x300, Set with 0x100 leaves 0x100, Enable leaves 0x300 and Disable leaves 0x200.
      if (Operation == EfiPciIoAttributeOperationSet) {
        d->current = Attributes;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        d->current |= Attributes;
      } else {
        d->current &= ~Attributes;
      }
      // Needs d->current already updated, as the command bits are worked out from it.
      MirrorCommand(*d);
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
