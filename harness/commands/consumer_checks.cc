// The consumer checks (harness/commands/consumer_checks.h): freestanding, for the simulator and the OVMF
// runner alike. GUIDs and record offsets are written out here from their registry text and the
// record's format, not taken from the driver's headers, so that a wrong constant in the driver
// shows up as a failed check instead of agreeing with itself.
#include "harness/commands/consumer_checks.h"

#include "platform/acpi.h"
#include "platform/dmar_data.h"
#include "platform/hob.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/smm_access.h"

namespace consumer_checks {

LineBuilder& LineBuilder::Text(const char* Text) {
  while (*Text != '\0' && Length + 1 < kLineCapacity) Buffer[Length++] = *Text++;
  Buffer[Length] = '\0';
  return *this;
}

LineBuilder& LineBuilder::Hex(UINT64 Value) {
  char Digits[19] = {'0', 'x'};
  char Reversed[16];
  UINTN Count = 0;
  do {
    Reversed[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  for (UINTN i = 0; i < Count; ++i) Digits[2 + i] = Reversed[Count - 1 - i];
  Digits[2 + Count] = '\0';
  return Text(Digits);
}

LineBuilder& LineBuilder::Decimal(UINT64 Value) {
  char Digits[21];
  char Reversed[20];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN i = 0; i < Count; ++i) Digits[i] = Reversed[Count - 1 - i];
  Digits[Count] = '\0';
  return Text(Digits);
}

void LineBuilder::Clear() {
  Length = 0;
  Buffer[0] = '\0';
}

namespace {

// HOB list configuration table 7739F24C-93D7-11D4-9A3A-0090273FC14D.
constexpr EFI_GUID kHobListTableGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// Platform record HOB 7FF396A1-EE7D-431E-BA53-8FCA127C44C0.
constexpr EFI_GUID kPlatformHobGuid = {0x7FF396A1, 0xEE7D, 0x431E, {0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0}};
// IioPlatformDataProtocol B980C346-4A52-4A3B-9AE3-2871EFE451B5: one member, the record's address.
constexpr EFI_GUID kPlatformDataProtocolGuid = {
    0xB980C346, 0x4A52, 0x4A3B, {0x9A, 0xE3, 0x28, 0x71, 0xEF, 0xE4, 0x51, 0xB5}};
// "Setup" and "SetupCpuFeatures" vendor EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9.
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// Setup-change event group and "CspResetType" vendor 308DD02C-092B-4123-A2AF-3EF4440A6B4A.
constexpr EFI_GUID kSetupChangeGroupGuid = {
    0x308DD02C, 0x092B, 0x4123, {0xA2, 0xAF, 0x3E, 0xF4, 0x44, 0x0A, 0x6B, 0x4A}};

// Memory variables: "MemoryInfo" under 7EE396A1-FF7D-431B-FA53-8CCD127C44C5 (also the memory-info
// HOB's name), "MrcNvramData" under 4398A686-20A6-4A5B-9CC3-9148647615D9, "MEMORY DATA" under
// E380280C-4C35-4AA3-B961-7AE489A2B926.
constexpr EFI_GUID kMemoryInfoGuid = {0x7EE396A1, 0xFF7D, 0x431B, {0xFA, 0x53, 0x8C, 0xCD, 0x12, 0x7C, 0x44, 0xC5}};
constexpr EFI_GUID kMrcNvramDataGuid = {0x4398A686, 0x20A6, 0x4A5B, {0x9C, 0xC3, 0x91, 0x48, 0x64, 0x76, 0x15, 0xD9}};
constexpr EFI_GUID kSmbiosMemoryDataGuid = {
    0xE380280C, 0x4C35, 0x4AA3, {0xB9, 0x61, 0x7A, 0xE4, 0x89, 0xA2, 0xB9, 0x26}};
// PI EFI_SMM_ACCESS2_PROTOCOL C2702B74-800C-4131-8746-8FB5B89CE4AC and the framework
// EFI_SMM_ACCESS_PROTOCOL 3792095A-E309-4C1E-AA01-85F5655A17F1.
constexpr EFI_GUID kSmmAccess2Guid = {0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
constexpr EFI_GUID kFrameworkSmmAccessGuid = {
    0x3792095A, 0xE309, 0x4C1E, {0xAA, 0x01, 0x85, 0xF5, 0x65, 0x5A, 0x17, 0xF1}};

// DmarDataProtocol D78A2D08-1C4F-499A-BECA-27CC426CFCE8, which the VT-d module publishes, and the
// group VtdDmarEventGroup E8794934-4C77-4C40-979E-34D2A903D3D8 it signals when its table is ready
// to be completed.
constexpr EFI_GUID kDmarDataProtocolGuid2 = {
    0xD78A2D08, 0x1C4F, 0x499A, {0xBE, 0xCA, 0x27, 0xCC, 0x42, 0x6C, 0xFC, 0xE8}};
constexpr EFI_GUID kVtdDmarGroupGuid = {0xE8794934, 0x4C77, 0x4C40, {0x97, 0x9E, 0x34, 0xD2, 0xA9, 0x03, 0xD3, 0xD8}};
// The device scopes the driver writes: the two I/O APICs (00:1F.7, enumeration ID 0; 00:05.4, ID 2)
// and the HPET (F0:0F.0), 8 bytes each (VT-d device-scope structure with a one-entry path).
constexpr UINT8 kDefaultDeviceScopes[3][8] = {{0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1F, 0x07},
                                              {0x04, 0x00, 0x00, 0x03, 0x02, 0x00, 0x05, 0x04},
                                              {0x04, 0x00, 0x00, 0x04, 0x00, 0xF0, 0x0F, 0x00}};

// The framework EFI_ACPI_SUPPORT_PROTOCOL DBFF9D55-89B7-46DA-BDDF-677D3DC0241D, whose GetAcpiTable
// hands out copies the caller frees. ACPI table signatures, little-endian.
constexpr EFI_GUID kAcpiSupportProtocolGuid2 = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};
constexpr UINT32 kFadtSignature = 0x50434146;  // "FACP"
constexpr UINT32 kDsdtSignature = 0x54445344;  // "DSDT"
// FADT fields (ACPI specification, "Fixed ACPI Description Table"): DSDT at 40 (u32), X_DSDT at 140
// (u64, in FADTs of 148 bytes or more).
constexpr UINTN kFadtDsdt = 40;
constexpr UINTN kFadtXDsdt = 140;

// The ready-to-boot event group 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B (UEFI), signalled by the boot
// manager before it starts a loader; UncoreBus[4] at record byte 585.
constexpr EFI_GUID kReadyToBootGroupGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr UINTN kRecordUncoreBus = 585;

// SMRAM map as both interfaces report it: the legacy region and TSEG, 64 bytes; RegionState
// values of the PI specification.
constexpr UINTN kSmramMapSize = 2 * sizeof(EFI_SMRAM_DESCRIPTOR);
constexpr UINT64 kStateOpen = 0x01;
constexpr UINT64 kStateLocked = 0x04;
constexpr UINT64 kStateClosedAllocated = 0x12;

// The platform record: 851 bytes; FeatureLevel at 560, SocketValid[4] at 577.
constexpr UINTN kRecordSize = 851;
constexpr UINTN kRecordFeatureLevel = 560;
constexpr UINTN kRecordSocketValid = 577;
constexpr UINTN kSocketCount = 4;
// Device4FeatureHob 6865C455-8626-40D8-90F4-A69460A4AB5A: its data byte 0 becomes Setup byte 205.
constexpr EFI_GUID kDevice4FeatureHobGuid = {
    0x6865C455, 0x8626, 0x40D8, {0x90, 0xF4, 0xA6, 0x94, 0x60, 0xA4, 0xAB, 0x5A}};
constexpr UINTN kSetupDevice4Feature = 205;
constexpr UINTN kSetupSize = 1977;
constexpr UINT32 kSetupAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Setup byte 150 + s: per-port option 5 of socket s, one the Setup-change handler compares.
constexpr UINTN kSetupPortOption = 150;
constexpr UINT32 kResetRequest = 128;

struct Firmware {
  EFI_SYSTEM_TABLE* St;
  EFI_BOOT_SERVICES* Bs;
  EFI_RUNTIME_SERVICES* Rt;
  const UINT8* RecordHob;  // data of the platform GUID HOB, null when there is none
  UINTN RecordHobSize;
};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* a = reinterpret_cast<const UINT8*>(&A);
  const UINT8* b = reinterpret_cast<const UINT8*>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The data of the first GUID HOB named Name, walking the list the configuration table holds (PI
// HOB format); a HOB shorter than its header ends the walk. False when there is none.
bool FindGuidHob(const Firmware& Fw, const EFI_GUID& Name, const UINT8** Data, UINTN* Size) {
  *Data = nullptr;
  *Size = 0;
  const UINT8* Hob = nullptr;
  for (UINTN i = 0; i < Fw.St->NumberOfTableEntries; ++i) {
    if (SameGuid(Fw.St->ConfigurationTable[i].VendorGuid, kHobListTableGuid)) {
      Hob = static_cast<const UINT8*>(Fw.St->ConfigurationTable[i].VendorTable);
    }
  }
  while (Hob != nullptr) {
    const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return false;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        SameGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name, Name)) {
      *Data = Hob + sizeof(EFI_HOB_GUID_TYPE);
      *Size = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return true;
    }
    Hob += Header->HobLength;
  }
  return false;
}

void FindRecordHob(Firmware& Fw) { (void)FindGuidHob(Fw, kPlatformHobGuid, &Fw.RecordHob, &Fw.RecordHobSize); }

UINT8 RecordByte(const Firmware& Fw, UINTN Offset) { return Offset < Fw.RecordHobSize ? Fw.RecordHob[Offset] : 0; }

// The first socket the record marks present (SocketValid 1), or kSocketCount.
UINTN FirstPresentSocket(const Firmware& Fw) {
  for (UINTN s = 0; s < kSocketCount; ++s) {
    if (RecordByte(Fw, kRecordSocketValid + s) == 1) return s;
  }
  return kSocketCount;
}

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID*) {}

// Signals an event group as another module would: an event of the group, signalled and closed.
// At TPL_APPLICATION the group's notify functions have run when SignalEvent returns.
EFI_STATUS SignalGroup(Firmware& Fw, const EFI_GUID& Group) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = Fw.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, &Group, &Event);
  if (EFI_ERROR(Status)) return Status;
  Status = Fw.Bs->SignalEvent(Event);
  (void)Fw.Bs->CloseEvent(Event);
  return Status;
}

