// The OVMF runner: a UEFI application, started by OVMF's boot manager as \EFI\BOOT\BOOTX64.EFI,
// that makes real firmware look like the board the simulator boots and then loads the driver as
// the DXE core would, and checks it as other modules would:
//
//   1. the firmware's HOB list, copied with the board's GUID HOBs added before its end, replaces
//      the HOB-list configuration table; the board's variables ("Setup" ...) are stored; the
//      interfaces the board's other modules would publish and OVMF has not (the CPU module's
//      enumeration, the VT-d module's DMAR data, the framework ACPI support protocol over the
//      firmware's own ACPI tables) are installed;
//   2. \IioInitDriver.efi of the same volume is loaded and started with LoadImage/StartImage;
//   3. the consumer checks of harness/commands/consumer_checks.h run against the firmware's tables;
//      then a PCI I/O instance for the I/O APIC function 00:05.4 is installed, as the PCI bus driver
//      would;
//   4. the machine powers off.
//
// From before the driver starts, the recorder (recorder.h) writes every call the driver makes into
// the firmware as an "EV {...}" line, in the event form of the simulator's trace; its call stacks
// are offsets in the image, which the host tool ovmf_compare names through the image's link map.
//
// Every line goes straight to the first serial port, "PASS ..." or "FAIL ..." per step and check,
// so that scripts/ovmf_run.sh can read them from QEMU's serial file and hold them against the
// lines `iioinit-sim checks` prints for the same board.
#include "firmware/ovmf_runner/board_data.h"
#include "firmware/ovmf_runner/recorder.h"
#include "harness/commands/consumer_checks.h"
#include "platform/acpi.h"
#include "platform/cpu_enumeration.h"
#include "platform/dmar_data.h"
#include "platform/efi_system_table.h"
#include "platform/hob.h"
#include "platform/loaded_image.h"
#include "platform/pci_io.h"

