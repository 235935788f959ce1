// The AML name-object patcher: finds the DSDT through the platform's ACPI table service and
// rewrites the integer constant of a Name object in place, so that values known only at boot
// (uncore bus numbers, VT-d unit bases) reach the operating system's ACPI code.
//
// The scanner is a byte-pattern search, not an AML parser: it looks for the four bytes of a name
// anywhere in a range and takes the first place where the opcode bytes of the wanted object kind
// stand just before it. The table never changes size; only the bytes of an existing constant are
// overwritten, and the table-level operations bring the checksum up to date after each rewrite.
//
// Every search carries the window of the table it runs in (acpi/aml_reader.h): no search, decode or
// rewrite reads or writes a byte outside the table's AML.
#ifndef ACPI_AML_PATCH_H_
#define ACPI_AML_PATCH_H_

#include "acpi/aml_reader.h"
#include "platform/acpi.h"
#include "platform/efi_types.h"

// Object kinds of FindAmlObject (the callers use kinds 3 and 6).
constexpr UINT32 kAmlKindScope = 1;
constexpr UINT32 kAmlKindName = 3;
constexpr UINT32 kAmlKindProcessor = 4;
constexpr UINT32 kAmlKindThermalZone = 5;
constexpr UINT32 kAmlKindDevice = 6;
constexpr UINT32 kAmlKindMethod = 7;
constexpr UINT32 kAmlKindPowerResource = 8;
constexpr UINT32 kAmlKindOperationRegion = 9;

// The version mask both callers pass: ACPI 1.0B, 2.0, 3.0 and 4.0.
constexpr UINT32 kDsdtVersionMask = 0x1E;

// The DSDT header is the standard 36-byte ACPI table header; the AML follows it.
constexpr UINTN kAcpiTableHeaderSize = 36;

// Where a search found an object.
struct AmlObjectInfo {
  UINT8* ObjectStart;  // the 0x5B prefix when the kind has one, else the opcode
  UINT8* NameStart;    // a '\' or '^' standing directly before the name segment, else the segment
  UINT8* DataStart;    // after the 4-byte segment and the kind's fixed fields; a Name's value
  UINT32 Kind;
  UINT64 PkgLength;    // 0 for Name and OperationRegion objects
};

// A 4-byte AML name segment.
struct AML_NAME_SEG {
  UINT8 Bytes[4];
};

// Cached DSDT addresses: the DSDT field of a 1.0B FADT and the X_DSDT field of a 2.0+ FADT.
// 0 at load time; once set never cleared.
extern UINT64 DsdtAddress32;
extern UINT64 DsdtAddress64;

// The physical address of the DSDT header into *Address, taken from the FADTs that the ACPI SDT
// protocol hands out and cached. EFI_NOT_AVAILABLE_YET without the SDT protocol; the status that
// ended the table scan when no FADT of an accepted version names a DSDT; EFI_INVALID_PARAMETER,
// before the platform is asked, for a null Address or a VersionMask without any of the bits 0x01
// to 0x10.
EFI_STATUS LocateDsdt(UINT64* Address, UINT32 VersionMask);

// Rewrites the first Name object called Name anywhere in the DSDT at Table. EFI_INVALID_PARAMETER
// when the signature is not "DSDT" or the table is shorter than its header.
EFI_STATUS SetDsdtNameValue(VOID* Table, const CHAR8* Name, UINT64 Value);

// Rewrites the first Name object called Name that follows the Device called DeviceName, within
// the device's package length (which, being counted from the PkgLength bytes before the device's
// name, reaches a few bytes past the device's end).
EFI_STATUS SetDeviceNameValue(VOID* Table, const CHAR8* DeviceName, const CHAR8* Name, UINT64 Value);

// The rewrite step over Count candidate positions from Start on. EFI_INVALID_PARAMETER, nothing
// changed, when the value's encoding cannot hold Value (ZeroOp/OneOp and a Value above 1) or is
// not an integer constant, or when the constant's bytes do not lie inside the table.
EFI_STATUS SetAmlNameValue(AML_CURSOR Start, UINT64 Count, const CHAR8* Name, UINT64 Value);

// The first object of Kind called Name among Count candidate positions from Start on.
// EFI_NOT_FOUND when there is none or the kind is not supported; Info is written only on success.
EFI_STATUS FindAmlObject(AML_CURSOR Start, UINT64 Count, const CHAR8* Name, UINT32 Kind, AmlObjectInfo* Info);

// Whether the bytes before the name segment at NameSeg are those of an object with Opcode (and
// Prefix, 0 for none). Fills Info's ObjectStart, NameStart and PkgLength on a match only.
BOOLEAN MatchAmlObjectKind(AML_CURSOR NameSeg, UINT8 Opcode, UINT8 Prefix, AmlObjectInfo* Info);

// The first of Count candidate positions from Start on whose four bytes are the name segment of
// Name, or null. A candidate whose four bytes would reach past the table does not match. A name of
// no or more than four characters matches nothing.
UINT8* FindNameSeg(AML_CURSOR Start, const CHAR8* Name, UINT64 Count);

// Name's characters over "____" from the left; at most four characters are taken.
AML_NAME_SEG PackNameSeg(const CHAR8* Name);

// The package length (ACPI PkgLength encoding, counted from the lead byte) whose lead byte is at
// P; 0 when the lead byte or the bytes it announces lie outside the table.
UINT64 DecodePkgLength(AML_CURSOR P);

// The AML of an ACPI table: a cursor at the byte after the header, with the window [header end,
// table end). A table whose Length is shorter than its header gets an empty window.
AML_CURSOR AmlTableBody(VOID* Table);

#endif  // ACPI_AML_PATCH_H_
