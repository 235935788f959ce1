// The AML name-object patcher: DSDT lookup through the FADTs, the name-segment search, the
// object-kind match, and the in-place rewrite of a Name object's integer constant.
#include "acpi/aml_patch.h"

#include "core/firmware_services.h"

UINT64 DsdtAddress32 = 0;
UINT64 DsdtAddress64 = 0;

namespace {

// ACPI table header fields (little-endian).
constexpr UINTN kTableLengthOffset = 4;
constexpr UINTN kTableChecksumOffset = 9;
constexpr UINT8 kDsdtSignature[4] = {'D', 'S', 'D', 'T'};
constexpr UINT8 kFadtSignature[4] = {'F', 'A', 'C', 'P'};

// FADT fields: the 32-bit DSDT address and the 64-bit X_DSDT address.
constexpr UINTN kFadtDsdtOffset = 40;
constexpr UINTN kFadtXDsdtOffset = 140;

// EFI_ACPI_TABLE_VERSION bits of the ACPI SDT protocol.
constexpr UINT32 kVersionNone = 0x01;
constexpr UINT32 kVersion10B = 0x02;
constexpr UINT32 kVersions20To40 = 0x1C;

// AML encodings (ACPI "AML Specification"): name prefixes, Name object opcode and the integer
// constant prefixes a Name's value may start with.
constexpr UINT8 kRootChar = 0x5C;    // '\'
constexpr UINT8 kParentChar = 0x5E;  // '^'
constexpr UINT8 kExtOpPrefix = 0x5B;
constexpr UINT8 kNameOp = 0x08;
constexpr UINT8 kOpRegionOp = 0x80;
constexpr UINT8 kZeroOp = 0x00;
constexpr UINT8 kOneOp = 0x01;
constexpr UINT8 kBytePrefix = 0x0A;
constexpr UINT8 kWordPrefix = 0x0B;
constexpr UINT8 kDWordPrefix = 0x0C;
constexpr UINT8 kQWordPrefix = 0x0E;

constexpr UINTN kNameSegSize = 4;

// Per kind: the opcode, the prefix that stands before it (0: none) and the fixed fields between
// the name segment and the object's data or term list.
struct AML_KIND {
  UINT32 Kind;
  UINT8 Opcode;
  UINT8 Prefix;
  UINT8 Skip;
};

constexpr AML_KIND kAmlKinds[] = {
    {kAmlKindScope, 0x10, 0, 0},
    {kAmlKindName, kNameOp, 0, 0},
    {kAmlKindProcessor, 0x83, kExtOpPrefix, 6},      // ProcID, PblkAddr, PblkLen
    {kAmlKindThermalZone, 0x85, kExtOpPrefix, 0},
    {kAmlKindDevice, 0x82, kExtOpPrefix, 0},
    {kAmlKindMethod, 0x14, 0, 1},                    // MethodFlags
    {kAmlKindPowerResource, 0x84, kExtOpPrefix, 3},  // SystemLevel, ResourceOrder
    {kAmlKindOperationRegion, kOpRegionOp, kExtOpPrefix, 0},
};

const AML_KIND* LookUpKind(UINT32 Kind) {
  for (const AML_KIND& Entry : kAmlKinds) {
    if (Entry.Kind == Kind) {
      return &Entry;
    }
  }
  return nullptr;
}

// Number of characters of Name, counting no further than five (enough to tell an overlong name).
UINTN BoundedNameLength(const CHAR8* Name) {
  UINTN Length = 0;
  while (Length <= kNameSegSize && Name[Length] != '\0') {
    ++Length;
  }
  return Length;
}

BOOLEAN IsSearchableName(const CHAR8* Name) {
  if (Name == nullptr) {
    return FALSE;
  }
  const UINTN Length = BoundedNameLength(Name);
  return Length >= 1 && Length <= kNameSegSize ? TRUE : FALSE;
}

UINT8* AddressPlus(const UINT8* Address, UINTN Offset) {
  return reinterpret_cast<UINT8*>(reinterpret_cast<UINTN>(Address) + Offset);
}

UINT32 ReadHeader32(const UINT8* Table, UINTN Offset) {
  return static_cast<UINT32>(Table[Offset]) | static_cast<UINT32>(Table[Offset + 1]) << 8 |
         static_cast<UINT32>(Table[Offset + 2]) << 16 | static_cast<UINT32>(Table[Offset + 3]) << 24;
}

BOOLEAN HasSignature(const UINT8* Table, const UINT8 (&Signature)[4]) {
  return CompareBytes(Table, Signature, 4) == 0 ? TRUE : FALSE;
}

// A DSDT whose Length covers at least its header.
BOOLEAN IsDsdt(VOID* Table) {
  if (Table == nullptr) {
    return FALSE;
  }
  const UINT8* Bytes = static_cast<const UINT8*>(Table);
  return HasSignature(Bytes, kDsdtSignature) && ReadHeader32(Bytes, kTableLengthOffset) >= kAcpiTableHeaderSize
             ? TRUE
             : FALSE;
}

// Candidate positions of a whole-table search: Length - 37, so that with the end-of-table rule the
// last name segment that can match ends at the table's last byte.
UINT64 TableCandidateCount(VOID* Table) {
  const UINT32 Length = ReadHeader32(static_cast<const UINT8*>(Table), kTableLengthOffset);
  return Length > kAcpiTableHeaderSize + 1 ? Length - (kAcpiTableHeaderSize + 1) : 0;
}

// Makes the Length bytes of the table sum to zero again (ACPI table header checksum).
VOID UpdateTableChecksum(VOID* Table) {
  UINT8* Bytes = static_cast<UINT8*>(Table);
  const UINT32 Length = ReadHeader32(Bytes, kTableLengthOffset);
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < Length; ++Index) {
    if (Index != kTableChecksumOffset) {
      Sum = static_cast<UINT8>(Sum + Bytes[Index]);
    }
  }
  Bytes[kTableChecksumOffset] = static_cast<UINT8>(0x100 - Sum);
}