// FNV-1a, 32 bits: a digest of a variable's content for the line, so that two platforms that
// stored the same bytes print the same fact.
UINT32 Digest(const UINT8* Data, UINTN Size) {
  UINT32 Hash = 0x811C9DC5;
  for (UINTN i = 0; i < Size; ++i) Hash = (Hash ^ Data[i]) * 0x01000193;
  return Hash;
}

// A variable a consumer reads: its size, attributes and content digest as facts; passes when it
// is stored with exactly the size and attributes given.
bool CheckVariable(Firmware& Fw, const CHAR16* Name, const EFI_GUID& Guid, UINTN ExpectedSize, UINT32 ExpectedAttributes,
                   LineBuilder& Facts) {
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Fw.Rt->GetVariable(Name, &Guid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    Facts.Text("not readable (status ").Hex(Status).Text(")");
    return false;
  }
  UINT8* Data = nullptr;
  Status = Fw.Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID**>(&Data));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for ").Decimal(Size).Text(" bytes (status ").Hex(Status).Text(")");
    return false;
  }
  Status = Fw.Rt->GetVariable(Name, &Guid, &Attributes, &Size, Data);
  bool Pass = false;
  if (EFI_ERROR(Status)) {
    Facts.Text("not readable (status ").Hex(Status).Text(")");
  } else {
    Facts.Decimal(Size).Text(" bytes, attributes ").Hex(Attributes).Text(", content ").Hex(Digest(Data, Size));
    Pass = Size == ExpectedSize && Attributes == ExpectedAttributes;
  }
  (void)Fw.Bs->FreePool(Data);
  return Pass;
}

// "MrcNvramData" holds this boot's training result: 12215 bytes whose compared bytes (the 532-byte
// header and the first 11679 bytes of the block after it) equal the training-data HOB's (bytes the
// HOB does not carry count as 0). The driver writes it with attributes 7 when they differed and
// leaves it alone when they were equal, so a second boot over the same result passes with the
// variable as an earlier boot stored it, whatever its attributes. Without the HOB nothing is
// required.
constexpr UINTN kMrcNvramDataSize = 12215;
constexpr UINTN kMrcNvramDataHeader = 532;
constexpr UINTN kMrcNvramDataBlockCompared = 11679;

