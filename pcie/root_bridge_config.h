// Configuration cycles of the root-port code through the PCI root bridge I/O protocol
// (gPciRootBridgeIo), one register, count 1, at a root-bridge address.
//
// A failed Pci.Read leaves its buffer undefined, so every read starts from all ones: a register
// that could not be read looks like one of an absent function, never like made-up data. Callers
// that act on a value test the returned status before writing anything derived from it.
#ifndef PCIE_ROOT_BRIDGE_CONFIG_H_
#define PCIE_ROOT_BRIDGE_CONFIG_H_

#include "platform/efi_types.h"

EFI_STATUS RootBridgeRead8(UINT64 PciAddress, UINT8* Value);
EFI_STATUS RootBridgeRead16(UINT64 PciAddress, UINT16* Value);
EFI_STATUS RootBridgeRead32(UINT64 PciAddress, UINT32* Value);
EFI_STATUS RootBridgeWrite8(UINT64 PciAddress, UINT8 Value);
EFI_STATUS RootBridgeWrite16(UINT64 PciAddress, UINT16 Value);
EFI_STATUS RootBridgeWrite32(UINT64 PciAddress, UINT32 Value);

#endif  // PCIE_ROOT_BRIDGE_CONFIG_H_
