// The driver's image entry point and its start-up sequence.
#ifndef CORE_ENTRY_POINT_H_
#define CORE_ENTRY_POINT_H_

#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI IioInitEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#endif  // CORE_ENTRY_POINT_H_
