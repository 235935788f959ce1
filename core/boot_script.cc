// Recorded register access: the boot-script dispatcher that speaks both recording protocols, the
// record-only operations, and the MMIO writes that record themselves.
#include "core/boot_script.h"

#include "core/firmware_services.h"
#include "platform/hardware.h"

EFI_S3_SAVE_STATE_PROTOCOL* gS3SaveState = nullptr;
EFI_BOOT_SCRIPT_SAVE_PROTOCOL* gFrameworkBootScriptSave = nullptr;

namespace {

// A scalar operand held at the width of its entry. The script reads exactly Width bytes through
// the pointer it is given; the bytes above are zero.
union ScriptValue {
  UINT8 Uint8;
  UINT16 Uint16;
  UINT32 Uint32;
  UINT64 Uint64;
};

// Stores Value truncated to Width in Copy; false for a width that is not a single 8- to 64-bit
// access (the FIFO and fill widths never carry a single scalar).
bool NarrowToWidth(EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Value, ScriptValue* Copy) {
  Copy->Uint64 = 0;
  switch (Width) {
    case EfiBootScriptWidthUint8:
      Copy->Uint8 = static_cast<UINT8>(Value);
      return true;
    case EfiBootScriptWidthUint16:
      Copy->Uint16 = static_cast<UINT16>(Value);
      return true;
    case EfiBootScriptWidthUint32:
      Copy->Uint32 = static_cast<UINT32>(Value);
      return true;
    case EfiBootScriptWidthUint64:
      Copy->Uint64 = Value;
      return true;
    default:
      return false;
  }
}

bool IsWriteOpCode(UINT16 OpCode) {
  return OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
}

bool IsReadWriteOpCode(UINT16 OpCode) {
  return OpCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE || OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
}

// One Count-1 write entry of OpCode with a copy of Value at Width.
EFI_STATUS RecordWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT16 OpCode, EFI_BOOT_SCRIPT_WIDTH Width,
                       UINT64 Address, UINT64 Value) {
  ScriptValue Copy;
  if (!NarrowToWidth(Width, Value, &Copy)) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOT_SCRIPT_OPERANDS Operands = {Width, Address, 1, &Copy, nullptr};
  return BootScriptWrite(SaveState, OpCode, &Operands);
}

// One read-write entry of OpCode with copies of Data and DataMask at Width.
EFI_STATUS RecordReadWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT16 OpCode, EFI_BOOT_SCRIPT_WIDTH Width,
                           UINT64 Address, UINT64 Data, UINT64 DataMask) {
  ScriptValue DataCopy;
  ScriptValue MaskCopy;
  if (!NarrowToWidth(Width, Data, &DataCopy) || !NarrowToWidth(Width, DataMask, &MaskCopy)) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOT_SCRIPT_OPERANDS Operands = {Width, Address, 0, &DataCopy, &MaskCopy};
  return BootScriptWrite(SaveState, OpCode, &Operands);
}

}  // namespace

EFI_BOOT_SCRIPT_SAVE_PROTOCOL* GetFrameworkBootScriptSave() {
  if (gFrameworkBootScriptSave != nullptr) {
    return gFrameworkBootScriptSave;
  }
  if (gBS == nullptr) {
    return nullptr;
  }
  VOID* Interface = nullptr;
  // A failed lookup is not remembered, so a framework protocol installed later is still found.
  if (EFI_ERROR(gBS->LocateProtocol(&kFrameworkBootScriptSaveProtocolGuid, nullptr, &Interface))) {
    gFrameworkBootScriptSave = nullptr;
    return nullptr;
  }
  gFrameworkBootScriptSave = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(Interface);
  return gFrameworkBootScriptSave;
}

EFI_STATUS BootScriptWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT16 OpCode, const BOOT_SCRIPT_OPERANDS* Operands) {
  // Without an interface there is nothing to record through. This test also keeps a null
  // SaveState from matching a missing (null) framework interface below.
  if (SaveState == nullptr || Operands == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsWriteOpCode(OpCode) && !IsReadWriteOpCode(OpCode)) {
    return EFI_UNSUPPORTED;
  }
  // Both forms take the operands as variable arguments; they are passed at the types the opcode's
  // operand list names: the width, a 64-bit address, then Count and the value pointer for the
  // write opcodes, or the Data and DataMask pointers for the read-write opcodes.
  const EFI_BOOT_SCRIPT_WIDTH Width = Operands->Width;
  const UINT64 Address = Operands->Address;
  VOID* Buffer = const_cast<VOID*>(Operands->Buffer);
  VOID* DataMask = const_cast<VOID*>(Operands->DataMask);
  const UINTN Count = Operands->Count;

  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Framework = GetFrameworkBootScriptSave();
  if (static_cast<VOID*>(SaveState) == static_cast<VOID*>(Framework)) {
    if (IsWriteOpCode(OpCode)) {
      return Framework->Write(Framework, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, OpCode, Width, Address, Count, Buffer);
    }
    return Framework->Write(Framework, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, OpCode, Width, Address, Buffer, DataMask);
  }
  if (IsWriteOpCode(OpCode)) {
    return SaveState->Write(SaveState, OpCode, Width, Address, Count, Buffer);
  }
  return SaveState->Write(SaveState, OpCode, Width, Address, Buffer, DataMask);
}

EFI_STATUS BootScriptMemWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address,
                              UINT64 Value) {
  return RecordWrite(SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Value);
}

EFI_STATUS BootScriptMemReadWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address,
                                  UINT64 Data, UINT64 DataMask) {
  return RecordReadWrite(SaveState, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}

EFI_STATUS BootScriptPciCfgWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width,
                                 UINT64 PciAddress, UINT64 Value) {
  return RecordWrite(SaveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, PciAddress, Value);
}

EFI_STATUS BootScriptPciCfgReadWrite(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, EFI_BOOT_SCRIPT_WIDTH Width,
                                     UINT64 PciAddress, UINT64 Data, UINT64 DataMask) {
  return RecordReadWrite(SaveState, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, Width, PciAddress, Data, DataMask);
}

// The recording status is ignored by design: a failed record leaves the hardware write in place.
VOID S3MmioWrite8(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT8 Value) {
  MmioWrite8(Address, Value);
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint8, Address, Value);
}

VOID S3MmioWrite16(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT16 Value) {
  MmioWrite16(Address, Value);
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint16, Address, Value);
}

VOID S3MmioWrite32(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT32 Value) {
  MmioWrite32(Address, Value);
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint32, Address, Value);
}

VOID S3MmioWrite64(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT64 Value) {
  MmioWrite64(Address, Value);
  (void)BootScriptMemWrite(SaveState, EfiBootScriptWidthUint64, Address, Value);
}

VOID S3MmioAndThenOr8(EFI_S3_SAVE_STATE_PROTOCOL* SaveState, UINT64 Address, UINT8 OrData, UINT8 ClearMask) {
  const UINT8 Keep = static_cast<UINT8>(~ClearMask);
  const UINT8 Current = MmioRead8(Address);
  MmioWrite8(Address, static_cast<UINT8>((Current & Keep) | OrData));
  // Resume replays (current AND DataMask) OR Data, the same change applied to the resume value.
  (void)BootScriptMemReadWrite(SaveState, EfiBootScriptWidthUint8, Address, OrData, Keep);
}
