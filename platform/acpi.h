// ACPI table header, the PI EFI_ACPI_SDT_PROTOCOL and the framework EFI_ACPI_SUPPORT_PROTOCOL
// (ACPI specification "System Description Table Header"; PI specification, volume 5, "ACPI System
// Description Table Protocol"). The driver calls only GetAcpiTable of either protocol.
#ifndef PLATFORM_ACPI_H_
#define PLATFORM_ACPI_H_

#include "platform/efi_types.h"

// Describes the memory layout of two interfaces that firmware hands out by GUID, so member order,
// pointer width and packing form the contract and no code runs here. Both return an installed
// table by Index together with its version bits and a key. They are not interchangeable: the SDT
// form takes no interface argument and yields a typed header, while the support form takes This
// first and yields an untyped pointer.
constexpr EFI_GUID kAcpiSdtProtocolGuid = {
    0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};
constexpr EFI_GUID kAcpiSupportProtocolGuid = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};

// A bit mask, since one table can belong to several versions: 2.0 and 3.0 together are 0x4 | 0x8 =
// 0xC. Test it with AND, not equality.
typedef UINT32 EFI_ACPI_TABLE_VERSION;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1u << 4;

#pragma pack(push, 1)
// Packing keeps the size at 36; the UINT64 member would otherwise round it up to 40 and shift
// whatever is read directly after the header.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  // Counts the whole table including this header, so the body is Length - 36 bytes.
  UINT32 Length;
  UINT8 Revision;
  // Makes all Length bytes sum to 0 modulo 256; raising one table byte by 1 means lowering this by
  // 1.
  UINT8 Checksum;
  CHAR8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36, "ACPI table header is 36 bytes");

typedef EFI_ACPI_DESCRIPTION_HEADER EFI_ACPI_SDT_HEADER;

typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_ACPI_TABLE2)(UINTN Index, EFI_ACPI_SDT_HEADER** Table,
                                                     EFI_ACPI_TABLE_VERSION* Version, UINTN* TableKey);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_NOTIFICATION_FN)(EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version,
                                                     UINTN TableKey);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_REGISTER_NOTIFY)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
typedef VOID* EFI_ACPI_HANDLE;
typedef EFI_STATUS(EFIAPI* EFI_ACPI_OPEN)(VOID* Buffer, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_OPEN_SDT)(UINTN TableKey, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_CLOSE)(EFI_ACPI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_CHILD)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, UINT32* DataType,
                                                const VOID** Data, UINTN* DataSize);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_SET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID* Data,
                                                UINTN DataSize);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_FIND_PATH)(EFI_ACPI_HANDLE HandleIn, VOID* AcpiPath,
                                               EFI_ACPI_HANDLE* HandleOut);

// The 4-byte AcpiVersion is followed by 4 bytes of padding, which puts GetAcpiTable at 8; nine
// pointers then end at 8 + 9 * 8 = 80. Unused members stay to hold that layout.
struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_ACPI_GET_ACPI_TABLE2 GetAcpiTable;
  EFI_ACPI_REGISTER_NOTIFY RegisterNotify;
  EFI_ACPI_OPEN Open;
  EFI_ACPI_OPEN_SDT OpenSdt;
  EFI_ACPI_CLOSE Close;
  EFI_ACPI_GET_CHILD GetChild;
  EFI_ACPI_GET_OPTION GetOption;
  EFI_ACPI_SET_OPTION SetOption;
  EFI_ACPI_FIND_PATH FindPath;
};

// Declared ahead because the function types below name it as This before its members are known.
struct EFI_ACPI_SUPPORT_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_ACPI_TABLE)(EFI_ACPI_SUPPORT_PROTOCOL* This, INTN Index, VOID** Table,
                                                    EFI_ACPI_TABLE_VERSION* Version, UINTN* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_SET_ACPI_TABLE)(EFI_ACPI_SUPPORT_PROTOCOL* This, VOID* Table, BOOLEAN Checksum,
                                                    EFI_ACPI_TABLE_VERSION Version, UINTN* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_PUBLISH_TABLES)(EFI_ACPI_SUPPORT_PROTOCOL* This,
                                                    EFI_ACPI_TABLE_VERSION Version);

// No version field comes first, so GetAcpiTable sits at offset 0, not 8.
struct EFI_ACPI_SUPPORT_PROTOCOL {
  EFI_ACPI_GET_ACPI_TABLE GetAcpiTable;
  EFI_ACPI_SET_ACPI_TABLE SetAcpiTable;
  EFI_ACPI_PUBLISH_TABLES PublishTables;
};

// These hold only with 8-byte pointers; a 32-bit build would give 4 and 40 and stop here.
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8, "ACPI SDT protocol layout");
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80, "ACPI SDT protocol layout");

#endif  // PLATFORM_ACPI_H_