bool CheckMrcNvramData(Firmware& Fw, LineBuilder& Facts) {
  const UINT8* Hob = nullptr;
  UINTN HobSize = 0;
  const bool HasHob = FindGuidHob(Fw, kMrcNvramDataGuid, &Hob, &HobSize);
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Fw.Rt->GetVariable(u"MrcNvramData", &kMrcNvramDataGuid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    Facts.Text(HasHob ? "not readable (status " : "no training-data HOB, none stored (status ").Hex(Status).Text(")");
    return !HasHob && Status == EFI_NOT_FOUND;
  }
  UINT8* Data = nullptr;
  Status = Fw.Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID**>(&Data));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for ").Decimal(Size).Text(" bytes (status ").Hex(Status).Text(")");
    return false;
  }
  Status = Fw.Rt->GetVariable(u"MrcNvramData", &kMrcNvramDataGuid, &Attributes, &Size, Data);
  bool Pass = false;
  if (EFI_ERROR(Status)) {
    Facts.Text("not readable (status ").Hex(Status).Text(")");
  } else {
    Facts.Decimal(Size).Text(" bytes, attributes ").Hex(Attributes).Text(", content ").Hex(Digest(Data, Size));
    if (!HasHob) {
      Facts.Text(", no training-data HOB");
      Pass = true;
    } else {
      bool Same = Size == kMrcNvramDataSize;
      for (UINTN i = 0; Same && i < kMrcNvramDataHeader + kMrcNvramDataBlockCompared; ++i) {
        Same = Data[i] == (i < HobSize ? Hob[i] : 0);
      }
      Facts.Text(Same ? ", compared bytes equal the training-data HOB's" : ", not the training-data HOB's result");
      Pass = Same;
    }
  }
  (void)Fw.Bs->FreePool(Data);
  return Pass;
}

struct SmmAccess {
  EFI_SMM_ACCESS2_PROTOCOL* Pi;
  EFI_SMM_ACCESS_PROTOCOL* Framework;
};

// Both interfaces, or false with the facts of the one missing.
bool LocateSmmAccess(Firmware& Fw, SmmAccess* Access, LineBuilder& Facts) {
  VOID* Pi = nullptr;
  VOID* Framework = nullptr;
  const EFI_STATUS PiStatus = Fw.Bs->LocateProtocol(&kSmmAccess2Guid, nullptr, &Pi);
  const EFI_STATUS FrameworkStatus = Fw.Bs->LocateProtocol(&kFrameworkSmmAccessGuid, nullptr, &Framework);
  Access->Pi = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(Pi);
  Access->Framework = static_cast<EFI_SMM_ACCESS_PROTOCOL*>(Framework);
  if (EFI_ERROR(PiStatus) || Pi == nullptr) {
    Facts.Text("EFI_SMM_ACCESS2_PROTOCOL not located (status ").Hex(PiStatus).Text(")");
    return false;
  }
  if (EFI_ERROR(FrameworkStatus) || Framework == nullptr) {
    Facts.Text("the framework SMM access protocol not located (status ").Hex(FrameworkStatus).Text(")");
    return false;
  }
  return true;
}

// The RegionState both entries share, read through the PI GetCapabilities; 0xFF.. when the map
// cannot be read or its entries disagree.
UINT64 RegionState(const SmmAccess& Access) {
  EFI_SMRAM_DESCRIPTOR Map[2] = {};
  UINTN Size = sizeof Map;
  if (EFI_ERROR(Access.Pi->GetCapabilities(Access.Pi, &Size, Map)) || Size != kSmramMapSize) return ~0ULL;
  return Map[0].RegionState == Map[1].RegionState ? Map[0].RegionState : ~0ULL;
}

// TSEG as the driver's inputs place it: 16 MB below the top of low memory, which is socket 0's
// IIO-bus D5:F0 0xD0 with bits 25:0 cleared plus 64 MB (read through the root bridge), and as large
// as record byte 306 says. The range is sound when it is not empty, is whole megabytes (the base
// register's grain), does not wrap, starts at or above 1 MB and ends at or below the lowest fixed
// MMIO range the driver reserves (the enhanced configuration window at 0xE0000000).
constexpr UINTN kRecordTsegSize = 306;
constexpr UINTN kRecordIioBus = 581;
constexpr UINT64 kFixedMmioBottom = 0xE0000000;

struct TsegPlacement {
  const char* Refusal;  // null when the range is sound
  UINT64 Base, Size;
};

UINT32 RootBridgeRead32(Firmware& Fw, UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, EFI_STATUS* Status) {
  VOID* Interface = nullptr;
  UINT32 Value = 0xFFFFFFFF;
  *Status = Fw.Bs->LocateProtocol(&kPciRootBridgeIoProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(*Status) || Interface == nullptr) {
    if (!EFI_ERROR(*Status)) *Status = EFI_NOT_FOUND;
    return Value;
  }
  auto* RootBridge = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(Interface);
  const UINT64 Address = (static_cast<UINT64>(Bus) << 24) | (static_cast<UINT64>(Device) << 16) |
                         (static_cast<UINT64>(Function) << 8) | Offset;
  *Status = RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, Address, 1, &Value);
  return Value;
}

TsegPlacement PlaceTseg(Firmware& Fw) {
  TsegPlacement P = {nullptr, 0, 0};
  for (UINTN i = 0; i < 4; ++i) P.Size |= static_cast<UINT64>(RecordByte(Fw, kRecordTsegSize + i)) << (8 * i);
  const UINT8 Bus = RecordByte(Fw, kRecordIioBus);
  EFI_STATUS Status = EFI_SUCCESS;
  const UINT32 MemoryTop = RootBridgeRead32(Fw, Bus, 5, 0, 0xD0, &Status);
  if (Status != EFI_SUCCESS) {
    P.Refusal = "socket 0's D5:F0 0xD0 not readable";
    return P;
  }
  const UINT32 BaseRegister = RootBridgeRead32(Fw, Bus, 5, 0, 0xA8, &Status);
  if (Status != EFI_SUCCESS) {
    P.Refusal = "socket 0's D5:F0 0xA8 not readable";
    return P;
  }
  const UINT64 Top = static_cast<UINT64>(MemoryTop & 0xFC000000) + 0x04000000;
  const UINT64 End = Top - 0x01000000;
  if (MemoryTop == 0xFFFFFFFF || BaseRegister == 0xFFFFFFFF) {
    P.Refusal = "socket 0's D5:F0 reads all ones";
  } else if (P.Size == 0) {
    P.Refusal = "TSEG size 0";
  } else if ((P.Size & 0xFFFFF) != 0) {
    P.Refusal = "TSEG size not whole megabytes";
  } else if (Top > 0xFFFFFFFF) {
    P.Refusal = "top of low memory past 4 GB";
  } else if (End < P.Size + 0x100000) {
    P.Refusal = "TSEG would wrap or start below 1 MB";
  } else if (End > kFixedMmioBottom) {
    P.Refusal = "TSEG would reach the fixed MMIO ranges";
  } else {
    P.Base = End - P.Size;
  }
  return P;
}

