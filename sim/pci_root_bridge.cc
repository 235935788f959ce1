// The simulated PCI root bridge I/O protocol: see pci_root_bridge.h.
#include "sim/pci_root_bridge.h"

#include <cstring>
#include <string>

#include "sim/machine.h"

namespace sim {
namespace {

// Members the driver never calls: the simulated root bridge does not decode memory or I/O space
// through the protocol, does no DMA and has no resources to report.
EFI_STATUS EFIAPI UnsupportedPoll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                  UINT64, UINT64, UINT64, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedIoMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedCopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                     UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedMap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, VOID*,
                                 UINTN*, EFI_PHYSICAL_ADDRESS*, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedUnmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedAllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedFreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedFlush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedSetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID**) { return EFI_UNSUPPORTED; }

// Root-bridge PCI address (UEFI): register 7:0, function 15:8, device 23:16, bus 31:24,
// extended register 63:32 (used instead of 7:0 when non-zero).
constexpr unsigned kFunctionShift = 8;
constexpr unsigned kDeviceShift = 16;
constexpr unsigned kBusShift = 24;
constexpr unsigned kExtendedRegisterShift = 32;

// Rebuilds a root-bridge address from its parts, the reverse of Decode, so that Access can trace
// each element under its own register. Device and function are masked to 5 and 3 bits, which keeps
// an out-of-range value from spilling into the neighbouring field.
uint64_t Encode(PciFunction fn, uint16_t offset, bool extended) {
  const uint64_t location = static_cast<uint64_t>(fn.bus) << kBusShift |
                            static_cast<uint64_t>(fn.device & 0x1F) << kDeviceShift |
                            static_cast<uint64_t>(fn.function & 0x7) << kFunctionShift;
  // A register above 0xFF doesn't fit in bits 7:0 and would run into the function field, so it
  // always takes the extended form: bus 0x80, device 5, function 1, register 0x104 gives
  // 0x10480050100. With `extended` set, a low register keeps that form too, matching the address
  // the caller passed.
  if (extended || offset > 0xFF) return location | static_cast<uint64_t>(offset) << kExtendedRegisterShift;
  return location | offset;
}

// "0x%llX": every cycle names its address to the fault rules, so it is formatted without printf.
std::string Hex(uint64_t value) {
  // Exactly "0x" plus the 16 digits of a 64-bit value. There is no room for a terminator, and none
  // is needed because the string is built from a pointer range.
  char text[18];
  char* end = text + sizeof text;
  char* p = end;
  // Digits are produced lowest first, so the text is filled from the end backwards. Testing after
  // the first digit makes zero come out as "0x0" rather than "0x".
  do {
    *--p = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, end);
}

// One element of the caller's buffer, at its width, read and written with a move of that width:
// a narrow copy into a wider local would be stored in pieces and reloaded whole.
uint64_t LoadElement(const uint8_t* p, unsigned bytes) {
  // `bytes` is 1, 2, 4 or 8, as Access derives it from the width, so the default case is the
  // 8-byte one. The copies go through memcpy because the caller's buffer need not be aligned for
  // the element type.
  switch (bytes) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// Counterpart of LoadElement: exactly `bytes` bytes are written and higher bits of `value` are cut
// off, so neighbouring elements in the caller's buffer stay untouched.
void StoreElement(uint8_t* p, unsigned bytes, uint64_t value) {
  switch (bytes) {
    case 1:
      *p = static_cast<uint8_t>(value);
      return;
    case 2: {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, 2);
      return;
    }
    case 4: {
      const uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, 4);
      return;
    }
    default:
      std::memcpy(p, &value, 8);
      return;
  }
}

}  // namespace

PciRootBridge::PciRootBridge(Machine& machine) : machine_(machine) {
  protocol_.ParentHandle = nullptr;
  protocol_.PollMem = UnsupportedPoll;
  protocol_.PollIo = UnsupportedPoll;
  protocol_.Mem = {UnsupportedIoMem, UnsupportedIoMem};
  protocol_.Io = {UnsupportedIoMem, UnsupportedIoMem};
  // The only pair with behaviour behind it; both entries end in Access.
  protocol_.Pci = {PciRead, PciWrite};
  protocol_.CopyMem = UnsupportedCopyMem;
  protocol_.Map = UnsupportedMap;
  protocol_.Unmap = UnsupportedUnmap;
  protocol_.AllocateBuffer = UnsupportedAllocateBuffer;
  protocol_.FreeBuffer = UnsupportedFreeBuffer;
  protocol_.Flush = UnsupportedFlush;
  protocol_.GetAttributes = UnsupportedGetAttributes;
  protocol_.SetAttributes = UnsupportedSetAttributes;
  protocol_.Configuration = UnsupportedConfiguration;
  protocol_.SegmentNumber = 0;
}

