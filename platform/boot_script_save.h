// S3 boot-script recording protocols: the PI EFI_S3_SAVE_STATE_PROTOCOL and the older framework
// boot-script save protocol. In both, Write is the first member and takes the opcode's operands
// as variable arguments (PI specification, volume 5, "S3 Save State Protocol"; opcode values and
// EFI_BOOT_SCRIPT_WIDTH from the same chapter).
#ifndef PLATFORM_BOOT_SCRIPT_SAVE_H_
#define PLATFORM_BOOT_SCRIPT_SAVE_H_

#include "platform/efi_types.h"

constexpr EFI_GUID kS3SaveStateProtocolGuid = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
constexpr EFI_GUID kFrameworkBootScriptSaveProtocolGuid = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};

// Boot-script opcodes.
constexpr UINT16 EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr UINT16 EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr UINT16 EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;
constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE = 0x05;

// Table name of the S3 resume script in the framework form.
constexpr UINT16 EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0x00;

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
  EfiBootScriptWidthFifoUint8 = 4,
  EfiBootScriptWidthFifoUint16 = 5,
  EfiBootScriptWidthFifoUint32 = 6,
  EfiBootScriptWidthFifoUint64 = 7,
  EfiBootScriptWidthFillUint8 = 8,
  EfiBootScriptWidthFillUint16 = 9,
  EfiBootScriptWidthFillUint32 = 10,
  EfiBootScriptWidthFillUint64 = 11,
  EfiBootScriptWidthMaximum = 12,
};

struct EFI_S3_SAVE_STATE_PROTOCOL;
struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL;

// Operands after OpCode, for the opcodes this driver records:
//   MEM_WRITE / PCI_CONFIG_WRITE:           EFI_BOOT_SCRIPT_WIDTH, UINT64 Address, UINTN Count, VOID* Buffer
//   MEM_READ_WRITE / PCI_CONFIG_READ_WRITE: EFI_BOOT_SCRIPT_WIDTH, UINT64 Address, VOID* Data, VOID* DataMask
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_INSERT)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                     VOID** Position, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_LABEL)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                    BOOLEAN CreateIfNotFound, VOID** Position, const CHAR8* Label);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_COMPARE)(const EFI_S3_SAVE_STATE_PROTOCOL* This, VOID* Position1,
                                                      VOID* Position2, UINTN* RelativePosition);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_S3_SAVE_STATE_WRITE Write;
  EFI_S3_SAVE_STATE_INSERT Insert;
  EFI_S3_SAVE_STATE_LABEL Label;
  EFI_S3_SAVE_STATE_COMPARE Compare;
};

typedef EFI_STATUS(EFIAPI* EFI_BOOT_SCRIPT_WRITE)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName,
                                                  UINT16 OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_BOOT_SCRIPT_CLOSE_TABLE)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName,
                                                        EFI_PHYSICAL_ADDRESS* Address);

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  EFI_BOOT_SCRIPT_WRITE Write;
  EFI_BOOT_SCRIPT_CLOSE_TABLE CloseTable;
};

static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Write) == 0, "Write is the first member");
static_assert(offsetof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, Write) == 0, "Write is the first member");

#endif  // PLATFORM_BOOT_SCRIPT_SAVE_H_