// Both interfaces installed, with both instances closed and unlocked; or, where the driver's
// inputs give no sound TSEG, neither installed and the refusal named.
bool CheckSmmInterfaces(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  const TsegPlacement Tseg = PlaceTseg(Fw);
  if (!LocateSmmAccess(Fw, &Access, Facts)) {
    if (Tseg.Refusal != nullptr) Facts.Text(": TSEG refused, ").Text(Tseg.Refusal);
    return false;
  }
  if (Tseg.Refusal != nullptr) {
    Facts.Text("installed although TSEG must be refused: ").Text(Tseg.Refusal);
    return false;
  }
  Facts.Text("both located, LockState ").Decimal(Access.Pi->LockState).Text(" and ").Decimal(Access.Framework->LockState);
  Facts.Text(", OpenState ").Decimal(Access.Pi->OpenState).Text(" and ").Decimal(Access.Framework->OpenState);
  return Access.Pi->LockState == FALSE && Access.Framework->LockState == FALSE && Access.Pi->OpenState == FALSE &&
         Access.Framework->OpenState == FALSE;
}

// A size too small is answered with the 64 bytes needed; a larger buffer gets both regions, closed
// and allocated, with the processor's view of each equal to the physical one; both interfaces
// hand out the same map.
bool CheckSmmCapabilities(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  if (!LocateSmmAccess(Fw, &Access, Facts)) return false;
  UINTN Size = 0;
  const EFI_STATUS Probe = Access.Pi->GetCapabilities(Access.Pi, &Size, nullptr);
  if (Probe != EFI_BUFFER_TOO_SMALL || Size != kSmramMapSize) {
    Facts.Text("a size of 0 answered ").Hex(Probe).Text(" and ").Decimal(Size).Text(" bytes");
    return false;
  }
  EFI_SMRAM_DESCRIPTOR Map[4] = {};
  EFI_SMRAM_DESCRIPTOR FrameworkMap[4] = {};
  Size = sizeof Map;
  UINTN FrameworkSize = sizeof FrameworkMap;
  const EFI_STATUS Status = Access.Pi->GetCapabilities(Access.Pi, &Size, Map);
  const EFI_STATUS FrameworkStatus = Access.Framework->GetCapabilities(Access.Framework, &FrameworkSize, FrameworkMap);
  if (EFI_ERROR(Status) || EFI_ERROR(FrameworkStatus)) {
    Facts.Text("not read (status ").Hex(Status).Text(" and ").Hex(FrameworkStatus).Text(")");
    return false;
  }
  Facts.Decimal(Size).Text(" bytes");
  bool Pass = Size == kSmramMapSize && FrameworkSize == kSmramMapSize;
  for (UINTN i = 0; i < 2; ++i) {
    const EFI_SMRAM_DESCRIPTOR& d = Map[i];
    Facts.Text(", region ").Decimal(i).Text(" at ").Hex(d.PhysicalStart).Text(" size ").Hex(d.PhysicalSize);
    Facts.Text(" state ").Hex(d.RegionState);
    Pass = Pass && d.CpuStart == d.PhysicalStart && d.RegionState == kStateClosedAllocated;
    const UINT8* a = reinterpret_cast<const UINT8*>(&Map[i]);
    const UINT8* b = reinterpret_cast<const UINT8*>(&FrameworkMap[i]);
    for (UINTN k = 0; k < sizeof(EFI_SMRAM_DESCRIPTOR); ++k) Pass = Pass && a[k] == b[k];
  }
  // TSEG must be described where the inputs soundly place it, never over memory its registers do
  // not protect.
  const TsegPlacement Tseg = PlaceTseg(Fw);
  if (Tseg.Refusal != nullptr) {
    Facts.Text(", described although TSEG must be refused: ").Text(Tseg.Refusal);
    Pass = false;
  } else if (Map[1].PhysicalStart != Tseg.Base || Map[1].PhysicalSize != Tseg.Size) {
    Facts.Text(", TSEG expected at ").Hex(Tseg.Base).Text(" size ").Hex(Tseg.Size);
    Pass = false;
  }
  return Pass && Map[0].PhysicalStart == 0xA0000 && Map[0].PhysicalSize == 0x20000;
}

void SmmFacts(const SmmAccess& Access, EFI_STATUS Status, LineBuilder& Facts) {
  Facts.Text("status ").Hex(Status).Text(", region state ").Hex(RegionState(Access));
  Facts.Text(", OpenState ").Decimal(Access.Pi->OpenState).Text(", LockState ").Decimal(Access.Pi->LockState);
}

// Open succeeds and opens both regions, or finds the hardware lock set: EFI_DEVICE_ERROR and both
// regions locked. Which one is the board's to say; both platforms must say the same.
bool CheckSmmOpen(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  if (!LocateSmmAccess(Fw, &Access, Facts)) return false;
  const EFI_STATUS Status = Access.Pi->Open(Access.Pi);
  SmmFacts(Access, Status, Facts);
  const UINT64 State = RegionState(Access);
  return (Status == EFI_SUCCESS && State == kStateOpen && Access.Pi->OpenState == TRUE) ||
         (Status == EFI_DEVICE_ERROR && State == kStateLocked && Access.Pi->OpenState == FALSE);
}

// Close closes both regions, or finds the hardware lock (state OR locked), or is refused once the
// map says locked.
bool CheckSmmClose(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  if (!LocateSmmAccess(Fw, &Access, Facts)) return false;
  const UINT64 Before = RegionState(Access);
  const EFI_STATUS Status = Access.Pi->Close(Access.Pi);
  SmmFacts(Access, Status, Facts);
  const UINT64 State = RegionState(Access);
  return (Status == EFI_SUCCESS && State == kStateClosedAllocated && Access.Pi->OpenState == FALSE) ||
         (Status == EFI_DEVICE_ERROR && State == (Before | kStateLocked)) ||
         (Status == EFI_ACCESS_DENIED && Before == kStateLocked && State == Before);
}

// Lock (SMRAM not open at this point) locks both regions and sets the PI instance's LockState only.
bool CheckSmmLock(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  if (!LocateSmmAccess(Fw, &Access, Facts)) return false;
  const EFI_STATUS Status = Access.Pi->Lock(Access.Pi);
  SmmFacts(Access, Status, Facts);
  Facts.Text(", framework LockState ").Decimal(Access.Framework->LockState);
  return Status == EFI_SUCCESS && RegionState(Access) == kStateLocked && Access.Pi->LockState == TRUE &&
         Access.Framework->LockState == FALSE;
}

