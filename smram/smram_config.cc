// Single-register configuration cycles through the SMRAM code's root-bridge interface.
#include "smram/smram_config.h"

#include "smram/smm_access.h"

namespace {

// The count passed on is 1, so Buffer must hold one element of Width: 1, 2 or 4 bytes for the
// callers below.
EFI_STATUS Read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 PciAddress, VOID* Buffer) {
  if (gSmramRootBridgeIo == nullptr) {
    return EFI_NOT_READY;
  }
  return gSmramRootBridgeIo->Pci.Read(gSmramRootBridgeIo, Width, PciAddress, 1, Buffer);
}

EFI_STATUS Write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 PciAddress, VOID* Buffer) {
  if (gSmramRootBridgeIo == nullptr) {
    return EFI_NOT_READY;
  }
  return gSmramRootBridgeIo->Pci.Write(gSmramRootBridgeIo, Width, PciAddress, 1, Buffer);
}

}  // namespace

// Value is filled before Read tests the interface pointer, so even EFI_NOT_READY leaves 0xFF
// there; Value itself must not be null.
EFI_STATUS SmramConfigRead8(UINT64 PciAddress, UINT8* Value) {
  *Value = 0xFF;
  return Read(EfiPciWidthUint8, PciAddress, Value);
}

EFI_STATUS SmramConfigRead16(UINT64 PciAddress, UINT16* Value) {
  *Value = 0xFFFF;
  return Read(EfiPciWidthUint16, PciAddress, Value);
}

// A successful read can also yield 0xFFFFFFFF, so only the status tells a failed cycle from an
// absent function.
EFI_STATUS SmramConfigRead32(UINT64 PciAddress, UINT32* Value) {
  *Value = 0xFFFFFFFF;
  return Read(EfiPciWidthUint32, PciAddress, Value);
}

EFI_STATUS SmramConfigWrite8(UINT64 PciAddress, UINT8 Value) { return Write(EfiPciWidthUint8, PciAddress, &Value); }

// Pci.Write takes a pointer, so it gets the address of this call's own copy.
EFI_STATUS SmramConfigWrite32(UINT64 PciAddress, UINT32 Value) {
  return Write(EfiPciWidthUint32, PciAddress, &Value);
}
