// Per-socket uncore register programming: two banks of eight 32-bit registers on the socket's
// uncore bus get fixed bits (more on the target processor), and UncoreMaskOption clears selected
// bits again. The banks are held as tables in the order they are written; every write is followed
// by a 32-bit MEM_WRITE entry of the value written.
#include "iio/iio_global.h"

#include "core/boot_script.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "platform/hardware.h"

namespace {

// "-" in a bank: no OR, no AND.
constexpr UINT32 kNoOr = 0x00000000;
constexpr UINT32 kNoAnd = 0xFFFFFFFF;

// First bank: uncore D11:F3 0xB0..0xCC. The ORs come first; the AND of the matching column
// (target processor and option set, or other processor and option set) is applied after them.
constexpr UINT8 kFirstBankDevice = 11;
constexpr UINT8 kFirstBankFunction = 3;
struct FIRST_BANK_REGISTER {
  UINT16 Offset;
  UINT32 OrAlways;
  UINT32 OrTarget;
  UINT32 AndTargetMasked;
  UINT32 AndOtherMasked;
};
constexpr FIRST_BANK_REGISTER kFirstBank[] = {
    // Offset  OR always    OR when P    AND P and S  AND not P and S
    {0xB0, 0x000000C0, 0x80120000, 0xBEFEFC30, kNoAnd},
    {0xB4, 0x000200C0, 0x80100020, 0x9FFE7F31, kNoAnd},
    {0xB8, 0x00024BC0, 0x90100000, 0xBEFEFC33, 0xFFFFFCFE},
    {0xBC, 0x000240C0, 0x90100300, 0xBEFEFC33, kNoAnd},
    {0xC0, 0x000244C0, 0x10000300, 0xBEFEFC3F, kNoAnd},
    {0xC4, 0x00020740, kNoOr, 0xBEFEFCBF, kNoAnd},
    {0xC8, 0x00020760, 0x00088000, 0xFEFFFCBF, 0xFFFFFCFE},
    {0xCC, 0x00028540, kNoOr, 0xBEFEFCBF, kNoAnd},
};

// Second bank: uncore D10:F3 0x40..0x5C. UncoreMaskOption does not reach it.
constexpr UINT8 kSecondBankDevice = 10;
constexpr UINT8 kSecondBankFunction = 3;
struct SECOND_BANK_REGISTER {
  UINT16 Offset;
  UINT32 OrAlways;
  UINT32 OrTarget;
};
constexpr SECOND_BANK_REGISTER kSecondBank[] = {
    // Offset  OR always    OR when P
    {0x40, 0x000000C0, 0x80120000},
    {0x44, 0x000200C0, 0x80100020},
    {0x48, 0x00024BC0, 0x90100000},
    {0x4C, 0x000240C0, 0x90100300},
    {0x50, 0x000244C0, 0x10000300},
    {0x54, 0x00020740, kNoOr},
    {0x58, 0x00020760, 0x40098000},
    {0x5C, 0x00028540, kNoOr},
};

// Clears made only on the target processor with UncoreMaskOption set, in this order.
enum MASKED_CLEAR_BUS { kIioBusOfSocket, kUncoreBusOfSocket };
struct MASKED_CLEAR {
  MASKED_CLEAR_BUS Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Offset;
  UINT32 AndMask;
};
constexpr MASKED_CLEAR kTargetMaskedClears[] = {
    {kIioBusOfSocket, 6, 7, 0x504, 0xFFFFFF00},     // bits 7:0
    {kUncoreBusOfSocket, 8, 0, 0xF4, 0xFFFFFFF8},   // bits 2:0
    {kUncoreBusOfSocket, 9, 0, 0xF4, 0xFFFFFFF8},   // bits 2:0
    {kUncoreBusOfSocket, 24, 0, 0xF4, 0xFFFFFFF8},  // bits 2:0
    {kUncoreBusOfSocket, 8, 4, 0x1DC, 0xFFFFFF7F},  // bit 7
    {kUncoreBusOfSocket, 9, 4, 0x1DC, 0xFFFFFF7F},  // bit 7
    {kUncoreBusOfSocket, 24, 4, 0x1DC, 0xFFFFFF7F}, // bit 7
};

// Setup byte 234, UncoreMaskOption: any non-zero value sets it. Without Setup (or a Setup too
// short to hold the byte) the option counts as off.
constexpr UINTN kSetupUncoreMaskOption = 234;

VOID WriteMasked(UINT64 Address, UINT32 OrMask, UINT32 AndMask) {
  S3MmioWrite32(gS3SaveState, Address, (MmioRead32(Address) | OrMask) & AndMask);
}

}  // namespace

VOID ProgramUncoreSocketRegisters(UINT8 Socket, BOOLEAN TargetProcessor) {
  if (Socket >= kMaxSockets) {
    return;
  }
  const BOOLEAN Masked = SetupByte(kSetupUncoreMaskOption, 0) != 0;
  const UINT8 Uncore = UncoreBus[Socket];

  for (const FIRST_BANK_REGISTER& Register : kFirstBank) {
    UINT32 OrMask = Register.OrAlways | (TargetProcessor ? Register.OrTarget : kNoOr);
    UINT32 AndMask = kNoAnd;
    if (Masked) {
      AndMask = TargetProcessor ? Register.AndTargetMasked : Register.AndOtherMasked;
    }
    WriteMasked(PcieMmcfgAddress(Uncore, kFirstBankDevice, kFirstBankFunction, Register.Offset), OrMask, AndMask);
  }

  for (const SECOND_BANK_REGISTER& Register : kSecondBank) {
    UINT32 OrMask = Register.OrAlways | (TargetProcessor ? Register.OrTarget : kNoOr);
    WriteMasked(PcieMmcfgAddress(Uncore, kSecondBankDevice, kSecondBankFunction, Register.Offset), OrMask, kNoAnd);
  }

  if (!TargetProcessor || !Masked) {
    return;
  }
  for (const MASKED_CLEAR& Clear : kTargetMaskedClears) {
    const UINT8 Bus = Clear.Bus == kIioBusOfSocket ? IioBus[Socket] : Uncore;
    WriteMasked(PcieMmcfgAddress(Bus, Clear.Device, Clear.Function, Clear.Offset), kNoOr, Clear.AndMask);
  }
}