// Once locked, Open is refused through both interfaces, and a framework descriptor index past the
// map before anything else.
bool CheckSmmOpenRefused(Firmware& Fw, LineBuilder& Facts) {
  SmmAccess Access;
  if (!LocateSmmAccess(Fw, &Access, Facts)) return false;
  const EFI_STATUS Pi = Access.Pi->Open(Access.Pi);
  const EFI_STATUS Framework = Access.Framework->Open(Access.Framework, 0);
  const EFI_STATUS PastMap = Access.Framework->Open(Access.Framework, 2);
  Facts.Text("PI ").Hex(Pi).Text(", framework ").Hex(Framework).Text(", framework index 2 ").Hex(PastMap);
  Facts.Text(", region state ").Hex(RegionState(Access));
  return Pi == EFI_ACCESS_DENIED && Framework == EFI_ACCESS_DENIED && PastMap == EFI_INVALID_PARAMETER &&
         RegionState(Access) == kStateLocked;
}

UINT64 ReadLe(const UINT8* Bytes, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN i = 0; i < Width; ++i) Value |= static_cast<UINT64>(Bytes[i]) << (8 * i);
  return Value;
}

// The VT-d module signals its group, as it would once its DMAR structures are laid out; the
// driver's completion fills, for socket 0 and every present socket s (structure index 3 - s), the
// DRHD and RHSA register base, the DRHD flags (INCLUDE_PCI_ALL on socket 0's unit only) and the
// RHSA type and proximity domain, the ATSR type and flags, and the device scopes.
bool CheckDmarCompletion(Firmware& Fw, LineBuilder& Facts) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = Fw.Bs->LocateProtocol(&kDmarDataProtocolGuid2, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    Facts.Text("DmarDataProtocol not located (status ").Hex(Status).Text(")");
    return false;
  }
  auto* Dmar = static_cast<DMAR_DATA_PROTOCOL*>(Interface);
  const UINT8* Drhd = static_cast<const UINT8*>(Dmar->GetDrhdHeaders());
  const UINT8* Atsr = static_cast<const UINT8*>(Dmar->GetAtsrHeader());
  const UINT8* Rhsa = static_cast<const UINT8*>(Dmar->GetRhsaArray());
  VOID* ScopeBuffer = nullptr;
  const EFI_STATUS ScopeStatus = Dmar->GetDeviceScopeBuffer(&ScopeBuffer);
  if (Drhd == nullptr || Atsr == nullptr || Rhsa == nullptr || EFI_ERROR(ScopeStatus) || ScopeBuffer == nullptr) {
    Facts.Text("the module's structures are not all there (device scopes: status ").Hex(ScopeStatus).Text(")");
    return false;
  }
  const UINT8* Scopes = static_cast<const UINT8*>(ScopeBuffer);
  // What the module handed out, to tell a completion from none.
  const struct {
    const UINT8* At;
    UINTN Size;
  } Structures[] = {{Drhd, kDmarUnitCount * kDrhdHeaderSize}, {Atsr, kAtsrHeaderSize},
                    {Rhsa, kDmarUnitCount * kRhsaSize}, {Scopes, sizeof kDefaultDeviceScopes}};
  UINT8 Before[kDmarUnitCount * (kDrhdHeaderSize + kRhsaSize) + kAtsrHeaderSize + sizeof kDefaultDeviceScopes];
  UINTN Saved = 0;
  for (const auto& Structure : Structures) {
    for (UINTN i = 0; i < Structure.Size; ++i) Before[Saved++] = Structure.At[i];
  }

  Status = SignalGroup(Fw, kVtdDmarGroupGuid);
  if (EFI_ERROR(Status)) {
    Facts.Text("group not signalled (status ").Hex(Status).Text(")");
    return false;
  }
  // Without VT-d (FeatureLevel below 7) the driver registers no completion: nothing may change.
  if (RecordByte(Fw, kRecordFeatureLevel) < 7) {
    bool Unchanged = true;
    UINTN Compared = 0;
    for (const auto& Structure : Structures) {
      for (UINTN i = 0; i < Structure.Size; ++i) Unchanged = Unchanged && Before[Compared++] == Structure.At[i];
    }
    Facts.Text(Unchanged ? "VT-d not available, the structures left as the module handed them out"
                         : "VT-d not available, yet the structures changed");
    return Unchanged;
  }
  // Where each structure's handed-out bytes start in Before.
  const UINTN DrhdBefore = 0, AtsrBefore = kDmarUnitCount * kDrhdHeaderSize, RhsaBefore = AtsrBefore + kAtsrHeaderSize;
  auto AsHandedOut = [&](const UINT8* At, const UINT8* Was, UINTN Size) {
    bool Same = true;
    for (UINTN i = 0; i < Size; ++i) Same = Same && At[i] == Was[i];
    return Same;
  };
  bool Pass = true;
  bool Socket0LeftOut = false;
  for (UINTN Socket = 0; Socket < kSocketCount; ++Socket) {
    if (Socket != 0 && RecordByte(Fw, kRecordSocketValid + Socket) != 1) continue;
    const UINTN Index = 3 - Socket;
    const UINT8* Unit = Drhd + Index * kDrhdHeaderSize;
    const UINT8* Affinity = Rhsa + Index * kRhsaSize;
    const UINT64 Base = ReadLe(Unit + 8, 8);
    const UINT8 Flags = Unit[4];
    Facts.Text(Socket == 0 ? "" : ", ").Text("socket ").Decimal(Socket);
    // A unit the driver had no base for stays as the module handed it out.
    if (AsHandedOut(Unit, Before + DrhdBefore + Index * kDrhdHeaderSize, kDrhdHeaderSize) &&
        AsHandedOut(Affinity, Before + RhsaBefore + Index * kRhsaSize, kRhsaSize)) {
      Facts.Text(" left out");
      Socket0LeftOut = Socket0LeftOut || Socket == 0;
      continue;
    }
    Facts.Text(" unit at ").Hex(Base);
    Facts.Text(" flags ").Hex(Flags).Text(" RHSA type ").Decimal(ReadLe(Affinity, 2));
    Facts.Text(" domain ").Decimal(ReadLe(Affinity + 16, 4));
    Pass = Pass && Flags == (Socket == 0 ? 0x01 : 0x00) && ReadLe(Affinity, 2) == 3 && ReadLe(Affinity + 8, 8) == Base;
  }
  // An OS refuses a DMAR holding a live unit at register base 0 (an RHSA of type 3, or the
  // INCLUDE_PCI_ALL unit), and then remaps nothing: whoever wrote it, no unit may be left so.
  for (UINTN Index = 0; Index < kDmarUnitCount; ++Index) {
    const UINT8* Unit = Drhd + Index * kDrhdHeaderSize;
    const UINT8* Affinity = Rhsa + Index * kRhsaSize;
    const bool Live = ReadLe(Affinity, 2) == 3 || (Unit[4] & 0x01) != 0;
    if (Live && (ReadLe(Unit + 8, 8) == 0 || (ReadLe(Affinity, 2) == 3 && ReadLe(Affinity + 8, 8) == 0))) {
      Facts.Text(", a live unit at base 0 (socket ").Decimal(3 - Index).Text(")");
      Pass = false;
    }
  }
  // Without socket 0's unit the table stays whole as handed out; with it, the ATSR and the
  // default device scopes are written.
  if (Socket0LeftOut) {
    const bool Untouched = AsHandedOut(Atsr, Before + AtsrBefore, kAtsrHeaderSize) &&
                           AsHandedOut(Scopes, Before + RhsaBefore + kDmarUnitCount * kRhsaSize, sizeof kDefaultDeviceScopes);
    Facts.Text(Untouched ? ", ATSR and device scopes as handed out" : ", ATSR or device scopes changed");
    return Pass && Untouched;
  }
  Facts.Text(", ATSR type ").Decimal(ReadLe(Atsr, 2)).Text(" flags ").Hex(Atsr[4]);
  Pass = Pass && ReadLe(Atsr, 2) == 2 && Atsr[4] == 0;
  bool ScopesWritten = true;
  for (UINTN i = 0; i < sizeof kDefaultDeviceScopes; ++i) {
    ScopesWritten = ScopesWritten && Scopes[i] == kDefaultDeviceScopes[i / 8][i % 8];
  }
  Facts.Text(ScopesWritten ? ", the three default device scopes" : ", device scopes not the defaults");
  return Pass && ScopesWritten;
}