namespace ovmf_runner {
namespace {

using consumer_checks::LineBuilder;

// ---- Serial port ------------------------------------------------------------------------------

// COM1 as the PC platform places it (16550 UART at I/O 0x3F8); the firmware has set it up.
constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = 5;              // LSR
constexpr UINT8 kTransmitterEmpty = 0x20;      // LSR bit 5: THR empty
constexpr UINTN kTransmitPolls = 100000;       // a port that never drains is not waited for forever

UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void OutByte(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

void SerialWrite(const char* Text) {
  for (; *Text != '\0'; ++Text) {
    for (UINTN Poll = 0; Poll < kTransmitPolls && (InByte(kCom1 + kLineStatus) & kTransmitterEmpty) == 0; ++Poll) {
    }
    OutByte(kCom1, static_cast<UINT8>(*Text));
  }
}

void SerialLine(void*, const char* Text) {
  SerialWrite(Text);
  SerialWrite("\r\n");
}

void Report(bool Pass, const char* Step, const LineBuilder& Facts) {
  LineBuilder Line;
  Line.Text(Pass ? "PASS " : "FAIL ").Text(Step).Text(": ").Text(Facts.c_str());
  SerialLine(nullptr, Line.c_str());
}

// ---- Firmware interfaces the driver does not use ----------------------------------------------

// Device path nodes: media file path (type 4, sub-type 4) and the end of the whole path.
constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kMediaFilePath = 0x04;
constexpr UINT8 kEndDevicePath = 0x7F;
constexpr UINT8 kEndEntireDevicePath = 0xFF;
constexpr UINTN kDevicePathNodeHeader = 4;

// HOB-list configuration table 7739F24C-93D7-11D4-9A3A-0090273FC14D.
constexpr EFI_GUID kHobListTableGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

constexpr CHAR16 kDriverFile[] = u"\\IioInitDriver.efi";

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* a = reinterpret_cast<const UINT8*>(&A);
  const UINT8* b = reinterpret_cast<const UINT8*>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void Copy(VOID* Destination, const VOID* Source, UINTN Size) {
  UINT8* d = static_cast<UINT8*>(Destination);
  const UINT8* s = static_cast<const UINT8*>(Source);
  for (UINTN i = 0; i < Size; ++i) d[i] = s[i];
}

// ---- 1. The board -----------------------------------------------------------------------------

// A copy of the firmware's HOB list with the board's GUID HOBs before its end HOB, installed as
// the HOB-list table. The hand-off HOB's end-of-list address follows the copy.
bool InstallBoardHobList(EFI_SYSTEM_TABLE* St, LineBuilder& Facts) {
  const UINT8* List = nullptr;
  for (UINTN i = 0; i < St->NumberOfTableEntries; ++i) {
    if (SameGuid(St->ConfigurationTable[i].VendorGuid, kHobListTableGuid)) {
      List = static_cast<const UINT8*>(St->ConfigurationTable[i].VendorTable);
    }
  }
  if (List == nullptr) {
    Facts.Text("the firmware publishes no HOB list");
    return false;
  }
  UINTN Size = 0;  // up to the end-of-list HOB
  UINTN Count = 0;
  for (;;) {
    const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(List + Size);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      Facts.Text("the firmware's HOB ").Decimal(Count).Text(" has length ").Decimal(Header->HobLength);
      return false;
    }
    Size += Header->HobLength;
    ++Count;
  }
  UINT8* Copied = nullptr;
  const UINTN NewSize = Size + kBoardGuidHobsSize + sizeof(EFI_HOB_GENERIC_HEADER);
  EFI_STATUS Status = St->BootServices->AllocatePool(EfiBootServicesData, NewSize, reinterpret_cast<VOID**>(&Copied));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for the HOB list (status ").Hex(Status).Text(")");
    return false;
  }
  Copy(Copied, List, Size);
  Copy(Copied + Size, kBoardGuidHobs, kBoardGuidHobsSize);
  auto* End = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Copied + Size + kBoardGuidHobsSize);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  auto* Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(Copied);
  if (Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF) {
    Handoff->EfiEndOfHobList = reinterpret_cast<UINTN>(End);
  }
  Status = St->BootServices->InstallConfigurationTable(&kHobListTableGuid, Copied);
  if (EFI_ERROR(Status)) {
    Facts.Text("HOB list not installed (status ").Hex(Status).Text(")");
    return false;
  }
  Facts.Decimal(kBoardGuidHobCount).Text(" GUID HOBs added after the firmware's ").Decimal(Count);
  return true;
}

bool StoreBoardVariables(EFI_SYSTEM_TABLE* St, LineBuilder& Facts) {
  for (UINTN i = 0; i < kBoardVariableCount; ++i) {
    const BoardVariable& Variable = kBoardVariables[i];
    const EFI_STATUS Status = St->RuntimeServices->SetVariable(Variable.Name, &Variable.Guid, Variable.Attributes,
                                                               Variable.Size, Variable.Data);
    if (EFI_ERROR(Status)) {
      Facts.Text("variable ").Decimal(i).Text(" not stored (status ").Hex(Status).Text(")");
      return false;
    }
  }
  Facts.Decimal(kBoardVariableCount).Text(" stored");
  return true;
}

// ---- 1b. The board's other modules ------------------------------------------------------------

// CpuEnumerationProtocol AC9CF0A8-E551-4BE2-AD0A-E1B564EEA273, DmarDataProtocol
// D78A2D08-1C4F-499A-BECA-27CC426CFCE8, the framework EFI_ACPI_SUPPORT_PROTOCOL
// DBFF9D55-89B7-46DA-BDDF-677D3DC0241D and the PI EFI_ACPI_SDT_PROTOCOL
// EB97088E-CFDF-49C6-BE4B-D906A5B20E86 (OVMF's, which the support protocol reads through).
constexpr EFI_GUID kCpuEnumerationGuid = {0xAC9CF0A8, 0xE551, 0x4BE2, {0xAD, 0x0A, 0xE1, 0xB5, 0x64, 0xEE, 0xA2, 0x73}};
constexpr EFI_GUID kDmarDataGuid = {0xD78A2D08, 0x1C4F, 0x499A, {0xBE, 0xCA, 0x27, 0xCC, 0x42, 0x6C, 0xFC, 0xE8}};
constexpr EFI_GUID kAcpiSupportGuid = {0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};
constexpr EFI_GUID kAcpiSdtGuid = {0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};