// Takes the DSDT pointers of one table handed out by the SDT protocol, if it is a FADT. A field is
// read only when the table's Length reaches it: an ACPI 1.0 FADT of 116 bytes has no X_DSDT.
VOID CacheFadtDsdtAddresses(const EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version) {
  UINT8* Bytes = reinterpret_cast<UINT8*>(const_cast<EFI_ACPI_SDT_HEADER*>(Table));
  if (!HasSignature(Bytes, kFadtSignature)) {
    return;
  }
  const AML_WINDOW Fadt = {Bytes, AddressPlus(Bytes, Table->Length)};
  UINT64 Field = 0;
  if (Version == kVersion10B && AmlReadLe(Fadt, AddressPlus(Bytes, kFadtDsdtOffset), 4, &Field)) {
    DsdtAddress32 = Field;
  }
  if ((Version & kVersions20To40) != 0 && AmlReadLe(Fadt, AddressPlus(Bytes, kFadtXDsdtOffset), 8, &Field)) {
    DsdtAddress64 = Field;
  }
}

}  // namespace

EFI_STATUS LocateDsdt(UINT64* Address, UINT32 VersionMask) {
  if (Address == nullptr || (VersionMask & (kVersionNone | kVersion10B | kVersions20To40)) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (DsdtAddress32 == 0 || DsdtAddress64 == 0) {
    if (gBS == nullptr) {
      return EFI_NOT_AVAILABLE_YET;
    }
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&kAcpiSdtProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
      return EFI_NOT_AVAILABLE_YET;
    }
    EFI_ACPI_SDT_PROTOCOL* Sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(Interface);
    for (UINTN Index = 0;; ++Index) {
      EFI_ACPI_SDT_HEADER* Table = nullptr;
      EFI_ACPI_TABLE_VERSION Version = 0;
      UINTN TableKey = 0;
      Status = Sdt->GetAcpiTable(Index, &Table, &Version, &TableKey);
      if (EFI_ERROR(Status)) {
        break;
      }
      if (Table == nullptr) {
        continue;
      }
      CacheFadtDsdtAddresses(Table, Version);
      // Every table handed out is the caller's copy.
      (void)gBS->FreePool(Table);
      if (DsdtAddress32 != 0 && DsdtAddress64 != 0) {
        break;
      }
    }
  }
  if (DsdtAddress64 != 0 && (VersionMask & (kVersionNone | kVersions20To40)) != 0) {
    *Address = DsdtAddress64;
    return EFI_SUCCESS;
  }
  if (DsdtAddress32 != 0 && (VersionMask & (kVersionNone | kVersion10B)) != 0) {
    *Address = DsdtAddress32;
    return EFI_SUCCESS;
  }
  // A scan that stopped because both cells were filled ended on a success; that success belongs
  // to GetAcpiTable, not to this lookup.
  return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
}

