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

// bus * 2^24 + device * 2^16 + function * 2^8 + register.
constexpr UINT64 PciRootBridgeAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return (static_cast<UINT64>(Bus) << 24) + (static_cast<UINT64>(Device & 0x1F) << 16) +
         (static_cast<UINT64>(Function & 0x7) << 8) + Register;
}

#endif  // CORE_PCI_ADDRESS_H_
