// The two ways the driver names a configuration register: its address in the PCI Express
// enhanced configuration window (a plain memory address) and the root-bridge I/O protocol's form.
#ifndef CORE_PCI_ADDRESS_H_
#define CORE_PCI_ADDRESS_H_

#include "platform/efi_types.h"

constexpr UINT64 PcieMmcfgBase = 0xE0000000;

// PcieMmcfgBase + bus * 2^20 + device * 2^15 + function * 2^12 + register.
constexpr UINT64 PcieMmcfgAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return PcieMmcfgBase + (static_cast<UINT64>(Bus) << 20) + (static_cast<UINT64>(Device & 0x1F) << 15) +
         (static_cast<UINT64>(Function & 0x7) << 12) + (Register & 0xFFF);
}

// bus * 2^24 + device * 2^16 + function * 2^8 + register. A register above 0xFF does not fit the
// 8-bit register field; it goes into the extended-register field (bits 63:32) of the root-bridge
// address, as the UEFI root-bridge protocol defines it, instead of spilling into the function bits.
constexpr UINT64 PciRootBridgeAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  const UINT64 Location = (static_cast<UINT64>(Bus) << 24) + (static_cast<UINT64>(Device & 0x1F) << 16) +
                          (static_cast<UINT64>(Function & 0x7) << 8);
  if (Register > 0xFF) {
    return Location + (static_cast<UINT64>(Register & 0xFFF) << 32);
  }
  return Location + Register;
}

#endif  // CORE_PCI_ADDRESS_H_