AML_NAME_SEG PackNameSeg(const CHAR8* Name) {
  AML_NAME_SEG Seg = {{'_', '_', '_', '_'}};
  if (Name == nullptr) {
    return Seg;
  }
  const UINTN Length = BoundedNameLength(Name);
  for (UINTN Index = 0; Index < Length && Index < kNameSegSize; ++Index) {
    Seg.Bytes[Index] = static_cast<UINT8>(Name[Index]);
  }
  return Seg;
}

// The name search works on eight candidate positions at a time (word-at-a-time, portable C++:
// no vector unit and no library). For the word of positions i..i+7, the words loaded at i, i+1,
// i+2 and i+3 are XORed with the name's first, second, third and fourth character repeated in every
// byte, and ORed: byte lane j of the result is zero exactly when the four bytes at i + j are the
// name. A cheap filter over the first two characters screens eight words (64 positions) at once;
// only a block the filter lets through is tested lane by lane, lowest position first, so the first
// match is the one returned, as a byte-by-byte comparison would return it. Every load stays inside
// the bytes the candidates themselves cover.
namespace {

constexpr UINT64 kEveryByte = 0x0101010101010101ULL;
constexpr UINT64 kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
constexpr UINT64 kHighBits = 0x8080808080808080ULL;
constexpr UINT64 kBlockWords = 8;
constexpr UINT64 kWordBytes = 8;

// The eight bytes from P on as a little-endian number, whatever the alignment; compilers turn the
// shifts into one load.
inline UINT64 LoadWord(const UINT8* P) {
  return static_cast<UINT64>(P[0]) | (static_cast<UINT64>(P[1]) << 8) | (static_cast<UINT64>(P[2]) << 16) |
         (static_cast<UINT64>(P[3]) << 24) | (static_cast<UINT64>(P[4]) << 32) | (static_cast<UINT64>(P[5]) << 40) |
         (static_cast<UINT64>(P[6]) << 48) | (static_cast<UINT64>(P[7]) << 56);
}

// Non-zero when some byte of V is zero (the borrow trick; exact for "some byte", not per lane).
inline UINT64 HasZeroByte(UINT64 V) { return (V - kEveryByte) & ~V & kHighBits; }

// 0x80 in exactly the byte lanes of V that are zero.
inline UINT64 ZeroByteLanes(UINT64 V) { return ~(((V & kLowSeven) + kLowSeven) | V | kLowSeven); }

// Lane j zero when the four bytes at P + j equal the name (the name's characters repeated in
// Seg0..Seg3). Reads P[0] to P[10].
inline UINT64 NameDifference(const UINT8* P, UINT64 Seg0, UINT64 Seg1, UINT64 Seg2, UINT64 Seg3) {
  return (LoadWord(P) ^ Seg0) | (LoadWord(P + 1) ^ Seg1) | (LoadWord(P + 2) ^ Seg2) | (LoadWord(P + 3) ^ Seg3);
}

// The lowest position of the word at P whose four bytes are the name, or null.
inline UINT8* FirstMatchInWord(UINT8* P, UINT64 Seg0, UINT64 Seg1, UINT64 Seg2, UINT64 Seg3) {
  const UINT64 Lanes = ZeroByteLanes(NameDifference(P, Seg0, Seg1, Seg2, Seg3));
  for (UINTN Lane = 0; Lane < kWordBytes; ++Lane) {
    if ((Lanes >> (8 * Lane + 7)) & 1) {
      return P + Lane;
    }
  }
  return nullptr;
}

}  // namespace