bool ChecksumIsZero(const UINT8* Table, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN i = 0; i < Length; ++i) Sum = static_cast<UINT8>(Sum + Table[i]);
  return Sum == 0;
}

// The ACPI tables as the operating system will find them: the FADT, and the DSDT it points to
// (X_DSDT when set, else DSDT), each whole, with its signature and a checksum that still sums to
// zero after the driver has patched or read them.
// The DSDT the FADT points to, found through the framework ACPI support protocol (its copies are
// given back); null with the facts of what is missing.
const EFI_ACPI_DESCRIPTION_HEADER* FindDsdt(Firmware& Fw, bool* FadtSound, LineBuilder& Facts);

// The value of the integer Name object Name (4 characters) declared in the AML of Table: NameOp
// (0x08), the name, then ZeroOp, OneOp, OnesOp or a Byte/Word/DWord/QWord constant (ACPI
// specification, "Data Objects Encoding"). False when no such declaration is there.
bool FindAmlInteger(const EFI_ACPI_DESCRIPTION_HEADER* Table, const char* Name, UINT64* Value) {
  const UINT8* Aml = reinterpret_cast<const UINT8*>(Table);
  for (UINTN i = sizeof *Table; i + 6 <= Table->Length; ++i) {
    if (Aml[i] != 0x08 || Aml[i + 1] != Name[0] || Aml[i + 2] != Name[1] || Aml[i + 3] != Name[2] ||
        Aml[i + 4] != Name[3]) {
      continue;
    }
    const UINT8 Prefix = Aml[i + 5];
    const UINTN Left = Table->Length - (i + 6);
    switch (Prefix) {
      case 0x00: *Value = 0; return true;
      case 0x01: *Value = 1; return true;
      case 0xFF: *Value = ~0ULL; return true;
      case 0x0A: if (Left >= 1) { *Value = ReadLe(Aml + i + 6, 1); return true; } break;
      case 0x0B: if (Left >= 2) { *Value = ReadLe(Aml + i + 6, 2); return true; } break;
      case 0x0C: if (Left >= 4) { *Value = ReadLe(Aml + i + 6, 4); return true; } break;
      case 0x0E: if (Left >= 8) { *Value = ReadLe(Aml + i + 6, 8); return true; } break;
      default: break;
    }
  }
  return false;
}

// The boot manager signals ready-to-boot, as before it starts a loader: UBN0, and UBNn of every
// present socket n, hold that socket's uncore bus where the DSDT declares them, and the DSDT keeps
// a sound checksum. A DSDT without the uncore
// devices (OVMF's) has nothing to rewrite and must come out as it went in.
bool CheckReadyToBoot(Firmware& Fw, LineBuilder& Facts) {
  const EFI_STATUS Status = SignalGroup(Fw, kReadyToBootGroupGuid);
  if (EFI_ERROR(Status)) {
    Facts.Text("group not signalled (status ").Hex(Status).Text(")");
    return false;
  }
  bool FadtSound = false;
  const EFI_ACPI_DESCRIPTION_HEADER* Dsdt = FindDsdt(Fw, &FadtSound, Facts);
  if (Dsdt == nullptr) return false;
  bool Pass = true;
  UINTN Found = 0;
  for (UINTN Socket = 0; Socket < kSocketCount; ++Socket) {
    const char Name[5] = {'U', 'B', 'N', static_cast<char>('0' + Socket), '\0'};
    UINT64 Value = 0;
    if (!FindAmlInteger(Dsdt, Name, &Value)) continue;
    Facts.Text(Found++ == 0 ? "" : ", ").Text(Name).Text(" ").Hex(Value);
    // Socket 0's name is always rewritten, the others' only for present sockets.
    if (Socket == 0 || RecordByte(Fw, kRecordSocketValid + Socket) == 1) {
      Pass = Pass && Value == RecordByte(Fw, kRecordUncoreBus + Socket);
    }
  }
  if (Found == 0) Facts.Text("no UBN0 to UBN3 in the DSDT");
  const bool Sound = ChecksumIsZero(reinterpret_cast<const UINT8*>(Dsdt), Dsdt->Length);
  Facts.Text(Sound ? ", DSDT checksum sound" : ", DSDT checksum broken");
  return Pass && Sound;
}

bool CheckAcpiTables(Firmware& Fw, LineBuilder& Facts) {
  bool FadtSound = false;
  const EFI_ACPI_DESCRIPTION_HEADER* Dsdt = FindDsdt(Fw, &FadtSound, Facts);
  if (Dsdt == nullptr) return false;
  const bool DsdtSound = ChecksumIsZero(reinterpret_cast<const UINT8*>(Dsdt), Dsdt->Length);
  Facts.Text(FadtSound ? "FADT checksum sound" : "FADT checksum broken");
  Facts.Text(DsdtSound ? ", DSDT signature and checksum sound" : ", DSDT checksum broken");
  return FadtSound && DsdtSound;
}