PciRootBridge::Decoded PciRootBridge::Decode(uint64_t address) {
  Decoded d;
  // The cast to 8 bits keeps address bits 31:24 and discards the extended register above them.
  d.function.bus = static_cast<uint8_t>(address >> kBusShift);
  d.function.device = static_cast<uint8_t>((address >> kDeviceShift) & 0x1F);
  d.function.function = static_cast<uint8_t>((address >> kFunctionShift) & 0x7);
  const uint32_t extended = static_cast<uint32_t>(address >> kExtendedRegisterShift);
  // A non-zero upper half wins and bits 7:0 are then ignored: 0x10480050100 decodes to register
  // 0x104, while 0x80050110 decodes to register 0x10. The extended register is cut to 12 bits, the
  // 4 KB of one function.
  d.offset = extended != 0 ? static_cast<uint16_t>(extended & 0xFFF) : static_cast<uint16_t>(address & 0xFF);
  return d;
}

EFI_STATUS EFIAPI PciRootBridge::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                         VOID* Buffer) {
  // Protocol members are plain function pointers without an object, so the instance comes from the
  // current machine. `This` must be that machine's own protocol, and any other pointer is refused
  // before an access is made.
  PciRootBridge& self = Machine::Current().root_bridge();
  if (This != self.protocol()) return EFI_INVALID_PARAMETER;
  return self.Access(false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI PciRootBridge::PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID* Buffer) {
  PciRootBridge& self = Machine::Current().root_bridge();
  if (This != self.protocol()) return EFI_INVALID_PARAMETER;
  return self.Access(true, Width, Address, Count, Buffer);
}

// Count elements of the width; plain widths advance both the register and the buffer, FIFO widths
// keep the register, fill widths keep the buffer element (UEFI root-bridge I/O semantics). The
// register advances within the function's 4 KB; bytes beyond it read as ones and are dropped.
EFI_STATUS PciRootBridge::Access(bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, uint64_t address,
                                 UINTN count, void* buffer) {
  // The unsigned cast also rejects negative width values. Since this comes first, an invalid call
  // neither consults the fault rules nor leaves a trace entry, and a null buffer is refused even
  // when count is 0.
  if (static_cast<uint32_t>(width) >= EfiPciWidthMaximum || buffer == nullptr) return EFI_INVALID_PARAMETER;
  const char* service = write ? "PciWrite" : "PciRead";
  // Asked once per call, with the start address as the caller wrote it; later elements of a
  // multi-element access are not matched separately.
  const FaultVerdict fault = machine_.faults().Consult(service, FaultArgument::Hex(address), EFI_DEVICE_ERROR);
  if (fault.fail) {
    // UEFI numbers the widths in groups of four (plain, FIFO, fill), each running from 8 to 64
    // bits, so the low two bits give the size: EfiPciWidthFifoUint32 is 6, 6 & 3 is 2, and 8 << 2
    // is 32 bits.
    const unsigned bits = 8u << (static_cast<uint32_t>(width) & 3);
    machine_.trace().FailedAccess(write ? TraceEvent::Kind::kWrite : TraceEvent::Kind::kRead, AccessSpace::kPci, bits,
                                  address, fault.status);
    return fault.status;
  }
  if (fault.warning != 0) machine_.trace().Service(service, Hex(address), fault.warning);
  // Only the returned status is settled here; the loop below still performs every access.
  const EFI_STATUS answer = fault.Answer(EFI_SUCCESS);
  const unsigned bytes = 1u << (static_cast<uint32_t>(width) & 3);
  const bool fifo = width >= EfiPciWidthFifoUint8 && width <= EfiPciWidthFifoUint64;
  const bool fill = width >= EfiPciWidthFillUint8 && width <= EfiPciWidthFillUint64;
  const Decoded start = Decode(address);
  const bool extended = (address >> kExtendedRegisterShift) != 0;
  PciConfig& pci = machine_.pci();
  auto* p = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // For three 32-bit elements from register 0x10, a plain width touches 0x10, 0x14 and 0x18 and
    // moves 4 bytes through the buffer each time. FIFO stays at 0x10 while the buffer moves; fill
    // moves the register but reuses the first buffer element.
    const uint16_t offset = static_cast<uint16_t>(start.offset + (fifo ? 0 : i * bytes));
    uint8_t* element = p + (fill ? 0 : i * bytes);
    // Encoded anew per element because a run can cross 0xFF: two 32-bit elements from 0xFC are
    // traced at 0xFC in the short form and at 0x100 in the extended form.
    const uint64_t at = Encode(start.function, offset, extended);
    const unsigned bits = bytes * 8;
    if (write) {
      const uint64_t value = LoadElement(element, bytes);
      // The exchange hands back the previous value and whether the write was dropped, so the trace
      // entry can show both without a separate read cycle.
      const PciConfig::Exchange exchange = pci.CycleExchange(start.function, offset, bits, value);
      machine_.trace().Access(TraceEvent::Kind::kWrite, AccessSpace::kPci, bits, at, value, exchange.old_value,
                              exchange.dropped);
    } else {
      const uint64_t value = pci.CycleRead(start.function, offset, bits);
      StoreElement(element, bytes, value);
      machine_.trace().Access(TraceEvent::Kind::kRead, AccessSpace::kPci, bits, at, value);
    }
  }
  return answer;
}

}  // namespace sim