UINT8* FindNameSeg(AML_CURSOR Start, const CHAR8* Name, UINT64 Count) {
  if (!IsSearchableName(Name) || Count == 0) {
    return nullptr;
  }
  const AML_NAME_SEG Seg = PackNameSeg(Name);
  // Candidates whose four bytes would reach past the table never match, so the scan ends at the
  // last position that still holds a whole segment.
  const UINTN Left = AmlBytesLeft(Start.Window, Start.Address);
  if (Left < kNameSegSize) {
    return nullptr;
  }
  const UINT64 Fitting = Left - kNameSegSize + 1;
  const UINT64 Candidates = Count < Fitting ? Count : Fitting;
  const UINT64 Seg0 = kEveryByte * Seg.Bytes[0];
  const UINT64 Seg1 = kEveryByte * Seg.Bytes[1];
  const UINT64 Seg2 = kEveryByte * Seg.Bytes[2];
  const UINT64 Seg3 = kEveryByte * Seg.Bytes[3];
  UINT8* const Base = Start.Address;
  UINT64 Index = 0;
  // Whole blocks: the positions Index .. Index + 63 are all candidates, and the bytes they cover
  // (up to Index + 66) all lie inside the table, since Candidates leaves three bytes after the last.
  constexpr UINT64 kBlockBytes = kBlockWords * kWordBytes;
  for (; Candidates - Index >= kBlockBytes; Index += kBlockBytes) {
    const UINT8* P = Base + Index;
    UINT64 Screen = 0;
    for (UINT64 Word = 0; Word < kBlockWords; ++Word) {
      const UINT8* W = P + Word * kWordBytes;
      Screen |= HasZeroByte((LoadWord(W) ^ Seg0) | (LoadWord(W + 1) ^ Seg1));
    }
    if (Screen == 0) {
      continue;
    }
    for (UINT64 Word = 0; Word < kBlockWords; ++Word) {
      UINT8* Match = FirstMatchInWord(Base + Index + Word * kWordBytes, Seg0, Seg1, Seg2, Seg3);
      if (Match != nullptr) {
        return Match;
      }
    }
  }
  // Whole words, then the last few positions one at a time.
  for (; Candidates - Index >= kWordBytes; Index += kWordBytes) {
    UINT8* Match = FirstMatchInWord(Base + Index, Seg0, Seg1, Seg2, Seg3);
    if (Match != nullptr) {
      return Match;
    }
  }
  for (; Index < Candidates; ++Index) {
    UINT8* Candidate = Base + Index;
    if (CompareBytes(Candidate, Seg.Bytes, kNameSegSize) == 0) {
      return Candidate;
    }
  }
  return nullptr;
}

UINT64 DecodePkgLength(AML_CURSOR P) {
  UINT8 Lead;
  if (!AmlByteAt(P.Window, P.Address, 0, &Lead)) {
    return 0;
  }
  const UINTN Following = Lead >> 6;
  if (Following == 0) {
    return Lead & 0x3F;
  }
  UINT64 High;
  if (!AmlReadLe(P.Window, AddressPlus(P.Address, 1), Following, &High)) {
    return 0;
  }
  return (Lead & 0x0F) | (High << 4);
}

