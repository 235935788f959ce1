// Single-register configuration cycles through the root-bridge I/O protocol.
#include "pcie/root_bridge_config.h"

#include "core/firmware_services.h"

namespace {

// A count of 1 makes this a single access of the given Width, so Buffer must have room for that
// many bytes. The protocol's status goes back unchanged. gPciRootBridgeIo is dereferenced directly
// and must be set before any function here runs.
EFI_STATUS Read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 PciAddress, VOID* Buffer) {
  return gPciRootBridgeIo->Pci.Read(gPciRootBridgeIo, Width, PciAddress, 1, Buffer);
}

EFI_STATUS Write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 PciAddress, VOID* Buffer) {
  return gPciRootBridgeIo->Pci.Write(gPciRootBridgeIo, Width, PciAddress, 1, Buffer);
}

}  // namespace

EFI_STATUS RootBridgeRead8(UINT64 PciAddress, UINT8* Value) {
  *Value = 0xFF;
  // The width constant must match the pointer's type, since a wider one would write past Value.
  return Read(EfiPciWidthUint8, PciAddress, Value);
}

EFI_STATUS RootBridgeRead16(UINT64 PciAddress, UINT16* Value) {
  *Value = 0xFFFF;
  return Read(EfiPciWidthUint16, PciAddress, Value);
}

EFI_STATUS RootBridgeRead32(UINT64 PciAddress, UINT32* Value) {
  *Value = 0xFFFFFFFF;
  return Read(EfiPciWidthUint32, PciAddress, Value);
}

// Value is a by-value parameter, so its address gives Pci.Write a buffer that lasts for the call.
EFI_STATUS RootBridgeWrite8(UINT64 PciAddress, UINT8 Value) { return Write(EfiPciWidthUint8, PciAddress, &Value); }

EFI_STATUS RootBridgeWrite16(UINT64 PciAddress, UINT16 Value) {
  return Write(EfiPciWidthUint16, PciAddress, &Value);
}

EFI_STATUS RootBridgeWrite32(UINT64 PciAddress, UINT32 Value) {
  return Write(EfiPciWidthUint32, PciAddress, &Value);
}
