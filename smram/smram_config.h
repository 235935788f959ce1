// Configuration cycles of the SMRAM code: one register, count 1, at a root-bridge address, through
// the root-bridge interface the SMRAM set-up located for itself (gSmramRootBridgeIo).
//
// A failed Pci.Read leaves its buffer undefined, so every read starts from all ones, the value of
// an absent function; callers that derive anything from a read test first that it returned
// EFI_SUCCESS (a warning is no promise that the buffer was filled).
#ifndef SMRAM_SMRAM_CONFIG_H_
#define SMRAM_SMRAM_CONFIG_H_

#include "platform/efi_types.h"

EFI_STATUS SmramConfigRead8(UINT64 PciAddress, UINT8* Value);
EFI_STATUS SmramConfigRead16(UINT64 PciAddress, UINT16* Value);
EFI_STATUS SmramConfigRead32(UINT64 PciAddress, UINT32* Value);
EFI_STATUS SmramConfigWrite8(UINT64 PciAddress, UINT8 Value);
EFI_STATUS SmramConfigWrite32(UINT64 PciAddress, UINT32 Value);

#endif  // SMRAM_SMRAM_CONFIG_H_