BOOLEAN MatchAmlObjectKind(AML_CURSOR NameSeg, UINT8 Opcode, UINT8 Prefix, AmlObjectInfo* Info) {
  const AML_WINDOW& Window = NameSeg.Window;
  UINT8* M = NameSeg.Address;
  if (Info == nullptr || !AmlHolds(Window, M, 0, kNameSegSize)) {
    return FALSE;
  }
  // One root or parent character may stand before the segment; P is its offset from M.
  INTN P = 0;
  UINT8 Byte;
  if (AmlByteAt(Window, M, -1, &Byte) && (Byte == kRootChar || Byte == kParentChar)) {
    P = -1;
  }

  if (Opcode == kNameOp && Prefix == 0) {
    if (!AmlByteAt(Window, M, P - 1, &Byte) || Byte != kNameOp) {
      return FALSE;
    }
    Info->ObjectStart = M + (P - 1);
    Info->NameStart = M + P;
    Info->PkgLength = 0;
    return TRUE;
  }

  if (Opcode == kOpRegionOp && Prefix != 0) {
    UINT8 Before;
    if (!AmlByteAt(Window, M, P - 2, &Before) || Before != Prefix || !AmlByteAt(Window, M, P - 1, &Byte) ||
        Byte != kOpRegionOp) {
      return FALSE;
    }
    Info->ObjectStart = M + (P - 2);
    Info->NameStart = M + P;
    Info->PkgLength = 0;
    return TRUE;
  }

  // The opcode is followed by a PkgLength of one to four bytes; the nearest opcode wins, and the
  // byte count the lead byte announces is not compared with the distance.
  for (INTN D = 2; D <= 5; ++D) {
    const INTN X = P - D;
    if (Prefix != 0) {
      UINT8 Before;
      if (!AmlByteAt(Window, M, X - 1, &Before) || Before != Prefix) {
        continue;
      }
    }
    if (!AmlByteAt(Window, M, X, &Byte) || Byte != Opcode) {
      continue;
    }
    Info->ObjectStart = M + (Prefix != 0 ? X - 1 : X);
    Info->NameStart = M + P;
    Info->PkgLength = DecodePkgLength({M + (X + 1), Window});
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS FindAmlObject(AML_CURSOR Start, UINT64 Count, const CHAR8* Name, UINT32 Kind, AmlObjectInfo* Info) {
  const AML_KIND* Entry = LookUpKind(Kind);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  AML_CURSOR Cursor = Start;
  while (Count != 0) {
    UINT8* Match = FindNameSeg(Cursor, Name, Count);
    if (Match == nullptr) {
      return EFI_NOT_FOUND;
    }
    AmlObjectInfo Found = {};
    if (MatchAmlObjectKind({Match, Cursor.Window}, Entry->Opcode, Entry->Prefix, &Found)) {
      Found.Kind = Kind;
      // Counted from the segment itself, not from a root or parent character.
      Found.DataStart = AddressPlus(Match, kNameSegSize + Entry->Skip);
      *Info = Found;
      return EFI_SUCCESS;
    }
    // Resume after the rejected segment, with the end of the searched range unchanged; a
    // candidate that was the range's last leaves nothing to search.
    const UINT64 Consumed = static_cast<UINT64>(Match - Cursor.Address) + kNameSegSize;
    if (Consumed >= Count) {
      return EFI_NOT_FOUND;
    }
    Count -= Consumed;
    Cursor.Address = Match + kNameSegSize;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SetAmlNameValue(AML_CURSOR Start, UINT64 Count, const CHAR8* Name, UINT64 Value) {
  AmlObjectInfo Info;
  EFI_STATUS Status = FindAmlObject(Start, Count, Name, kAmlKindName, &Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const AML_WINDOW& Window = Start.Window;
  UINT8 Encoding;
  if (!AmlByteAt(Window, Info.DataStart, 0, &Encoding)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Width;
  switch (Encoding) {
    case kZeroOp:
    case kOneOp:
      // ZeroOp and OneOp can only turn into each other.
      if (Value > 1) {
        return EFI_INVALID_PARAMETER;
      }
      Info.DataStart[0] = static_cast<UINT8>(Value);
      return EFI_SUCCESS;
    case kBytePrefix:
      Width = 1;
      break;
    case kWordPrefix:
      Width = 2;
      break;
    case kDWordPrefix:
      Width = 4;
      break;
    case kQWordPrefix:
      Width = 8;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // The constant keeps its width: higher bits of Value are dropped. A constant cut off by the end
  // of the table is not rewritten.
  if (!AmlWriteLe(Window, Info.DataStart + 1, Width, Value)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

AML_CURSOR AmlTableBody(VOID* Table) {
  UINT8* Bytes = static_cast<UINT8*>(Table);
  const UINT32 Length = ReadHeader32(Bytes, kTableLengthOffset);
  if (Length < kAcpiTableHeaderSize) {
    return {Bytes, {Bytes, Bytes}};
  }
  UINT8* Body = AddressPlus(Bytes, kAcpiTableHeaderSize);
  return {Body, {Body, AddressPlus(Bytes, Length)}};
}

EFI_STATUS SetDsdtNameValue(VOID* Table, const CHAR8* Name, UINT64 Value) {
  if (!IsDsdt(Table)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = SetAmlNameValue(AmlTableBody(Table), TableCandidateCount(Table), Name, Value);
  if (!EFI_ERROR(Status)) {
    UpdateTableChecksum(Table);
  }
  return Status;
}

EFI_STATUS SetDeviceNameValue(VOID* Table, const CHAR8* DeviceName, const CHAR8* Name, UINT64 Value) {
  if (!IsDsdt(Table)) {
    return EFI_INVALID_PARAMETER;
  }
  const AML_CURSOR Body = AmlTableBody(Table);
  AmlObjectInfo Device;
  EFI_STATUS Status = FindAmlObject(Body, TableCandidateCount(Table), DeviceName, kAmlKindDevice, &Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The name search starts right after the device's name segment and tries as many positions as
  // the package length; it never leaves the table.
  Status = SetAmlNameValue({Device.DataStart, Body.Window}, Device.PkgLength, Name, Value);
  if (!EFI_ERROR(Status)) {
    UpdateTableChecksum(Table);
  }
  return Status;
}
