// The consumer checks (harness/consumer_checks.h): freestanding, for the simulator and the OVMF
// runner alike. GUIDs and record offsets are written out here from their registry text and the
// record's format, not taken from the driver's headers, so that a wrong constant in the driver
// shows up as a failed check instead of agreeing with itself.
#include "harness/consumer_checks.h"

#include "platform/hob.h"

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

// The platform record: 851 bytes; FeatureLevel at 560, SocketValid[4] at 577.
constexpr UINTN kRecordSize = 851;
constexpr UINTN kRecordFeatureLevel = 560;
constexpr UINTN kRecordSocketValid = 577;
constexpr UINTN kSocketCount = 4;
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

// The platform GUID HOB's data, walking the list the configuration table holds (PI HOB format);
// a HOB shorter than its header ends the walk.
void FindRecordHob(Firmware& Fw) {
  Fw.RecordHob = nullptr;
  Fw.RecordHobSize = 0;
  const UINT8* Hob = nullptr;
  for (UINTN i = 0; i < Fw.St->NumberOfTableEntries; ++i) {
    if (SameGuid(Fw.St->ConfigurationTable[i].VendorGuid, kHobListTableGuid)) {
      Hob = static_cast<const UINT8*>(Fw.St->ConfigurationTable[i].VendorTable);
    }
  }
  while (Hob != nullptr) {
    const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        SameGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name, kPlatformHobGuid)) {
      Fw.RecordHob = Hob + sizeof(EFI_HOB_GUID_TYPE);
      Fw.RecordHobSize = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return;
    }
    Hob += Header->HobLength;
  }
}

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
  Checks.Report(CheckSetupUnchanged(Fw, Facts), "Setup-change group, Setup unchanged", Facts);
  Facts.Clear();
  Checks.Report(CheckSetupChanged(Fw, Facts), "Setup-change group, per-port option changed", Facts);
  return Checks.Finish();
}

}  // namespace consumer_checks