EFI_SYSTEM_TABLE* gSt = nullptr;

EFI_STATUS EFIAPI EnumerationGetEntry(CPU_ENUMERATION_PROTOCOL*, UINT32 Index, UINT32* EntryId, UINT32* ThreadCount,
                                      VOID*, VOID*) {
  if (Index >= kBoardCpuEnumerationCount) return EFI_NOT_FOUND;
  if (EntryId != nullptr) *EntryId = kBoardCpuEnumeration[Index].Id;
  if (ThreadCount != nullptr) *ThreadCount = kBoardCpuEnumeration[Index].ThreadCount;
  return EFI_SUCCESS;
}

CPU_ENUMERATION_PROTOCOL gCpuEnumeration = {{nullptr, nullptr, nullptr}, EnumerationGetEntry};

// The VT-d module's structures, in writable storage: the driver completes them in place. The DMAR
// table header (48 bytes) and the RMRR header (24) are the module's own and start zero.
UINT8 gDrhdHeaders[kDmarUnitCount * kDrhdHeaderSize];
UINT8 gDmarHeader[48];
UINT8 gAtsrHeader[kAtsrHeaderSize];
UINT8 gRhsaArray[kDmarUnitCount * kRhsaSize];
UINT8 gRmrrHeader[24];
UINT8 gDeviceScopes[kBoardDeviceScopeRecords * kDeviceScopeRecordSize];

VOID* EFIAPI GetDrhdHeaders() { return gDrhdHeaders; }
VOID* EFIAPI GetDmarHeader() { return gDmarHeader; }
VOID* EFIAPI GetAtsrHeader() { return gAtsrHeader; }
VOID* EFIAPI GetRhsaArray() { return gRhsaArray; }
VOID* EFIAPI GetRmrrHeader() { return gRmrrHeader; }
EFI_STATUS EFIAPI GetDeviceScopeBuffer(VOID** Buffer) {
  if (EFI_ERROR(kBoardDeviceScopeStatus)) return kBoardDeviceScopeStatus;
  if (Buffer != nullptr) *Buffer = gDeviceScopes;
  return kBoardDeviceScopeStatus;
}

DMAR_DATA_PROTOCOL gDmarData = {GetDrhdHeaders, GetDmarHeader, GetAtsrHeader, GetRhsaArray, GetRmrrHeader,
                                GetDeviceScopeBuffer};

// The framework ACPI support protocol's GetAcpiTable over the firmware's tables: the SDT protocol's
// table Index, handed out as a pool copy the caller frees, as that protocol defines.
EFI_ACPI_SDT_PROTOCOL* gAcpiSdt = nullptr;