const EFI_ACPI_DESCRIPTION_HEADER* FindDsdt(Firmware& Fw, bool* FadtSoundOut, LineBuilder& Facts) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = Fw.Bs->LocateProtocol(&kAcpiSupportProtocolGuid2, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    Facts.Text("no ACPI support protocol (status ").Hex(Status).Text(")");
    return nullptr;
  }
  auto* Support = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Interface);
  UINT64 Dsdt = 0;
  bool FadtFound = false;
  bool FadtSound = false;
  for (INTN Index = 0; !FadtFound; ++Index) {
    VOID* Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version = 0;
    UINTN Handle = 0;
    if (EFI_ERROR(Support->GetAcpiTable(Support, Index, &Table, &Version, &Handle)) || Table == nullptr) break;
    const auto* Header = static_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(Table);
    if (Header->Signature == kFadtSignature && Header->Length > kFadtDsdt + 4) {
      const UINT8* Fadt = static_cast<const UINT8*>(Table);
      FadtFound = true;
      FadtSound = ChecksumIsZero(Fadt, Header->Length);
      Dsdt = Header->Length >= kFadtXDsdt + 8 ? ReadLe(Fadt + kFadtXDsdt, 8) : 0;
      if (Dsdt == 0) Dsdt = ReadLe(Fadt + kFadtDsdt, 4);
    }
    (void)Fw.Bs->FreePool(Table);
  }
  if (!FadtFound) {
    Facts.Text("no FADT among the tables");
    return nullptr;
  }
  *FadtSoundOut = FadtSound;
  if (Dsdt == 0) {
    Facts.Text("FADT without a DSDT");
    return nullptr;
  }
  const auto* DsdtHeader = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(static_cast<UINTN>(Dsdt));
  if (DsdtHeader->Signature != kDsdtSignature || DsdtHeader->Length < sizeof *DsdtHeader) {
    Facts.Text("the FADT's DSDT has no DSDT header");
    return nullptr;
  }
  return DsdtHeader;
}

bool CheckEntryStatus(EFI_STATUS EntryStatus, LineBuilder& Facts) {
  Facts.Text("returned ").Hex(EntryStatus);
  return EntryStatus == EFI_SUCCESS;
}

// The record a consumer locates equals the HOB's data: its first 851 bytes, or all of a shorter
// HOB's bytes with the rest zero.
bool CheckPlatformRecord(Firmware& Fw, LineBuilder& Facts) {
  if (Fw.RecordHob == nullptr) {
    Facts.Text("no platform HOB in the HOB list");
    return false;
  }
  VOID* Interface = nullptr;
  const EFI_STATUS Status = Fw.Bs->LocateProtocol(&kPlatformDataProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) {
    Facts.Text("not located (status ").Hex(Status).Text(")");
    return false;
  }
  const UINT8* Record = *static_cast<UINT8* const*>(Interface);
  if (Record == nullptr) {
    Facts.Text("located with a null record");
    return false;
  }
  for (UINTN i = 0; i < kRecordSize; ++i) {
    if (Record[i] != RecordByte(Fw, i)) {
      Facts.Text("record byte ").Decimal(i).Text(" is ").Hex(Record[i]).Text(", the HOB's ").Hex(RecordByte(Fw, i));
      return false;
    }
  }
  Facts.Text("record of ").Decimal(kRecordSize).Text(" bytes equal to the platform HOB's");
  return true;
}

// 32 bytes, boot-service access only, byte 31 (VtdAvailable) 1 exactly when FeatureLevel >= 7.
bool CheckSetupCpuFeatures(Firmware& Fw, LineBuilder& Facts) {
  UINT8 Data[64] = {};
  UINTN Size = sizeof Data;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = Fw.Rt->GetVariable(u"SetupCpuFeatures", &kSetupGuid, &Attributes, &Size, Data);
  if (EFI_ERROR(Status)) {
    Facts.Text("not readable (status ").Hex(Status).Text(")");
    return false;
  }
  Facts.Decimal(Size).Text(" bytes, attributes ").Hex(Attributes);
  if (Size < 32) return false;
  const UINT8 Expected = RecordByte(Fw, kRecordFeatureLevel) >= 7 ? 1 : 0;
  Facts.Text(", VtdAvailable ").Decimal(Data[31]);
  return Size == 32 && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Data[31] == Expected;
}

// "CspResetType" as a consumer reads it: pass when it holds what Expect says (absent, or 4 bytes
// of 128 with boot-service access only).
bool CheckResetRequest(Firmware& Fw, bool ExpectRequest, LineBuilder& Facts) {
  UINT8 Data[16] = {};
  UINTN Size = sizeof Data;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = Fw.Rt->GetVariable(u"CspResetType", &kSetupChangeGroupGuid, &Attributes, &Size, Data);
  if (Status == EFI_NOT_FOUND) {
    Facts.Text("no \"CspResetType\"");
    return !ExpectRequest;
  }
  if (EFI_ERROR(Status)) {
    Facts.Text("\"CspResetType\" not readable (status ").Hex(Status).Text(")");
    return false;
  }
  const UINT32 Value = static_cast<UINT32>(Data[0] | Data[1] << 8 | Data[2] << 16 | static_cast<UINT32>(Data[3]) << 24);
  Facts.Text("\"CspResetType\" ").Decimal(Size).Text(" bytes, attributes ").Hex(Attributes).Text(", value ").Decimal(Value);
  return ExpectRequest && Size == 4 && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Value == kResetRequest;
}

// The stored "Setup" after start-up: 1977 bytes, non-volatile with boot-service and runtime access,
// byte 205 refreshed from Device4FeatureHob (0 without the HOB).
bool CheckSetupDevice4Feature(Firmware& Fw, LineBuilder& Facts) {
  const UINT8* Hob = nullptr;
  UINTN HobSize = 0;
  const UINT8 Expected = FindGuidHob(Fw, kDevice4FeatureHobGuid, &Hob, &HobSize) && HobSize > 0 ? Hob[0] : 0;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Fw.Rt->GetVariable(u"Setup", &kSetupGuid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size <= kSetupDevice4Feature) {
    Facts.Text("no stored \"Setup\" holding byte 205 (status ").Hex(Status).Text(")");
    return false;
  }
  UINT8* Setup = nullptr;
  Status = Fw.Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID**>(&Setup));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for \"Setup\" (status ").Hex(Status).Text(")");
    return false;
  }
  Status = Fw.Rt->GetVariable(u"Setup", &kSetupGuid, &Attributes, &Size, Setup);
  bool Pass = false;
  if (EFI_ERROR(Status)) {
    Facts.Text("\"Setup\" not readable (status ").Hex(Status).Text(")");
  } else {
    Facts.Decimal(Size).Text(" bytes, attributes ").Hex(Attributes).Text(", byte 205 ").Decimal(Setup[kSetupDevice4Feature]);
    Facts.Text(HobSize > 0 ? ", Device4FeatureHob byte " : ", no Device4FeatureHob, expected ").Decimal(Expected);
    Pass = Size == kSetupSize && Attributes == kSetupAttributes && Setup[kSetupDevice4Feature] == Expected;
  }
  (void)Fw.Bs->FreePool(Setup);
  return Pass;
}

