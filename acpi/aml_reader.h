// A bounds-checked view of one ACPI table's AML bytes. Every byte the AML scanner looks at, every
// package length it decodes and every constant it rewrites goes through these helpers, so nothing
// outside the window is ever read or written: an access that would leave it fails and touches
// nothing. Addresses are compared as numbers, so no out-of-range pointer is ever formed.
#ifndef ACPI_AML_READER_H_
#define ACPI_AML_READER_H_

#include "platform/efi_types.h"

// The bytes [Begin, End) that may be touched: the AML of one table, from the byte after its
// header to its last byte.
struct AML_WINDOW {
  UINT8* Begin;
  UINT8* End;
};

// A byte address in the AML together with the window of the table it belongs to.
struct AML_CURSOR {
  UINT8* Address;
  AML_WINDOW Window;
};

// True when the Size bytes from Address + Offset on all lie inside the window (Offset may be
// negative, to look back at the opcode bytes before a name).
inline BOOLEAN AmlHolds(const AML_WINDOW& Window, const UINT8* Address, INTN Offset, UINTN Size) {
  const UINTN Begin = reinterpret_cast<UINTN>(Window.Begin);
  const UINTN End = reinterpret_cast<UINTN>(Window.End);
  const UINTN Base = reinterpret_cast<UINTN>(Address);
  if (Begin > End || Base < Begin || Base > End) {
    return FALSE;
  }
  UINTN At;
  if (Offset < 0) {
    const UINTN Back = static_cast<UINTN>(-(Offset + 1)) + 1;
    if (Back > Base - Begin) {
      return FALSE;
    }
    At = Base - Back;
  } else {
    if (static_cast<UINTN>(Offset) > End - Base) {
      return FALSE;
    }
    At = Base + static_cast<UINTN>(Offset);
  }
  return Size <= End - At ? TRUE : FALSE;
}

// The byte at Address + Offset into *Byte; FALSE (nothing stored) when it lies outside the window.
inline BOOLEAN AmlByteAt(const AML_WINDOW& Window, const UINT8* Address, INTN Offset, UINT8* Byte) {
  if (!AmlHolds(Window, Address, Offset, 1)) {
    return FALSE;
  }
  *Byte = Address[Offset];
  return TRUE;
}

// Size (at most 8) bytes from Address on as a little-endian number; FALSE when they do not all lie
// inside the window.
inline BOOLEAN AmlReadLe(const AML_WINDOW& Window, const UINT8* Address, UINTN Size, UINT64* Value) {
  if (Size > 8 || !AmlHolds(Window, Address, 0, Size)) {
    return FALSE;
  }
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Size; ++Index) {
    Result |= static_cast<UINT64>(Address[Index]) << (8 * Index);
  }
  *Value = Result;
  return TRUE;
}

// Stores the low Size (at most 8) bytes of Value little-endian from Address on; FALSE, with
// nothing written, when they do not all lie inside the window.
inline BOOLEAN AmlWriteLe(const AML_WINDOW& Window, UINT8* Address, UINTN Size, UINT64 Value) {
  if (Size > 8 || !AmlHolds(Window, Address, 0, Size)) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Size; ++Index) {
    Address[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
  return TRUE;
}

// Number of bytes from Address to the end of the window (0 when Address lies outside it).
inline UINTN AmlBytesLeft(const AML_WINDOW& Window, const UINT8* Address) {
  if (!AmlHolds(Window, Address, 0, 0)) {
    return 0;
  }
  return reinterpret_cast<UINTN>(Window.End) - reinterpret_cast<UINTN>(Address);
}

#endif  // ACPI_AML_READER_H_