EFI_STATUS EFIAPI SupportGetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, INTN Index, VOID** Table,
                                      EFI_ACPI_TABLE_VERSION* Version, UINTN* Handle) {
  if (Index < 0 || Table == nullptr || Version == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_ACPI_SDT_HEADER* Original = nullptr;
  EFI_STATUS Status = gAcpiSdt->GetAcpiTable(static_cast<UINTN>(Index), &Original, Version, Handle);
  if (EFI_ERROR(Status)) return Status;
  VOID* Copied = nullptr;
  Status = gSt->BootServices->AllocatePool(EfiBootServicesData, Original->Length, &Copied);
  if (EFI_ERROR(Status)) return Status;
  Copy(Copied, Original, Original->Length);
  *Table = Copied;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SupportSetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, VOID*, BOOLEAN, EFI_ACPI_TABLE_VERSION, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SupportPublishTables(EFI_ACPI_SUPPORT_PROTOCOL*, EFI_ACPI_TABLE_VERSION) { return EFI_UNSUPPORTED; }

EFI_ACPI_SUPPORT_PROTOCOL gAcpiSupport = {SupportGetAcpiTable, SupportSetAcpiTable, SupportPublishTables};

bool InstallOnNewHandle(EFI_SYSTEM_TABLE* St, const EFI_GUID& Guid, VOID* Interface, const char* What,
                        LineBuilder& Facts) {
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status =
      St->BootServices->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) {
    Facts.Text(What).Text(" not installed (status ").Hex(Status).Text(")");
    return false;
  }
  Facts.Text(What).Text(", ");
  return true;
}

// What the board's other modules publish before the driver runs. The framework ACPI support
// protocol comes only where the board has it and OVMF does not (OVMF has the SDT protocol).
bool InstallBoardModules(EFI_SYSTEM_TABLE* St, LineBuilder& Facts) {
  gSt = St;
  if (kBoardHasCpuEnumeration && !InstallOnNewHandle(St, kCpuEnumerationGuid, &gCpuEnumeration, "CPU enumeration", Facts)) {
    return false;
  }
  if (kBoardHasDmarData) {
    Copy(gDrhdHeaders, kBoardDrhdHeaders, sizeof gDrhdHeaders);
    Copy(gAtsrHeader, kBoardAtsrHeader, sizeof gAtsrHeader);
    Copy(gRhsaArray, kBoardRhsaArray, sizeof gRhsaArray);
    Copy(gDeviceScopes, kBoardDeviceScopes, sizeof gDeviceScopes);
    if (!InstallOnNewHandle(St, kDmarDataGuid, &gDmarData, "DMAR data", Facts)) return false;
  }
  if (kBoardHasAcpiSupport) {
    VOID* Existing = nullptr;
    if (!EFI_ERROR(St->BootServices->LocateProtocol(&kAcpiSupportGuid, nullptr, &Existing))) {
      Facts.Text("the firmware's own ACPI support, ");
    } else {
      const EFI_STATUS Status = St->BootServices->LocateProtocol(&kAcpiSdtGuid, nullptr, reinterpret_cast<VOID**>(&gAcpiSdt));
      if (EFI_ERROR(Status) || gAcpiSdt == nullptr) {
        Facts.Text("no ACPI SDT protocol to read the tables through (status ").Hex(Status).Text(")");
        return false;
      }
      if (!InstallOnNewHandle(St, kAcpiSupportGuid, &gAcpiSupport, "framework ACPI support", Facts)) return false;
    }
  }
  Facts.Text("installed");
  return true;
}

// ---- 2. The driver ----------------------------------------------------------------------------

// The loaded driver's image, [gImageBase, gImageEnd): what the recorder counts as the driver's code.
UINT64 gImageBase = 0;
UINT64 gImageEnd = 0;

bool InImage(UINT64 Address) { return Address >= gImageBase && Address < gImageEnd; }

void RecorderLine(void*, const char* Text) {
  SerialWrite("EV ");
  SerialWrite(Text);
  SerialWrite("\r\n");
}

bool RecorderInDriver(void*, const void* Address) { return InImage(reinterpret_cast<UINT64>(Address)); }

// The x64 exception directory of the loaded image: its RUNTIME_FUNCTION entries (begin, end,
// unwind information; RVAs, sorted), which say how large each function's frame is.
struct RuntimeFunction {
  UINT32 Begin;
  UINT32 End;
  UINT32 UnwindInfo;
};
const RuntimeFunction* gFunctions = nullptr;
UINTN gFunctionCount = 0;

UINT32 Read32(UINT64 Address) { return *reinterpret_cast<const UINT32*>(Address); }

void FindExceptionDirectory() {
  const UINT64 Pe = gImageBase + Read32(gImageBase + 0x3C);  // e_lfanew
  constexpr UINTN kOptionalHeader = 24;                      // after "PE\0\0" and the COFF header
  constexpr UINTN kDataDirectories = 112;                    // in the PE32+ optional header
  constexpr UINTN kExceptionDirectory = 3;
  if (Read32(Pe) != 0x00004550 || *reinterpret_cast<const UINT16*>(Pe + kOptionalHeader) != 0x20B) return;
  const UINT64 Directory = Pe + kOptionalHeader + kDataDirectories + 8 * kExceptionDirectory;
  const UINT32 Rva = Read32(Directory);
  const UINT32 Size = Read32(Directory + 4);
  if (Rva == 0 || Size < sizeof(RuntimeFunction)) return;
  gFunctions = reinterpret_cast<const RuntimeFunction*>(gImageBase + Rva);
  gFunctionCount = Size / sizeof(RuntimeFunction);
}

const RuntimeFunction* FunctionAt(UINT64 Rva) {
  UINTN Low = 0;
  UINTN High = gFunctionCount;
  while (Low < High) {
    const UINTN Middle = (Low + High) / 2;
    if (Rva < gFunctions[Middle].Begin) {
      High = Middle;
    } else if (Rva >= gFunctions[Middle].End) {
      Low = Middle + 1;
    } else {
      return &gFunctions[Middle];
    }
  }
  return nullptr;
}

// The bytes a function's prolog put on the stack below its return address, from its unwind codes
// (the x64 unwind data of the PE format); false for frames this walk does not follow (a frame
// register, a machine frame, chained unwind information).
bool FrameSize(const RuntimeFunction& Function, UINT64 Offset, UINT64* Size) {
  const UINT8* Info = reinterpret_cast<const UINT8*>(gImageBase + Function.UnwindInfo);
  constexpr UINT8 kChainInfo = 0x4;
  if ((Info[0] >> 3) & kChainInfo) return false;
  if ((Info[3] & 0x0F) != 0) return false;  // frame register
  const UINT8 Codes = Info[2];
  const UINT16* Slots = reinterpret_cast<const UINT16*>(Info + 4);
  UINT64 Total = 0;
  for (UINTN i = 0; i < Codes;) {
    const UINT8 CodeOffset = static_cast<UINT8>(Slots[i] & 0xFF);
    const UINT8 Operation = static_cast<UINT8>((Slots[i] >> 8) & 0x0F);
    const UINT8 OpInfo = static_cast<UINT8>(Slots[i] >> 12);
    const bool Done = CodeOffset <= Offset;  // the prolog has run this far at the call
    UINT64 Bytes = 0;
    UINTN Used = 1;
    switch (Operation) {
      case 0: Bytes = 8; break;                                                // UWOP_PUSH_NONVOL
      case 1:                                                                  // UWOP_ALLOC_LARGE
        if (OpInfo == 0) {
          Bytes = static_cast<UINT64>(Slots[i + 1]) * 8;
          Used = 2;
        } else {
          Bytes = Slots[i + 1] | static_cast<UINT64>(Slots[i + 2]) << 16;
          Used = 3;
        }
        break;
      case 2: Bytes = static_cast<UINT64>(OpInfo) * 8 + 8; break;             // UWOP_ALLOC_SMALL
      case 4: Used = 2; break;                                                 // UWOP_SAVE_NONVOL
      case 5: Used = 3; break;                                                 // UWOP_SAVE_NONVOL_FAR
      case 8: Used = 2; break;                                                 // UWOP_SAVE_XMM128
      case 9: Used = 3; break;                                                 // UWOP_SAVE_XMM128_FAR
      default: return false;                                                   // SET_FPREG, PUSH_MACHFRAME
    }
    if (Done) Total += Bytes;
    i += Used;
  }
  *Size = Total;
  return true;
}

// The driver's frames of a recorded call, innermost first, as offsets in the image: from the
// wrapper's return-address slot, each driver frame is unwound with the image's own unwind data,
// up to the first return address outside the image. Functions without unwind data are leaf
// functions, whose return address is at the stack pointer.
UINTN RecorderFrames(void*, void* Slot, UINT64* Out, UINTN Max) {
  if (Slot == nullptr) return 0;
  UINT64 Rip = *static_cast<const UINT64*>(Slot);
  UINT64 Rsp = reinterpret_cast<UINT64>(Slot) + 8;
  UINTN Count = 0;
  while (Count < Max && InImage(Rip)) {
    Out[Count++] = Rip - gImageBase;
    const RuntimeFunction* Function = FunctionAt(Rip - 1 - gImageBase);
    UINT64 Size = 0;
    if (Function != nullptr && !FrameSize(*Function, Rip - 1 - gImageBase - Function->Begin, &Size)) break;
    Rip = *reinterpret_cast<const UINT64*>(Rsp + Size);
    Rsp += Size + 8;
  }
  return Count;
}

UINT64 RecorderCodeAddress(void*, const void* Address) {
  const UINT64 Value = reinterpret_cast<UINT64>(Address);
  return InImage(Value) ? Value - gImageBase : Value;
}

// A PCI I/O instance as the PCI bus driver would install one for the I/O APIC function 00:05.4 of
// socket 0: its location, and the attributes of a controller that supports I/O, memory and bus
// master decoding (0x700) and has none enabled; Set accepts only supported attributes.
constexpr UINT64 kPciIoSupported = 0x700;
UINT64 gPciIoCurrent = 0;

EFI_STATUS EFIAPI PciIoGetLocation(EFI_PCI_IO_PROTOCOL*, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function) {
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = 0;
  *Device = 5;
  *Function = 4;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoAttributes(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                  UINT64 Attributes, UINT64* Result) {
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? gPciIoCurrent : kPciIoSupported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      if ((Attributes & ~kPciIoSupported) != 0) return EFI_UNSUPPORTED;
      if (Operation == EfiPciIoAttributeOperationSet) {
        gPciIoCurrent = Attributes;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        gPciIoCurrent |= Attributes;
      } else {
        gPciIoCurrent &= ~Attributes;
      }
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_PCI_IO_PROTOCOL gPciIo;

void InstallPciIo(EFI_SYSTEM_TABLE* St) {
  gPciIo.GetLocation = PciIoGetLocation;
  gPciIo.Attributes = PciIoAttributes;
  ovmf_recorder::SetPhase("install-pci-io 00:05.4");
  LineBuilder Facts;
  const bool Installed = InstallOnNewHandle(St, kPciIoProtocolGuid, &gPciIo, "PCI I/O 00:05.4", Facts);
  Facts.Text(Installed ? "installed" : "");
  Report(Installed, "PCI I/O instance", Facts);
}

// The device path of kDriverFile on the volume this application was loaded from: the volume's
// own path, a file-path node, the end node. Null when the volume has no device path.
EFI_DEVICE_PATH_PROTOCOL* DriverFilePath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* St, LineBuilder& Facts) {
  EFI_BOOT_SERVICES* Bs = St->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ImageHandle, &kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded));
  if (EFI_ERROR(Status)) {
    Facts.Text("no loaded-image protocol (status ").Hex(Status).Text(")");
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* Volume = nullptr;
  Status = Bs->HandleProtocol(Loaded->DeviceHandle, &kDevicePathProtocolGuid, reinterpret_cast<VOID**>(&Volume));
  if (EFI_ERROR(Status)) {
    Facts.Text("the boot volume has no device path (status ").Hex(Status).Text(")");
    return nullptr;
  }
  UINTN VolumeSize = 0;
  for (;;) {
    const UINT8* Node = reinterpret_cast<const UINT8*>(Volume) + VolumeSize;
    const UINTN Length = Node[2] | static_cast<UINTN>(Node[3]) << 8;
    if (Node[0] == kEndDevicePath && Node[1] == kEndEntireDevicePath) break;
    if (Length < kDevicePathNodeHeader) {
      Facts.Text("malformed device path of the boot volume");
      return nullptr;
    }
    VolumeSize += Length;
  }
  const UINTN FileNode = kDevicePathNodeHeader + sizeof kDriverFile;
  UINT8* Path = nullptr;
  Status = Bs->AllocatePool(EfiBootServicesData, VolumeSize + FileNode + kDevicePathNodeHeader,
                            reinterpret_cast<VOID**>(&Path));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for the device path (status ").Hex(Status).Text(")");
    return nullptr;
  }
  Copy(Path, Volume, VolumeSize);
  UINT8* Node = Path + VolumeSize;
  Node[0] = kMediaDevicePath;
  Node[1] = kMediaFilePath;
  Node[2] = static_cast<UINT8>(FileNode);
  Node[3] = static_cast<UINT8>(FileNode >> 8);
  Copy(Node + kDevicePathNodeHeader, kDriverFile, sizeof kDriverFile);
  Node += FileNode;
  Node[0] = kEndDevicePath;
  Node[1] = kEndEntireDevicePath;
  Node[2] = kDevicePathNodeHeader;
  Node[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}

// Loads and starts the driver; the result is StartImage's, that is the entry point's, status, or
// the error that kept the image from starting.
EFI_STATUS LoadAndStartDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* St) {
  LineBuilder Facts;
  EFI_DEVICE_PATH_PROTOCOL* Path = DriverFilePath(ImageHandle, St, Facts);
  if (Path == nullptr) {
    Report(false, "driver image", Facts);
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Driver = nullptr;
  const EFI_STATUS Status = St->BootServices->LoadImage(FALSE, ImageHandle, Path, nullptr, 0, &Driver);
  if (EFI_ERROR(Status)) {
    Facts.Text("\\IioInitDriver.efi not loaded (status ").Hex(Status).Text(")");
    Report(false, "driver image", Facts);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  const EFI_STATUS Found =
      St->BootServices->HandleProtocol(Driver, &kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded));
  if (EFI_ERROR(Found) || Loaded == nullptr) {
    Facts.Text("the loaded driver has no loaded-image protocol (status ").Hex(Found).Text(")");
    Report(false, "driver image", Facts);
    return Found;
  }
  gImageBase = reinterpret_cast<UINT64>(Loaded->ImageBase);
  gImageEnd = gImageBase + Loaded->ImageSize;
  FindExceptionDirectory();
  Facts.Text("\\IioInitDriver.efi loaded");
  Report(true, "driver image", Facts);
  ovmf_recorder::SetPhase("entry");
  ovmf_recorder::EnterDriver();
  const EFI_STATUS EntryStatus = St->BootServices->StartImage(Driver, nullptr, nullptr);
  ovmf_recorder::LeaveDriver();
  return EntryStatus;
}

}  // namespace
}  // namespace ovmf_runner

