// Pieces of the per-socket IIO settings that take the board's slot row as an argument, so that a
// row other than the constant RootPortSlotTable can drive them.
#ifndef PCIE_SOCKET_IIO_SETTINGS_H_
#define PCIE_SOCKET_IIO_SETTINGS_H_

#include "platform/efi_types.h"

// Target-processor step for sockets 1 to 3: clears bit 25 of uncore D10:F1 0xB0 unless a slotted
// port of SlotRow (kPortCount entries, 0xFF ends the walk) reports an adapter.
VOID ProgramSocketUncoreSlotSetting(UINT8 Socket, const UINT8* SlotRow);

#endif  // PCIE_SOCKET_IIO_SETTINGS_H_