// The group signalled while Setup still holds its boot-time options: no reset is requested.
bool CheckSetupUnchanged(Firmware& Fw, LineBuilder& Facts) {
  const EFI_STATUS Status = SignalGroup(Fw, kSetupChangeGroupGuid);
  if (EFI_ERROR(Status)) {
    Facts.Text("group not signalled (status ").Hex(Status).Text(")");
    return false;
  }
  return CheckResetRequest(Fw, false, Facts);
}

// A per-port option of the first present socket changed in the stored Setup, then the group
// signalled: "CspResetType" holds 128. The stored Setup is put back afterwards.
bool CheckSetupChanged(Firmware& Fw, LineBuilder& Facts) {
  const UINTN Socket = FirstPresentSocket(Fw);
  if (Socket == kSocketCount) {
    Facts.Text("no socket present in the record");
    return false;
  }
  const UINTN Offset = kSetupPortOption + Socket;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = Fw.Rt->GetVariable(u"Setup", &kSetupGuid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size <= Offset) {
    Facts.Text("no stored \"Setup\" holding byte ").Decimal(Offset).Text(" (status ").Hex(Status).Text(")");
    return false;
  }
  UINT8* Setup = nullptr;
  Status = Fw.Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID**>(&Setup));
  if (EFI_ERROR(Status)) {
    Facts.Text("no pool for \"Setup\" (status ").Hex(Status).Text(")");
    return false;
  }
  bool Pass = false;
  Status = Fw.Rt->GetVariable(u"Setup", &kSetupGuid, &Attributes, &Size, Setup);
  UINT8 Original = 0;
  if (!EFI_ERROR(Status)) {
    Original = Setup[Offset];
    Setup[Offset] = static_cast<UINT8>(Original ^ 1);
    Status = Fw.Rt->SetVariable(u"Setup", &kSetupGuid, Attributes, Size, Setup);
  }
  if (EFI_ERROR(Status)) {
    Facts.Text("\"Setup\" not changed (status ").Hex(Status).Text(")");
  } else {
    Facts.Text("Setup byte ").Decimal(Offset).Text(" changed, ");
    Status = SignalGroup(Fw, kSetupChangeGroupGuid);
    if (EFI_ERROR(Status)) {
      Facts.Text("group not signalled (status ").Hex(Status).Text(")");
    } else {
      Pass = CheckResetRequest(Fw, true, Facts);
    }
    Setup[Offset] = Original;
    if (EFI_ERROR(Fw.Rt->SetVariable(u"Setup", &kSetupGuid, Attributes, Size, Setup))) {
      Facts.Text(", \"Setup\" not restored");
      Pass = false;
    }
  }
  (void)Fw.Bs->FreePool(Setup);
  return Pass;
}

class Reporter {
 public:
  explicit Reporter(const Output& Out) : Out_(Out) {}

  void Report(bool Pass, const char* Check, const LineBuilder& Facts) {
    LineBuilder Line;
    Line.Text(Pass ? "PASS " : "FAIL ").Text(Check).Text(": ").Text(Facts.c_str());
    Out_.Line(Out_.Context, Line.c_str());
    ++Count_;
    if (!Pass) ++Failed_;
  }

  UINTN Finish() {
    LineBuilder Line;
    Line.Text("DONE ").Decimal(Count_).Text(" checks, ").Decimal(Failed_).Text(" failed");
    Out_.Line(Out_.Context, Line.c_str());
    return Failed_;
  }

 private:
  Output Out_;
  UINTN Count_ = 0;
  UINTN Failed_ = 0;
};

}  // namespace

UINTN RunConsumerChecks(EFI_SYSTEM_TABLE* SystemTable, EFI_STATUS EntryStatus, const Output& Out) {
  Firmware Fw = {SystemTable, SystemTable->BootServices, SystemTable->RuntimeServices, nullptr, 0};
  FindRecordHob(Fw);
  Reporter Checks(Out);
  LineBuilder Facts;

  // Each check in the order a boot would meet them; the Setup-change checks come last because
  // they leave "CspResetType" behind.
  Checks.Report(CheckEntryStatus(EntryStatus, Facts), "entry point", Facts);
  Facts.Clear();
  Checks.Report(CheckPlatformRecord(Fw, Facts), "IioPlatformDataProtocol", Facts);
  Facts.Clear();
  Checks.Report(CheckSetupCpuFeatures(Fw, Facts), "SetupCpuFeatures", Facts);
  Facts.Clear();
  Checks.Report(CheckVariable(Fw, u"MemoryInfo", kMemoryInfoGuid, 137, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Facts),
                "MemoryInfo", Facts);
  Facts.Clear();
  Checks.Report(CheckMrcNvramData(Fw, Facts), "MrcNvramData", Facts);
  Facts.Clear();
  Checks.Report(CheckVariable(Fw, u"MEMORY DATA", kSmbiosMemoryDataGuid, 582, EFI_VARIABLE_BOOTSERVICE_ACCESS, Facts),
                "MEMORY DATA", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmInterfaces(Fw, Facts), "SMM access interfaces", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmCapabilities(Fw, Facts), "SMM access GetCapabilities", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmOpen(Fw, Facts), "SMM access Open", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmClose(Fw, Facts), "SMM access Close", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmLock(Fw, Facts), "SMM access Lock", Facts);
  Facts.Clear();
  Checks.Report(CheckSmmOpenRefused(Fw, Facts), "SMM access Open after Lock", Facts);
  Facts.Clear();
  Checks.Report(CheckDmarCompletion(Fw, Facts), "VtdDmarEventGroup", Facts);
  Facts.Clear();
  Checks.Report(CheckSetupDevice4Feature(Fw, Facts), "Setup byte 205", Facts);
  Facts.Clear();
  Checks.Report(CheckAcpiTables(Fw, Facts), "ACPI tables", Facts);
  Facts.Clear();
  Checks.Report(CheckReadyToBoot(Fw, Facts), "ready-to-boot group", Facts);
  Facts.Clear();
  Checks.Report(CheckSetupUnchanged(Fw, Facts), "Setup-change group, Setup unchanged", Facts);
  Facts.Clear();
  Checks.Report(CheckSetupChanged(Fw, Facts), "Setup-change group, per-port option changed", Facts);
  return Checks.Finish();
}

}  // namespace consumer_checks