extern "C" EFI_STATUS EFIAPI OvmfRunnerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  using namespace ovmf_runner;
  SerialWrite("\r\n");
  LineBuilder Line;
  Line.Text("IioInitDriver under real firmware, board ").Text(kBoardName);
  SerialLine(nullptr, Line.c_str());

  LineBuilder Facts;
  Report(InstallBoardHobList(SystemTable, Facts), "board HOBs", Facts);
  Facts.Clear();
  Report(StoreBoardVariables(SystemTable, Facts), "board variables", Facts);
  Facts.Clear();
  Report(InstallBoardModules(SystemTable, Facts), "board modules", Facts);

  const ovmf_recorder::Platform Recorder = {RecorderLine, RecorderInDriver, RecorderFrames, RecorderCodeAddress, nullptr};
  ovmf_recorder::Install(SystemTable, Recorder);
  const EFI_STATUS EntryStatus = LoadAndStartDriver(ImageHandle, SystemTable);
  const consumer_checks::Output Output = {SerialLine, nullptr};
  (void)consumer_checks::RunConsumerChecks(SystemTable, EntryStatus, Output);
  InstallPciIo(SystemTable);
  Line.Clear();
  Line.Text("EV-END ").Decimal(ovmf_recorder::EventCount());
  SerialLine(nullptr, Line.c_str());

  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;  // not reached on firmware that powers off
}
