// Recorded register access: every register the S3 resume must restore is recorded as a boot-script
// entry through one dispatcher that speaks the PI save-state form and the framework form.
#ifndef CORE_BOOT_SCRIPT_H_
#define CORE_BOOT_SCRIPT_H_

#include "platform/boot_script_save.h"

extern EFI_S3_SAVE_STATE_PROTOCOL* gS3SaveState;
// The framework boot-script save interface once found; a failed lookup leaves it null and the next
// call looks again.
extern EFI_BOOT_SCRIPT_SAVE_PROTOCOL* gFrameworkBootScriptSave;

// The operands of one entry. The write opcodes use Width, Address, Count and Buffer; the
// read-write opcodes use Width, Address, Buffer (Data) and DataMask.
struct BOOT_SCRIPT_OPERANDS {
  EFI_BOOT_SCRIPT_WIDTH Width;
  UINT64 Address;
  UINTN Count;
  const VOID* Buffer;
  const VOID* DataMask;
};

EFI_BOOT_SCRIPT_SAVE_PROTOCOL* GetFrameworkBootScriptSave();

// Records one entry: in the framework form (table 0 before the opcode) when SaveState is the
// framework interface itself, else in the save-state form. Returns the Write status;
// EFI_INVALID_PARAMETER (nothing called) for a null SaveState or Operands, EFI_UNSUPPORTED for an
// opcode other than MEM_WRITE, MEM_READ_WRITE, PCI_CONFIG_WRITE and PCI_CONFIG_READ_WRITE.
EFI_STATUS BootScriptWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT16 OpCode, const BOOT_SCRIPT_OPERANDS* Operands);

// Record-only operations; Value, Data and DataMask are taken at the width given, which must be one
// of the 8- to 64-bit single-access widths (else EFI_INVALID_PARAMETER, nothing recorded).
EFI_STATUS BootScriptMemWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address,
                              UINT64 Value);
EFI_STATUS BootScriptMemReadWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address,
                                  UINT64 Data, UINT64 DataMask);
EFI_STATUS BootScriptPciCfgWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width,
                                 UINT64 PciAddress, UINT64 Value);
EFI_STATUS BootScriptPciCfgReadWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width,
                                     UINT64 PciAddress, UINT64 Data, UINT64 DataMask);

// Write the register, then record a MEM_WRITE of the same width, address and value.
VOID S3MmioWrite8(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT8 Value);
VOID S3MmioWrite16(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT16 Value);
VOID S3MmioWrite32(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT32 Value);
VOID S3MmioWrite64(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT64 Value);

// byte = (byte AND NOT ClearMask) OR OrData, then a MEM_READ_WRITE with Data = OrData and
// DataMask = NOT ClearMask.
VOID S3MmioAndThenOr8(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT8 OrData, UINT8 ClearMask);

#endif  // CORE_BOOT_SCRIPT_H_
