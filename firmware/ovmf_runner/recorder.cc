// The call recorder (recorder.h). Freestanding: the OVMF runner links it into a UEFI application.
#include "firmware/ovmf_runner/recorder.h"

#include "platform/acpi.h"
#include "platform/boot_script_save.h"
#include "platform/cpu_enumeration.h"
#include "platform/dmar_data.h"
#include "platform/dxe_services.h"
#include "platform/pci_io.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/smm_access.h"
#include "platform/status_code.h"

namespace ovmf_recorder {
namespace {

// ---- Lines ------------------------------------------------------------------------------------

// One JSON object under construction. A line that does not fit is cut and marked, never written
// past its end; the host tools refuse a marked line.
class Json {
 public:
  // Each wrapper that records builds its Json as a local variable, so this much stack goes into
  // every line under construction. No heap is touched, and AllocatePool itself can therefore be
  // recorded.
  static constexpr UINTN kCapacity = 3072;

  // Copies text as it stands, with no quoting or escaping, so it is for JSON punctuation and
  // literals. Text of unknown content goes through String or Wide.
  Json& Raw(const char* Text) {
    while (*Text != '\0') Put(*Text++);
    return *this;
  }
  // Writes a quoted JSON string. Text must not be null, since it is dereferenced at once; Wide is
  // the one that accepts null.
  Json& String(const char* Text) {
    Put('"');
    for (; *Text != '\0'; ++Text) {
      const char c = *Text;
      // Quote and backslash get a backslash in front, and anything outside printable ASCII becomes
      // '?'. A newline in the text therefore cannot split the event line: a, newline, b comes out
      // as "a?b".
      if (c == '"' || c == '\\') Put('\\');
      Put(c >= 0x20 && c < 0x7F ? c : '?');
    }
    Put('"');
    return *this;
  }
  // The CHAR16 counterpart of String. A null pointer gives the empty string "", so GetVariableW
  // and SetVariableW can pass on a name the caller left null.
  Json& Wide(const CHAR16* Text) {
    Put('"');
    for (; Text != nullptr && *Text != 0; ++Text) {
      const CHAR16 c = *Text;
      if (c == '"' || c == '\\') Put('\\');
      // The range is tested on the full 16-bit value before the cast, so a character such as
      // 0x0141 becomes '?' and is not mistaken for its low byte 'A'.
      Put(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    Put('"');
    return *this;
  }
  // Writes the value as a quoted string without leading zeros, so that all 64 bits survive
  // whatever number type a JSON reader uses. Sixteen digits are enough for any UINT64.
  Json& Hex(UINT64 Value) {
    char Digits[16];
    UINTN Count = 0;
    // Digits come out lowest first and are put back in order below: 0x1A3 is stored as 3, A, 1 and
    // written "0x1A3". The do-while makes zero one digit, "0x0".
    do {
      Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
    Raw("\"0x");
    while (Count > 0) Put(Digits[--Count]);
    Put('"');
    return *this;
  }
  // Writes a bare JSON number, unlike Hex. The largest UINT64, 18446744073709551615, has exactly
  // the 20 digits the array holds.
  Json& Decimal(UINT64 Value) {
    char Digits[20];
    UINTN Count = 0;
    do {
      Digits[Count++] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) Put(Digits[--Count]);
    return *this;
  }
  // Writes the usual 8-4-4-4-12 text form, or a bare null for a null pointer.
  Json& Guid(const EFI_GUID* G) {
    if (G == nullptr) return Raw("null");
    // 32 hex digits, four dashes and the terminator.
    char Text[37];
    UINTN n = 0;
    // Takes a fixed number of digits, highest first, so leading zeros are kept: a Data2 of 0x092B
    // with Count 4 gives 092B.
    auto Digits = [&](UINT64 V, int Count) {
      for (int i = Count - 1; i >= 0; --i) Text[n++] = "0123456789ABCDEF"[(V >> (4 * i)) & 0xF];
    };
    Digits(G->Data1, 8);
    Text[n++] = '-';
    Digits(G->Data2, 4);
    Text[n++] = '-';
    Digits(G->Data3, 4);
    Text[n++] = '-';
    Digits(G->Data4[0], 2);
    Digits(G->Data4[1], 2);
    Text[n++] = '-';
    for (int i = 2; i < 8; ++i) Digits(G->Data4[i], 2);
    Text[n] = '\0';
    return String(Text);
  }
  // ,"Name": (a member after the first)
  Json& Key(const char* Name) {
    // The comma is written unconditionally, so an object needs a first member before Key can be
    // used on it. That is why Service opens args with the placeholder "_":0, which compare.cc
    // erases again.
    Raw(",\"").Raw(Name).Raw("\":");
    return *this;
  }
  // Terminates the text and returns a pointer to Buffer itself. The line has to be consumed while
  // the Json object is alive; Tail and Incomplete hand it straight to gOut.Line.
  const char* Finish() {
    if (Overflow) {
      Length = kCapacity - 32;
      Overflow = false;
      Raw("...\"cut\":true}");
    }
    Buffer[Length] = '\0';
    return Buffer;
  }

 private:
  // All text of the object passes through here, so this one test bounds every writer above. With a
  // capacity of 3072 the last character accepted lands at index 3038, and later ones only set
  // Overflow.
  void Put(char c) {
    if (Length + 33 >= kCapacity) {
      Overflow = true;
      return;
    }
    Buffer[Length++] = c;
  }
  char Buffer[kCapacity];
  UINTN Length = 0;
  bool Overflow = false;
};

// ---- State ------------------------------------------------------------------------------------

Platform gOut;
// EnterDriver and LeaveDriver switch it around the entry point. DriverScope switches it on again
// for callbacks into the driver and puts the earlier value back.
bool gActive = false;  // the driver is running
// Begin raises it and End lowers it for every wrapped call, recorded or not. A service the
// firmware calls while it serves another wrapped call sees a depth above zero and leaves no line.
UINTN gDepth = 0;      // wrapped calls under way
// The label Head puts on each line. It stays until something replaces it: SetPhase, a group event
// signalled by another module, a write of the variable "Setup", or an SMM access call from
// outside.
char gPhase[64] = "entry";
// Counts lines handed to gOut.Line, those of Incomplete included. compare.cc rejects a log whose
// number of event lines differs from the number announced in it.
UINTN gEvents = 0;

// Copies with truncation and always terminates. Capacity includes the terminator and must be at
// least 1; the 64 bytes of gPhase hold 63 characters.
void CopyText(char* Destination, UINTN Capacity, const char* Source) {
  UINTN i = 0;
  for (; Source[i] != '\0' && i + 1 < Capacity; ++i) Destination[i] = Source[i];
  Destination[i] = '\0';
}

// Compares all 16 bytes. A null A matches nothing, so wrappers can pass a caller's optional GUID
// without testing it first.
bool SameGuid(const EFI_GUID* A, const EFI_GUID& B) {
  if (A == nullptr) return false;
  const UINT8* a = reinterpret_cast<const UINT8*>(A);
  const UINT8* b = reinterpret_cast<const UINT8*>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the call whose return address is Return is one to record, and the wrapped call begun.
bool Begin(const void* Return) {
  // Three conditions: the driver is running, no other wrapped call is under way, and the return
  // address lies in the driver. The wrappers sit in tables and interfaces shared with other
  // modules, so the last one separates the driver's calls from theirs.
  const bool Record = gActive && gDepth == 0 && gOut.InDriver(gOut.Context, Return);
  // Raised even when the call is not recorded, so each Begin needs its End on every path. The test
  // above has to come first, or the outermost call would already count as nested.
  ++gDepth;
  return Record;
}
// Called right after the forwarded call and before the line is built, so the depth covers the
// firmware's work only.
void End() { --gDepth; }

// Runs a function of the driver that another module called (a notify function, an SMM access
// member): the driver is running, and nothing of the caller's is under way for it.
struct DriverScope {
  // The values found on entry, restored by the destructor. Scopes can therefore nest, as when one
  // notify function leads to another.
  bool Active;
  UINTN Depth;
  // Example: another module's SignalEvent is under way at depth 1 and the firmware runs the
  // driver's notify function inside it. Without the reset to 0 every call of that function would
  // look nested and go unrecorded; afterwards depth 1 is back for SignalEventW's End.
  DriverScope() : Active(gActive), Depth(gDepth) {
    gActive = true;
    gDepth = 0;
  }
  ~DriverScope() {
    gActive = Active;
    gDepth = Depth;
  }
};

// Gives an empty string for a status not listed. The lines carry the number beside the name, so
// such a status can still be told apart.
const char* StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_WRITE_PROTECTED: return "EFI_WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_VOLUME_FULL: return "EFI_VOLUME_FULL";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_NO_MAPPING: return "EFI_NO_MAPPING";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_NOT_STARTED: return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    case EFI_SECURITY_VIOLATION: return "EFI_SECURITY_VIOLATION";
    case EFI_WARN_UNKNOWN_GLYPH: return "EFI_WARN_UNKNOWN_GLYPH";
    case EFI_WARN_DELETE_FAILURE: return "EFI_WARN_DELETE_FAILURE";
    case EFI_WARN_WRITE_FAILURE: return "EFI_WARN_WRITE_FAILURE";
    case EFI_WARN_BUFFER_TOO_SMALL: return "EFI_WARN_BUFFER_TOO_SMALL";
    default: return "";
  }
}

// One entry of the GUID table below. It points at the GUID, so that must have static storage, as
// the constants here do.
struct NamedGuid {
  const EFI_GUID* Guid;
  const char* Name;
};
// Used twice: for its name in kProtocolNames, and by GroupPhase to recognise the event group whose
// signal starts a phase. The same holds for the next two groups.
constexpr EFI_GUID kReadyToBootGroup = {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr EFI_GUID kSetupChangeGroup = {0x308DD02C, 0x092B, 0x4123, {0xA2, 0xAF, 0x3E, 0xF4, 0x44, 0x0A, 0x6B, 0x4A}};
constexpr EFI_GUID kVtdDmarGroup = {0xE8794934, 0x4C77, 0x4C40, {0x97, 0x9E, 0x34, 0xD2, 0xA9, 0x03, 0xD3, 0xD8}};
constexpr EFI_GUID kPlatformDataProtocol = {0xB980C346, 0x4A52, 0x4A3B, {0x9A, 0xE3, 0x28, 0x71, 0xEF, 0xE4, 0x51, 0xB5}};

// Event groups stand beside protocols here because CreateEventExW names its group through the same
// lookup. A GUID missing from the table is still recorded by value, just without a name.
const NamedGuid kProtocolNames[] = {
    {&kPciRootBridgeIoProtocolGuid, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
    {&kS3SaveStateProtocolGuid, "EFI_S3_SAVE_STATE_PROTOCOL"},
    {&kFrameworkBootScriptSaveProtocolGuid, "EFI_BOOT_SCRIPT_SAVE_PROTOCOL"},
    {&kStatusCodeRuntimeProtocolGuid, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {&kAcpiSdtProtocolGuid, "EFI_ACPI_SDT_PROTOCOL"},
    {&kAcpiSupportProtocolGuid, "EFI_ACPI_SUPPORT_PROTOCOL"},
    {&kCpuEnumerationProtocolGuid, "CpuEnumerationProtocol"},
    {&kDmarDataProtocolGuid, "DmarDataProtocol"},
    {&kPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
    {&kSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL"},
    {&kFrameworkSmmAccessProtocolGuid, "EFI_SMM_ACCESS_PROTOCOL"},
    {&kPlatformDataProtocol, "IioPlatformDataProtocol"},
    {&kReadyToBootGroup, "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {&kSetupChangeGroup, "SetupChangeGroup"},
    {&kVtdDmarGroup, "VtdDmarEventGroup"},
};

// First match wins; null for an unknown GUID as well as for a null pointer. Callers then leave the
// name out or write the GUID itself.
const char* GuidName(const EFI_GUID* Guid) {
  for (const NamedGuid& Known : kProtocolNames) {
    if (SameGuid(Guid, *Known.Guid)) return Known.Name;
  }
  return nullptr;
}

// ---- Event lines ------------------------------------------------------------------------------

void Head(Json& J, const char* Kind) {
  // Opens the object and leaves it open for Tail to close. gPhase is read while the line is built,
  // which in the wrappers is after the forwarded call has returned.
  J.Raw("{\"kind\":").String(Kind).Key("phase").String(gPhase);
}

// Adds the call stack, closes the object and sends the line. Frame has to come from the wrapper's
// own FRAME, because the unwinding starts there.
void Tail(Json& J, void* Frame) {
  UINT64 Frames[24];
  // At most 24 frames are kept. compare.cc names them through the link map: the first known step
  // becomes the event's step and the last known one its handler.
  const UINTN Count = gOut.Frames(gOut.Context, Frame, Frames, 24);
  J.Key("frames").Raw("[");
  for (UINTN i = 0; i < Count; ++i) {
    if (i != 0) J.Raw(",");
    J.Hex(Frames[i]);
  }
  J.Raw("]}");
  gOut.Line(gOut.Context, J.Finish());
  ++gEvents;
}

// A service line: Head, then the service and "args":{ ... opened; the caller adds arguments with
// Arg and closes with Close.
void Service(Json& J, const char* Name) {
  // Leaves two objects open, the event and its args. Close ends the first with its "}" and Tail
  // the second, so a Service without a Close gives broken JSON.
  Head(J, "service");
  J.Key("service").String(Name).Key("args").Raw("{\"_\":0");
}
// Ends args before it writes the status, so arguments must all be added before this call. The
// status appears both as a number and as a name.
void Close(Json& J, EFI_STATUS Status, void* Frame) {
  J.Raw("}").Key("status").Hex(Status).Key("status_name").String(StatusName(Status));
  Tail(J, Frame);
}
// The GUID is always written and the name only when it is known, so a reader cannot count on
// "protocol" being there.
void Protocol(Json& J, const EFI_GUID* Guid) {
  J.Key("guid").Guid(Guid);
  if (const char* Name = GuidName(Guid)) J.Key("protocol").String(Name);
}

// Reads element Index of an array of Bits-wide values, low byte first, one byte at a time so that
// the buffer needs no alignment. With bytes 34 12 78 56 and 16 bits, index 0 gives 0x1234 and
// index 1 gives 0x5678. A null buffer gives 0.
UINT64 ReadWidth(const void* Buffer, UINTN Index, unsigned Bits) {
  if (Buffer == nullptr) return 0;
  const UINT8* p = static_cast<const UINT8*>(Buffer) + Index * (Bits / 8);
  UINT64 Value = 0;
  for (unsigned i = 0; i < Bits / 8; ++i) Value |= static_cast<UINT64>(p[i]) << (8 * i);
  return Value;
}

// The 32-bit FNV-1a hash, with its standard start value and prime. It stands in the record for the
// contents of a variable. Null data or size 0 gives the start value, 0x811C9DC5.
UINT32 Fnv1a(const void* Data, UINTN Size) {
  UINT32 Hash = 2166136261u;
  const UINT8* p = static_cast<const UINT8*>(Data);
  for (UINTN i = 0; p != nullptr && i < Size; ++i) Hash = (Hash ^ p[i]) * 16777619u;
  return Hash;
}

// A macro and not a function: it has to expand inside the wrapper, where level 0 is the wrapper's
// caller. In a helper it would yield an address in the wrapper, and InDriver would judge the wrong
// code.
#define RETURN_ADDRESS __builtin_return_address(0)
// Where the wrapper's return address is kept: the OVMF runner unwinds the driver's frames from
// there. (The host tool asks its own unwinder and takes no interest in it.)
#if defined(_WIN32)
extern "C" void* _AddressOfReturnAddress();  // a compiler intrinsic on Windows targets
// Also has to expand in the wrapper itself, since it gives the stack slot of the function it is
// used in.
#define FRAME _AddressOfReturnAddress()
#else
#define FRAME __builtin_frame_address(0)
#endif

// ---- Boot services ----------------------------------------------------------------------------

EFI_BOOT_SERVICES* gBs = nullptr;
// Complete copies of the service tables, taken in Install before any member is replaced. The
// wrappers forward through them; a call through the live table would come back to the wrapper.
EFI_BOOT_SERVICES gBsOriginal;
EFI_RUNTIME_SERVICES gRtOriginal;
// Filled only when Install finds the DXE services table. The GCD wrappers are put in place in the
// same step, so they cannot run without it.
EFI_DXE_SERVICES gDsOriginal;

void WrapInterface(const EFI_GUID* Guid, VOID* Interface);

// The pattern of nearly all wrappers: Begin, the forwarded call, End, then the line if the call
// counts, and the firmware's status returned unchanged. The line has size and type but not the
// address handed out.
EFI_STATUS EFIAPI AllocatePoolW(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.AllocatePool(PoolType, Size, Buffer);
  End();
  if (Record) {
    Json J;
    Service(J, "AllocatePool");
    J.Key("pool_type").Hex(PoolType).Key("size").Hex(Size);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI FreePoolW(VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.FreePool(Buffer);
  End();
  if (Record) {
    Json J;
    Service(J, "FreePool");
    // Pointers are reduced to null or "pointer", since the address itself would differ between two
    // runs that behave alike.
    J.Key("buffer").Raw(Buffer == nullptr ? "null" : "\"pointer\"");
    Close(J, Status, FRAME);
  }
  return Status;
}

// Notify functions of the driver run through a slot that marks the driver as running.
struct NotifySlot {
  // What the driver registered: its function and the context that function expects. The firmware
  // gets NotifyThroughSlot and the address of this slot in their place.
  EFI_EVENT_NOTIFY Function;
  VOID* Context;
};
// Slots are handed out in order and not taken back, neither when the event is closed nor when its
// creation fails. The limit is therefore on recorded creations with a notify function over the
// whole run, not on events alive at once.
constexpr UINTN kNotifySlots = 32;
// Static, because the firmware keeps the address of a slot as the event's context and may use it
// long after CreateEvent has returned.
NotifySlot gNotifySlots[kNotifySlots];
UINTN gNotifySlotCount = 0;

// The function the firmware really calls for the driver's events. It unpacks the slot and runs the
// driver's function with its own context.
VOID EFIAPI NotifyThroughSlot(EFI_EVENT Event, VOID* Context) {
  const NotifySlot* Slot = static_cast<const NotifySlot*>(Context);
  // Lives until the driver's function has returned, so all its service calls are recorded, even
  // after LeaveDriver.
  DriverScope Scope;
  Slot->Function(Event, Slot->Context);
}

// The events another module made with a group, so that signalling one names the phase.
struct GroupEvent {
  // Phase points at a string literal from GroupPhase, so nothing has to be copied or freed.
  EFI_EVENT Event;
  const char* Phase;
};
// Once the table is full, further group events are still created but not remembered, and
// signalling them leaves the phase as it is.
constexpr UINTN kGroupEvents = 32;
GroupEvent gGroupEvents[kGroupEvents];
UINTN gGroupEventCount = 0;

// Notify must be the driver's own function, not the slot trampoline, or every event would show the
// same address. compare.cc turns the address into a name through the link map.
void NotifyArgs(Json& J, UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify) {
  J.Key("type").Hex(Type).Key("tpl").Hex(Tpl);
  if (Notify != nullptr) J.Key("notify_address").Hex(gOut.CodeAddress(gOut.Context, reinterpret_cast<const void*>(Notify)));
}

// A record that cannot be whole says so in a line of its own, which the host tools refuse.
void Incomplete(const char* Reason) {
  // The "cut" member is what matters: LoadSerial in compare.cc stops at the first event that has
  // one and rejects the whole log, so a gap in the record cannot pass as agreement.
  Json J;
  J.Raw("{\"cut\":true,\"reason\":").String(Reason).Raw("}");
  gOut.Line(gOut.Context, J.Finish());
  ++gEvents;
}

// Replaces a driver notify function by the slot trampoline; false when there is none or the slots
// are used up (the record is then incomplete: the function's calls would go unseen).
bool Slotted(EFI_EVENT_NOTIFY* Notify, VOID** Context) {
  // An event without a notify function needs no slot, and none is used up.
  if (*Notify == nullptr) return false;
  // Function and context stay as they were, so the event still works for the driver; only the
  // record suffers.
  if (gNotifySlotCount == kNotifySlots) {
    Incomplete("more notify functions than the recorder has slots");
    return false;
  }
  NotifySlot& Slot = gNotifySlots[gNotifySlotCount++];
  // The driver's values are saved before the two pointers are overwritten below, because Notify
  // and Context are input and output at once.
  Slot.Function = *Notify;
  Slot.Context = *Context;
  *Notify = NotifyThroughSlot;
  *Context = &Slot;
  return true;
}

// Both arguments are copied first, since Slotted changes what it is given. The firmware receives
// the copies, while the line below reports the function and context the driver passed.
EFI_STATUS EFIAPI CreateEventW(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context, EFI_EVENT* Event) {
  const bool Record = Begin(RETURN_ADDRESS);
  EFI_EVENT_NOTIFY Function = Notify;
  VOID* FunctionContext = Context;
  // Only the driver's events are redirected. Those of other modules reach the firmware untouched.
  if (Record) Slotted(&Function, &FunctionContext);
  const EFI_STATUS Status = gBsOriginal.CreateEvent(Type, Tpl, Function, FunctionContext, Event);
  End();
  if (Record) {
    Json J;
    Service(J, "CreateEvent");
    NotifyArgs(J, Type, Tpl, Notify);
    J.Key("context").Raw(Context == nullptr ? "null" : "\"pointer\"");
    Close(J, Status, FRAME);
  }
  return Status;
}

// The phase another module's signal of this group starts, or null for any other group. The names
// begin with "signal " on purpose: compare.cc reorders handlers only within phases that start so.
const char* GroupPhase(const EFI_GUID* Group) {
  if (SameGuid(Group, kReadyToBootGroup)) return "signal ready-to-boot";
  if (SameGuid(Group, kSetupChangeGroup)) return "signal setup-change";
  if (SameGuid(Group, kVtdDmarGroup)) return "signal dmar";
  return nullptr;
}

EFI_STATUS EFIAPI CreateEventExW(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID* Context,
                                 const EFI_GUID* Group, EFI_EVENT* Event) {
  const bool Record = Begin(RETURN_ADDRESS);
  EFI_EVENT_NOTIFY Function = Notify;
  // The cast only lets Slotted store a slot address in the same variable; nothing is written
  // through the pointer.
  VOID* FunctionContext = const_cast<VOID*>(Context);
  if (Record) Slotted(&Function, &FunctionContext);
  const EFI_STATUS Status = gBsOriginal.CreateEventEx(Type, Tpl, Function, FunctionContext, Group, Event);
  End();
  if (Record) {
    Json J;
    Service(J, "CreateEventEx");
    NotifyArgs(J, Type, Tpl, Notify);
    J.Key("context").Raw(Context == nullptr ? "null" : "\"pointer\"");
    J.Key("group").Guid(Group);
    if (const char* Name = GuidName(Group)) J.Key("group_name").String(Name);
    Close(J, Status, FRAME);
  } else if (!EFI_ERROR(Status) && Event != nullptr && gGroupEventCount < kGroupEvents) {
    // Reached for events the recorder does not log, in practice those of other modules. The handle
    // in *Event is read only after success, when the firmware has filled it in.
    if (const char* Phase = GroupPhase(Group)) gGroupEvents[gGroupEventCount++] = {*Event, Phase};
  }
  return Status;
}

// Besides recording the driver's own signals, this is where the phase changes when another module
// signals one of the remembered groups.
EFI_STATUS EFIAPI SignalEventW(EFI_EVENT Event) {
  const bool Record = Begin(RETURN_ADDRESS);
  // Begin has already raised the depth, so 1 means an outermost call. Signals sent from inside
  // another wrapped call do not change the phase.
  if (!Record && gDepth == 1) {
    for (UINTN i = 0; i < gGroupEventCount; ++i) {
      // Set before the call is forwarded, because notify functions may run inside SignalEvent and
      // their lines need the new phase. The loop goes on after a match, so if a handle occurs
      // twice the later entry decides.
      if (gGroupEvents[i].Event == Event) CopyText(gPhase, sizeof gPhase, gGroupEvents[i].Phase);
    }
  }
  const EFI_STATUS Status = gBsOriginal.SignalEvent(Event);
  End();
  if (Record) {
    Json J;
    Service(J, "SignalEvent");
    Close(J, Status, FRAME);
  }
  return Status;
}

// Closing gives back neither the event's notify slot nor its entry among the group events.
EFI_STATUS EFIAPI CloseEventW(EFI_EVENT Event) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.CloseEvent(Event);
  End();
  if (Record) {
    Json J;
    Service(J, "CloseEvent");
    Close(J, Status, FRAME);
  }
  return Status;
}

// Records the GUID but leaves the interface alone. Interfaces the driver produces are wrapped in
// InstallMultipleW.
EFI_STATUS EFIAPI InstallProtocolInterfaceW(EFI_HANDLE* Handle, const EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                            VOID* Interface) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.InstallProtocolInterface(Handle, Guid, Type, Interface);
  End();
  if (Record) {
    Json J;
    Service(J, "InstallProtocolInterface");
    Protocol(J, Guid);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI HandleProtocolW(EFI_HANDLE Handle, const EFI_GUID* Guid, VOID** Interface) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.HandleProtocol(Handle, Guid, Interface);
  End();
  if (Record) {
    // Wraps the interface as soon as the driver has obtained it, before it can make a call through
    // it. The members are replaced in place, so the pointer the driver holds stays the same.
    if (!EFI_ERROR(Status) && Interface != nullptr) WrapInterface(Guid, *Interface);
    Json J;
    Service(J, "HandleProtocol");
    Protocol(J, Guid);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI RegisterProtocolNotifyW(const EFI_GUID* Guid, EFI_EVENT Event, VOID** Registration) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.RegisterProtocolNotify(Guid, Event, Registration);
  End();
  if (Record) {
    Json J;
    Service(J, "RegisterProtocolNotify");
    Protocol(J, Guid);
    Close(J, Status, FRAME);
  }
  return Status;
}

// The handles themselves are not recorded, only how many there are.
EFI_STATUS EFIAPI LocateHandleBufferW(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Guid, VOID* SearchKey,
                                      UINTN* Count, EFI_HANDLE** Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.LocateHandleBuffer(SearchType, Guid, SearchKey, Count, Buffer);
  End();
  if (Record) {
    Json J;
    Service(J, "LocateHandleBuffer");
    J.Key("search_type").Hex(SearchType);
    Protocol(J, Guid);
    J.Key("search_key").Raw(SearchKey == nullptr ? "null" : "\"pointer\"");
    // The firmware defines the count only on success, so a failed search has no "count" member at
    // all.
    if (!EFI_ERROR(Status) && Count != nullptr) J.Key("count").Hex(*Count);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI OpenProtocolW(EFI_HANDLE Handle, const EFI_GUID* Guid, VOID** Interface, EFI_HANDLE Agent,
                                EFI_HANDLE Controller, UINT32 Attributes) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.OpenProtocol(Handle, Guid, Interface, Agent, Controller, Attributes);
  End();
  if (Record) {
    // Wrapping the same interface again is harmless: WrapInterface recognises what it has already
    // replaced.
    if (!EFI_ERROR(Status) && Interface != nullptr) WrapInterface(Guid, *Interface);
    Json J;
    Service(J, "OpenProtocol");
    Protocol(J, Guid);
    J.Key("attributes").Hex(Attributes);
    Close(J, Status, FRAME);
  }
  return Status;
}

// The wrapper through which protocols usually come to be watched. Interfaces are wrapped only on
// calls that are recorded, so a lookup by another module changes nothing.
EFI_STATUS EFIAPI LocateProtocolW(const EFI_GUID* Guid, VOID* Registration, VOID** Interface) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.LocateProtocol(Guid, Registration, Interface);
  End();
  if (Record) {
    if (!EFI_ERROR(Status) && Interface != nullptr) WrapInterface(Guid, *Interface);
    Json J;
    Service(J, "LocateProtocol");
    Protocol(J, Guid);
    J.Key("registration").Raw(Registration == nullptr ? "null" : "\"pointer\"");
    Close(J, Status, FRAME);
  }
  return Status;
}

void WrapProduced(const EFI_GUID* Guid, VOID* Interface);

// Variadic in the table: (GUID, interface) pairs up to a null GUID. The driver installs at most
// three pairs at once; the wrapper takes eight pointers after the handle and hands all of them on,
// so that the firmware reads the same list.
EFI_STATUS EFIAPI InstallMultipleW(EFI_HANDLE* Handle, VOID* A1, VOID* A2, VOID* A3, VOID* A4, VOID* A5, VOID* A6,
                                   VOID* A7, VOID* A8) {
  // Read here and not in a helper, as in the other wrappers. The cast in Install lets this fixed
  // list of parameters stand in for the variadic member.
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gBsOriginal.InstallMultipleProtocolInterfaces(Handle, A1, A2, A3, A4, A5, A6, A7, A8);
  End();
  if (Record) {
    VOID* Arguments[] = {A1, A2, A3, A4, A5, A6, A7, A8};
    Json J;
    Service(J, "InstallMultipleProtocolInterfaces");
    J.Key("protocols").Raw("[");
    // Visits pairs at 0, 2, 4 and 6 and stops at the first null GUID. Slots after that are
    // whatever the caller's stack or registers held and must not be looked at. With two pairs,
    // Arguments[4] is null and the loop ends there.
    for (UINTN i = 0; i + 1 < 8 && Arguments[i] != nullptr; i += 2) {
      const EFI_GUID* Guid = static_cast<const EFI_GUID*>(Arguments[i]);
      if (i != 0) J.Raw(",");
      const char* Name = GuidName(Guid);
      if (Name != nullptr) {
        J.String(Name);
      } else {
        J.Guid(Guid);
      }
      // Only after a successful installation, so that an interface the firmware refused keeps its
      // own members.
      if (!EFI_ERROR(Status)) WrapProduced(Guid, Arguments[i + 1]);
    }
    J.Raw("]");
    Close(J, Status, FRAME);
  }
  return Status;
}

// ---- Runtime services -------------------------------------------------------------------------

EFI_STATUS EFIAPI GetVariableW(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* Size, VOID* Data) {
  const bool Record = Begin(RETURN_ADDRESS);
  // Size is input and output: the buffer's size before the call and the variable's after it. It
  // has to be saved now or size_in would show the result.
  const UINTN SizeIn = Size != nullptr ? *Size : 0;
  const EFI_STATUS Status = gRtOriginal.GetVariable(Name, Guid, Attributes, Size, Data);
  End();
  if (Record) {
    Json J;
    Service(J, "GetVariable");
    J.Key("variable").Wide(Name).Key("guid").Guid(Guid).Key("size_in").Hex(SizeIn);
    J.Key("attributes_out").Raw(Attributes == nullptr ? "null" : "\"pointer\"");
    // On EFI_BUFFER_TOO_SMALL the firmware reports the size needed, so it is worth recording too.
    // Asking for a 16-byte variable with size 0 gives size_in "0x0", size "0x10" and no hash.
    if (Size != nullptr && (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL)) J.Key("size").Hex(*Size);
    if (!EFI_ERROR(Status) && Attributes != nullptr) J.Key("attributes").Hex(*Attributes);
    // Hashes the bytes actually returned, and only on success, since otherwise Data need not hold
    // anything.
    if (!EFI_ERROR(Status) && Size != nullptr) J.Key("data_hash").Hex(Fnv1a(Data, *Size));
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI SetVariableW(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN Size, const VOID* Data) {
  const bool Record = Begin(RETURN_ADDRESS);
  // True when a caller outside the driver writes a variable named exactly "Setup", whatever its
  // GUID. The && chain stops at the first difference, so a shorter name is not read past its end,
  // and the test for 0 at index 5 rules out longer names.
  const bool Setup = !Record && gDepth == 1 && Name != nullptr && Name[0] == u'S' && Name[1] == u'e' &&
                     Name[2] == u't' && Name[3] == u'u' && Name[4] == u'p' && Name[5] == 0;
  // Has to precede the forwarded call, so that whatever the driver does in response to the write
  // carries this phase.
  if (Setup) CopyText(gPhase, sizeof gPhase, "set-setup");
  // Taken from the caller's data before the firmware sees it. A deletion with size 0 hashes to the
  // start value of Fnv1a.
  const UINT32 Hash = Fnv1a(Data, Size);
  const EFI_STATUS Status = gRtOriginal.SetVariable(Name, Guid, Attributes, Size, Data);
  End();
  if (Record) {
    Json J;
    Service(J, "SetVariable");
    J.Key("variable").Wide(Name).Key("guid").Guid(Guid).Key("attributes").Hex(Attributes).Key("size").Hex(Size);
    J.Key("data_hash").Hex(Hash);
    Close(J, Status, FRAME);
  }
  return Status;
}

// ---- DXE services (GCD) -----------------------------------------------------------------------

EFI_STATUS EFIAPI AddMemorySpaceW(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDsOriginal.AddMemorySpace(Type, Base, Length, Capabilities);
  End();
  if (Record) {
    Json J;
    Service(J, "AddMemorySpace");
    J.Key("type").Hex(Type).Key("base").Hex(Base).Key("length").Hex(Length).Key("capabilities").Hex(Capabilities);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI AllocateMemorySpaceW(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_MEMORY_TYPE Type, UINTN Alignment,
                                       UINT64 Length, EFI_PHYSICAL_ADDRESS* Base, EFI_HANDLE Image, EFI_HANDLE Device) {
  const bool Record = Begin(RETURN_ADDRESS);
  // Base carries the requested address in and the allocated one out, so the request is kept before
  // the call overwrites it. A null pointer counts as 0.
  const UINT64 BaseIn = Base != nullptr ? *Base : 0;
  const EFI_STATUS Status = gDsOriginal.AllocateMemorySpace(AllocateType, Type, Alignment, Length, Base, Image, Device);
  End();
  if (Record) {
    Json J;
    Service(J, "AllocateMemorySpace");
    J.Key("allocate_type").Hex(AllocateType).Key("type").Hex(Type).Key("alignment").Hex(Alignment);
    J.Key("length").Hex(Length).Key("base_in").Hex(BaseIn);
    J.Key("device").Raw(Device == nullptr ? "null" : "\"handle\"");
    // Present only on success. A failed allocation shows base_in alone.
    if (!EFI_ERROR(Status) && Base != nullptr) J.Key("base").Hex(*Base);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptorW(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDsOriginal.GetMemorySpaceDescriptor(Base, Descriptor);
  End();
  if (Record) {
    Json J;
    Service(J, "GetMemorySpaceDescriptor");
    // "address" is what was asked for and "base" the start of the region that contains it, so the
    // two may differ.
    J.Key("address").Hex(Base);
    if (!EFI_ERROR(Status) && Descriptor != nullptr) {
      J.Key("base").Hex(Descriptor->BaseAddress).Key("length").Hex(Descriptor->Length);
      J.Key("type").Hex(Descriptor->GcdMemoryType).Key("capabilities").Hex(Descriptor->Capabilities);
      J.Key("attributes").Hex(Descriptor->Attributes);
      // The owner's handle is reduced to whether there is one, since its value means nothing in
      // another run.
      J.Key("owned").Raw(Descriptor->ImageHandle == nullptr ? "false" : "true");
    }
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI SetMemorySpaceAttributesW(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDsOriginal.SetMemorySpaceAttributes(Base, Length, Attributes);
  End();
  if (Record) {
    Json J;
    Service(J, "SetMemorySpaceAttributes");
    J.Key("base").Hex(Base).Key("length").Hex(Length).Key("attributes").Hex(Attributes);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI AddIoSpaceW(EFI_GCD_IO_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDsOriginal.AddIoSpace(Type, Base, Length);
  End();
  if (Record) {
    Json J;
    Service(J, "AddIoSpace");
    J.Key("type").Hex(Type).Key("base").Hex(Base).Key("length").Hex(Length);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI AllocateIoSpaceW(EFI_GCD_ALLOCATE_TYPE AllocateType, EFI_GCD_IO_TYPE Type, UINTN Alignment,
                                   UINT64 Length, EFI_PHYSICAL_ADDRESS* Base, EFI_HANDLE Image, EFI_HANDLE Device) {
  const bool Record = Begin(RETURN_ADDRESS);
  // The same care as in AllocateMemorySpaceW: the requested base is saved before the firmware
  // replaces it.
  const UINT64 BaseIn = Base != nullptr ? *Base : 0;
  const EFI_STATUS Status = gDsOriginal.AllocateIoSpace(AllocateType, Type, Alignment, Length, Base, Image, Device);
  End();
  if (Record) {
    Json J;
    Service(J, "AllocateIoSpace");
    J.Key("allocate_type").Hex(AllocateType).Key("type").Hex(Type).Key("alignment").Hex(Alignment);
    J.Key("length").Hex(Length).Key("base_in").Hex(BaseIn);
    if (!EFI_ERROR(Status) && Base != nullptr) J.Key("base").Hex(*Base);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI GetIoSpaceDescriptorW(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDsOriginal.GetIoSpaceDescriptor(Base, Descriptor);
  End();
  if (Record) {
    Json J;
    Service(J, "GetIoSpaceDescriptor");
    J.Key("address").Hex(Base);
    // A failed lookup leaves the descriptor undefined, so only the address and the status are
    // written then.
    if (!EFI_ERROR(Status) && Descriptor != nullptr) {
      J.Key("base").Hex(Descriptor->BaseAddress).Key("length").Hex(Descriptor->Length);
      J.Key("type").Hex(Descriptor->GcdIoType);
      J.Key("owned").Raw(Descriptor->ImageHandle == nullptr ? "false" : "true");
    }
    Close(J, Status, FRAME);
  }
  return Status;
}

// ---- Protocols the driver locates -------------------------------------------------------------

// Root bridge: configuration cycles are read and write events of space "pci".
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gRootBridge = nullptr;
// The bridge's own members, saved by WrapInterface before it puts the wrappers in. They serve a
// single bridge, which is why a second one is not wrapped.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gPciRead = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gPciWrite = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gMemRead = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gMemWrite = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gIoRead = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM gIoWrite = nullptr;

// Writes the line for one root-bridge access. These lines have members of their own and no args,
// in contrast to Service lines; Old is null when no earlier value is known.
void Access(const char* Kind, const char* Space, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
            UINTN Count, const void* Buffer, const UINT64* Old, EFI_STATUS Status, void* Frame) {
  // The low two bits of the UEFI width give the element size, and the higher ones select the FIFO
  // and fill variants. Width 2 is 8 << 2 = 32 bits; the FIFO width 5 has 5 & 3 = 1 and gives 16.
  const unsigned Bits = 8u << (Width & 3);
  Json J;
  Head(J, Kind);
  J.Key("space").String(Space).Key("width").Decimal(Bits).Key("address").Hex(Address);
  // Left out for a single element, so its absence means 1.
  if (Count != 1) J.Key("count").Decimal(Count);
  // Only the first element is shown, even for a larger count, and a failed access shows 0 because
  // the buffer may hold nothing.
  J.Key("value").Hex(EFI_ERROR(Status) ? 0 : ReadWidth(Buffer, 0, Bits));
  if (Old != nullptr) J.Key("old").Hex(*Old);
  // The status appears only on failure, unlike in Service lines, which carry it always.
  if (EFI_ERROR(Status)) J.Key("status").Hex(Status).Key("status_name").String(StatusName(Status));
  Tail(J, Frame);
}

EFI_STATUS EFIAPI PciReadW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gPciRead(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("read", "pci", Width, Address, Count, Buffer, nullptr, Status, FRAME);
  return Status;
}

EFI_STATUS EFIAPI PciWriteW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  UINT64 Old = 0;
  // Reads the register before the write to have its old value. The read goes to the bridge's own
  // member and leaves no line, but it is an extra configuration cycle on the bus. Width & 3 turns
  // a FIFO or fill width into the plain one. Old starts at 0, so a narrow read leaves the upper
  // bytes clear.
  if (Record && Count == 1) (void)gPciRead(This, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width & 3), Address, 1, &Old);
  const EFI_STATUS Status = gPciWrite(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("write", "pci", Width, Address, Count, Buffer, Count == 1 ? &Old : nullptr, Status, FRAME);
  return Status;
}

// Accesses with space "mmio" count as events, but compare.cc places them in no category unless
// they also have "via" set to "root-bridge", so these lines are not compared.
EFI_STATUS EFIAPI MemReadW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gMemRead(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("read", "mmio", Width, Address, Count, Buffer, nullptr, Status, FRAME);
  return Status;
}

// No read precedes the write, in contrast to PciWriteW, so the line has no "old".
EFI_STATUS EFIAPI MemWriteW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gMemWrite(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("write", "mmio", Width, Address, Count, Buffer, nullptr, Status, FRAME);
  return Status;
}

EFI_STATUS EFIAPI IoReadW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gIoRead(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("read", "io", Width, Address, Count, Buffer, nullptr, Status, FRAME);
  return Status;
}

// Like MemWriteW, it records the value written without reading the port first.
EFI_STATUS EFIAPI IoWriteW(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID* Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gIoWrite(This, Width, Address, Count, Buffer);
  End();
  if (Record) Access("write", "io", Width, Address, Count, Buffer, nullptr, Status, FRAME);
  return Status;
}

// S3 save state: Write is variadic, (opcode, operands per opcode). The wrapper hands six operand
// slots on unchanged, which covers every opcode the driver records.
EFI_S3_SAVE_STATE_PROTOCOL* gSaveState = nullptr;
// The protocol's own Write, which takes a variable argument list; S3WriteW passes its six operand
// slots to it.
EFI_S3_SAVE_STATE_WRITE gS3Write = nullptr;

// Empty for an opcode not listed, which S3WriteW takes as the sign to write the number as well.
const char* OpcodeName(UINTN OpCode) {
  switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_IO_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE";
    default: return "";
  }
}

EFI_STATUS EFIAPI S3WriteW(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, UINTN A1, UINTN A2, UINTN A3,
                           UINTN A4, UINTN A5, UINTN A6) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gS3Write(This, OpCode, A1, A2, A3, A4, A5, A6);
  End();
  if (Record) {
    // The width is a 32-bit value passed in a full-size slot. The cast drops the upper half, which
    // the calling convention leaves undefined.
    const UINT32 Width = static_cast<UINT32>(A1);
    const unsigned Bits = 8u << (Width & 3);
    Json J;
    Head(J, "boot-script");
    J.Key("interface").String("s3-save-state").Key("opcode").String(OpcodeName(OpCode));
    if (OpcodeName(OpCode)[0] == '\0') J.Key("opcode_number").Hex(OpCode);
    J.Key("width").Decimal(Bits).Key("address").Hex(A2);
    // The opcodes come in two shapes. Plain writes pass width, address, count and a buffer;
    // read-write ones pass width, address, a pointer to the value and a pointer to the mask. This
    // decides how A3 and A4 are read.
    const bool ReadWrite = OpCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE ||
                           OpCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
                           OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
    if (ReadWrite) {
      // A read-write record has one value, still written as an array with count 1, so that both
      // shapes offer the same members.
      J.Key("count").Decimal(1).Key("values").Raw("[").Hex(ReadWidth(reinterpret_cast<const void*>(A3), 0, Bits)).Raw("]");
      J.Key("mask").Hex(ReadWidth(reinterpret_cast<const void*>(A4), 0, Bits));
    } else {
      const UINTN Count = A3;
      J.Key("count").Decimal(Count).Key("values").Raw("[");
      // At most 64 values are listed while "count" keeps the full number: a write of 100 elements
      // shows count 100 and 64 values.
      for (UINTN i = 0; i < Count && i < 64; ++i) {
        if (i != 0) J.Raw(",");
        J.Hex(ReadWidth(reinterpret_cast<const void*>(A4), i, Bits));
      }
      J.Raw("]");
    }
    J.Key("status").Hex(Status).Key("status_name").String(StatusName(Status));
    Tail(J, FRAME);
  }
  return Status;
}

EFI_STATUS_CODE_PROTOCOL* gStatusCode = nullptr;
EFI_REPORT_STATUS_CODE gReportStatusCode = nullptr;

// The "StatusCode." in the service name is what puts these lines into the status code category of
// compare.cc.
EFI_STATUS EFIAPI ReportStatusCodeW(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gReportStatusCode(Type, Value, Instance, CallerId, Data);
  End();
  if (Record) {
    Json J;
    Service(J, "StatusCode.ReportStatusCode");
    J.Key("type").Hex(Type).Key("value").Hex(Value).Key("instance").Hex(Instance);
    J.Key("caller_id").Guid(CallerId).Key("data").Raw(Data == nullptr ? "null" : "\"pointer\"");
    Close(J, Status, FRAME);
  }
  return Status;
}

// An ACPI table begins with four signature characters and no terminator, so they are copied to a
// five-byte array that adds one. The bytes D, M, A, R give "DMAR". A null table adds no member.
void TableSignature(Json& J, const void* Table) {
  if (Table == nullptr) return;
  const UINT8* Bytes = static_cast<const UINT8*>(Table);
  char Signature[5] = {static_cast<char>(Bytes[0]), static_cast<char>(Bytes[1]), static_cast<char>(Bytes[2]),
                       static_cast<char>(Bytes[3]), '\0'};
  J.Key("signature").String(Signature);
}

EFI_ACPI_SDT_PROTOCOL* gSdt = nullptr;
EFI_ACPI_GET_ACPI_TABLE2 gSdtGetAcpiTable = nullptr;

// Table is looked at only on success. The line names the table by its signature and not by its
// address.
EFI_STATUS EFIAPI SdtGetAcpiTableW(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version, UINTN* Key) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gSdtGetAcpiTable(Index, Table, Version, Key);
  End();
  if (Record) {
    Json J;
    Service(J, "AcpiSdt.GetAcpiTable");
    J.Key("index").Hex(Index);
    if (!EFI_ERROR(Status) && Table != nullptr) TableSignature(J, *Table);
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_ACPI_SUPPORT_PROTOCOL* gSupport = nullptr;
EFI_ACPI_GET_ACPI_TABLE gSupportGetAcpiTable = nullptr;

EFI_STATUS EFIAPI SupportGetAcpiTableW(EFI_ACPI_SUPPORT_PROTOCOL* This, INTN Index, VOID** Table,
                                       EFI_ACPI_TABLE_VERSION* Version, UINTN* Handle) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gSupportGetAcpiTable(This, Index, Table, Version, Handle);
  End();
  if (Record) {
    Json J;
    Service(J, "AcpiSupport.GetAcpiTable");
    // The index is signed here. The cast shows a negative one in two's complement, so -1 appears
    // as "0xFFFFFFFFFFFFFFFF".
    J.Key("index").Hex(static_cast<UINT64>(Index));
    if (!EFI_ERROR(Status) && Table != nullptr) TableSignature(J, *Table);
    Close(J, Status, FRAME);
  }
  return Status;
}

CPU_ENUMERATION_PROTOCOL* gEnumeration = nullptr;
CPU_ENUMERATION_GET_ENTRY gGetEntry = nullptr;

EFI_STATUS EFIAPI GetEntryW(CPU_ENUMERATION_PROTOCOL* This, UINT32 Index, UINT32* Id, UINT32* Threads, VOID* R1, VOID* R2) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gGetEntry(This, Index, Id, Threads, R1, R2);
  End();
  if (Record) {
    Json J;
    Service(J, "CpuEnumeration.GetEntry");
    J.Key("index").Hex(Index);
    // The outputs are optional and valid only on success, so each has its own test. A failed call,
    // such as the one that ends an enumeration, shows index and status alone.
    if (!EFI_ERROR(Status) && Id != nullptr) J.Key("id").Hex(*Id);
    if (!EFI_ERROR(Status) && Threads != nullptr) J.Key("threads").Hex(*Threads);
    Close(J, Status, FRAME);
  }
  return Status;
}

DMAR_DATA_PROTOCOL* gDmar = nullptr;
// A copy of the whole interface and not single pointers, since all the members wrapped here are
// forwarded through it.
DMAR_DATA_PROTOCOL gDmarOriginal;

// Writes the line for getters that return a pointer instead of a status. Frame is passed in
// because FRAME taken here would belong to this function and not to the wrapper.
void Structure(const char* Name, const VOID* Result, void* Frame) {
  Json J;
  Service(J, Name);
  J.Key("result").Raw(Result == nullptr ? "null" : "\"pointer\"");
  // There is no status to report, so success is written even for a null result; "result" tells the
  // two apart.
  Close(J, EFI_SUCCESS, Frame);
}

// Defines one wrapper per getter. The name in the line is made from the member, as in
// "DmarData.GetRhsaArray", and both address macros expand inside each generated function, as they
// must.
#define DMAR_GETTER(Member)                                           \
  VOID* EFIAPI Member##W() {                                          \
    const bool Record = Begin(RETURN_ADDRESS);                        \
    VOID* Result = gDmarOriginal.Member();                            \
    End();                                                            \
    if (Record) Structure("DmarData." #Member, Result, FRAME);        \
    return Result;                                                    \
  }
DMAR_GETTER(GetDrhdHeaders)
DMAR_GETTER(GetDmarHeader)
DMAR_GETTER(GetAtsrHeader)
DMAR_GETTER(GetRhsaArray)
DMAR_GETTER(GetRmrrHeader)
#undef DMAR_GETTER

EFI_STATUS EFIAPI GetDeviceScopeBufferW(VOID** Buffer) {
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = gDmarOriginal.GetDeviceScopeBuffer(Buffer);
  End();
  if (Record) {
    Json J;
    Service(J, "DmarData.GetDeviceScopeBuffer");
    Close(J, Status, FRAME);
  }
  return Status;
}

// PCI I/O instances the driver opens: up to a few, each member pair kept.
struct PciIoSlot {
  // The key: the wrappers are shared by all instances and find the members to call by the This
  // pointer they receive.
  EFI_PCI_IO_PROTOCOL* Interface;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
};
// Unlike the other protocols, this one has many instances, one per PCI function, so the saved
// members need a table. Entries are not removed.
constexpr UINTN kPciIoSlots = 16;
PciIoSlot gPciIo[kPciIoSlots];
UINTN gPciIoCount = 0;

// Serves two purposes: the wrappers look up the saved members, and WrapInterface sees whether an
// instance is already wrapped.
const PciIoSlot* PciIoOf(const EFI_PCI_IO_PROTOCOL* This) {
  for (UINTN i = 0; i < gPciIoCount; ++i) {
    if (gPciIo[i].Interface == This) return &gPciIo[i];
  }
  return nullptr;
}

EFI_STATUS EFIAPI PciIoGetLocationW(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function) {
  const PciIoSlot* Slot = PciIoOf(This);
  // Returns before Begin, so the depth stays balanced. It needs an interface pointer that was not
  // wrapped, for example a copy of a wrapped structure.
  if (Slot == nullptr) return EFI_INVALID_PARAMETER;
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = Slot->GetLocation(This, Segment, Bus, Device, Function);
  End();
  if (Record) {
    Json J;
    Service(J, "PciIo.GetLocation");
    // compare.cc uses these arguments as part of the event's identity, so that calls on different
    // PCI functions are not matched with each other.
    if (!EFI_ERROR(Status)) {
      if (Segment != nullptr) J.Key("segment").Hex(*Segment);
      if (Bus != nullptr) J.Key("bus").Hex(*Bus);
      if (Device != nullptr) J.Key("device").Hex(*Device);
      if (Function != nullptr) J.Key("function").Hex(*Function);
    }
    Close(J, Status, FRAME);
  }
  return Status;
}

EFI_STATUS EFIAPI PciIoAttributesW(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                   UINT64 Attributes, UINT64* Result) {
  const PciIoSlot* Slot = PciIoOf(This);
  if (Slot == nullptr) return EFI_INVALID_PARAMETER;
  const bool Record = Begin(RETURN_ADDRESS);
  const EFI_STATUS Status = Slot->Attributes(This, Operation, Attributes, Result);
  End();
  if (Record) {
    Json J;
    Service(J, "PciIo.Attributes");
    J.Key("operation").Hex(Operation).Key("attributes").Hex(Attributes);
    // The result pointer is optional, and its content counts only when the call succeeded.
    if (!EFI_ERROR(Status) && Result != nullptr) J.Key("result").Hex(*Result);
    Close(J, Status, FRAME);
  }
  return Status;
}

// Saves the members of a known interface and puts the wrappers in their place. This changes the
// one instance all modules share, so their calls pass through too and Begin filters them out. An
// unknown GUID is left alone.
void WrapInterface(const EFI_GUID* Guid, VOID* Interface) {
  if (Interface == nullptr) return;
  if (SameGuid(Guid, kPciRootBridgeIoProtocolGuid)) {
    auto* P = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(Interface);
    // Also keeps a second lookup of the same bridge from saving the wrappers as the originals,
    // after which each would call itself without end. The guards in the other branches do the
    // same.
    if (gRootBridge != nullptr) return;  // one root bridge: the driver locates the first
    gRootBridge = P;
    // Each member is saved before it is replaced below; the order matters, because the bridge may
    // be used as soon as a wrapper is in place.
    gPciRead = P->Pci.Read;
    gPciWrite = P->Pci.Write;
    gMemRead = P->Mem.Read;
    gMemWrite = P->Mem.Write;
    gIoRead = P->Io.Read;
    gIoWrite = P->Io.Write;
    P->Pci.Read = PciReadW;
    P->Pci.Write = PciWriteW;
    P->Mem.Read = MemReadW;
    P->Mem.Write = MemWriteW;
    P->Io.Read = IoReadW;
    P->Io.Write = IoWriteW;
  } else if (SameGuid(Guid, kS3SaveStateProtocolGuid)) {
    auto* P = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(Interface);
    if (gSaveState != nullptr) return;
    gSaveState = P;
    gS3Write = P->Write;
    // Write is variadic in the protocol while S3WriteW has fixed parameters, hence the cast.
    P->Write = reinterpret_cast<EFI_S3_SAVE_STATE_WRITE>(S3WriteW);
  } else if (SameGuid(Guid, kStatusCodeRuntimeProtocolGuid)) {
    auto* P = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Interface);
    if (gStatusCode != nullptr) return;
    gStatusCode = P;
    gReportStatusCode = P->ReportStatusCode;
    P->ReportStatusCode = ReportStatusCodeW;
  } else if (SameGuid(Guid, kAcpiSdtProtocolGuid)) {
    auto* P = static_cast<EFI_ACPI_SDT_PROTOCOL*>(Interface);
    if (gSdt != nullptr) return;
    gSdt = P;
    gSdtGetAcpiTable = P->GetAcpiTable;
    P->GetAcpiTable = SdtGetAcpiTableW;
  } else if (SameGuid(Guid, kAcpiSupportProtocolGuid)) {
    auto* P = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Interface);
    if (gSupport != nullptr) return;
    gSupport = P;
    gSupportGetAcpiTable = P->GetAcpiTable;
    P->GetAcpiTable = SupportGetAcpiTableW;
  } else if (SameGuid(Guid, kCpuEnumerationProtocolGuid)) {
    auto* P = static_cast<CPU_ENUMERATION_PROTOCOL*>(Interface);
    if (gEnumeration != nullptr) return;
    gEnumeration = P;
    gGetEntry = P->GetEntry;
    P->GetEntry = GetEntryW;
  } else if (SameGuid(Guid, kDmarDataProtocolGuid)) {
    auto* P = static_cast<DMAR_DATA_PROTOCOL*>(Interface);
    if (gDmar != nullptr) return;
    gDmar = P;
    // Must come before the assignments below, or the copy would hold the wrappers.
    gDmarOriginal = *P;
    P->GetDrhdHeaders = GetDrhdHeadersW;
    P->GetDmarHeader = GetDmarHeaderW;
    P->GetAtsrHeader = GetAtsrHeaderW;
    P->GetRhsaArray = GetRhsaArrayW;
    P->GetRmrrHeader = GetRmrrHeaderW;
    P->GetDeviceScopeBuffer = GetDeviceScopeBufferW;
  } else if (SameGuid(Guid, kPciIoProtocolGuid)) {
    auto* P = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
    if (PciIoOf(P) != nullptr) return;
    // With no slot left the instance stays usable but unwatched, and the record is marked as
    // incomplete.
    if (gPciIoCount == kPciIoSlots) {
      Incomplete("more PCI I/O instances than the recorder has slots");
      return;
    }
    gPciIo[gPciIoCount++] = {P, P->GetLocation, P->Attributes};
    P->GetLocation = PciIoGetLocationW;
    P->Attributes = PciIoAttributesW;
  }
}

// ---- SMM access interfaces the driver installs ------------------------------------------------

EFI_SMM_ACCESS2_PROTOCOL* gAccess2 = nullptr;
// The driver's own functions, copied when it installs the interface. The wrappers below call them
// through this copy.
EFI_SMM_ACCESS2_PROTOCOL gAccess2Original;
EFI_SMM_ACCESS_PROTOCOL* gAccess = nullptr;
EFI_SMM_ACCESS_PROTOCOL gAccessOriginal;

// The phase of an SMM access call another module makes; the driver's own calls keep theirs.
void SmmPhase(const char* Operation, bool Framework, UINTN Index) {
  // Relies on being called before the wrapper's DriverScope, which sets gActive and would make
  // every call look like the driver's own.
  if (gActive) return;
  // Builds names such as "smm open" or, for the framework interface, "smm fw-open:2". The
  // operation stops at 40 characters; a colon, six digits and the terminator then end exactly at
  // index 47.
  char Phase[48];
  UINTN n = 0;
  for (const char* p = "smm "; *p != '\0'; ++p) Phase[n++] = *p;
  if (Framework) {
    for (const char* p = "fw-"; *p != '\0'; ++p) Phase[n++] = *p;
  }
  for (const char* p = Operation; *p != '\0' && n < 40; ++p) Phase[n++] = *p;
  if (Framework) {
    Phase[n++] = ':';
    char Digits[20];
    UINTN Count = 0;
    // Collects the lowest digits first, at most six of them, and the loop below reverses them:
    // index 12 is stored as 2, 1 and written "12".
    do {
      Digits[Count++] = static_cast<char>('0' + Index % 10);
      Index /= 10;
    } while (Index != 0 && Count < 6);
    while (Count > 0) Phase[n++] = Digits[--Count];
  }
  Phase[n] = '\0';
  CopyText(gPhase, sizeof gPhase, Phase);
}

// Here the direction is reversed: others call into the driver. The wrapper writes no line of its
// own; it names the phase and lets the driver's service calls inside be recorded.
EFI_STATUS EFIAPI Access2OpenW(EFI_SMM_ACCESS2_PROTOCOL* This) {
  SmmPhase("open", false, 0);
  // Lasts until the driver's function has returned, since the destructor runs after the return
  // value has been computed.
  DriverScope Scope;
  return gAccess2Original.Open(This);
}
EFI_STATUS EFIAPI Access2CloseW(EFI_SMM_ACCESS2_PROTOCOL* This) {
  SmmPhase("close", false, 0);
  DriverScope Scope;
  return gAccess2Original.Close(This);
}
EFI_STATUS EFIAPI Access2LockW(EFI_SMM_ACCESS2_PROTOCOL* This) {
  SmmPhase("lock", false, 0);
  DriverScope Scope;
  return gAccess2Original.Lock(This);
}
EFI_STATUS EFIAPI Access2CapabilitiesW(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  SmmPhase("capabilities", false, 0);
  DriverScope Scope;
  return gAccess2Original.GetCapabilities(This, Size, Map);
}
// The framework interface addresses one SMRAM region per call, so its phase includes the index.
EFI_STATUS EFIAPI AccessOpenW(EFI_SMM_ACCESS_PROTOCOL* This, UINTN Index) {
  SmmPhase("open", true, Index);
  DriverScope Scope;
  return gAccessOriginal.Open(This, Index);
}
EFI_STATUS EFIAPI AccessCloseW(EFI_SMM_ACCESS_PROTOCOL* This, UINTN Index) {
  SmmPhase("close", true, Index);
  DriverScope Scope;
  return gAccessOriginal.Close(This, Index);
}
EFI_STATUS EFIAPI AccessLockW(EFI_SMM_ACCESS_PROTOCOL* This, UINTN Index) {
  SmmPhase("lock", true, Index);
  DriverScope Scope;
  return gAccessOriginal.Lock(This, Index);
}
EFI_STATUS EFIAPI AccessCapabilitiesW(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  // This member has no index, so the phase ends in ":0".
  SmmPhase("capabilities", true, 0);
  DriverScope Scope;
  return gAccessOriginal.GetCapabilities(This, Size, Map);
}

// The counterpart of WrapInterface for interfaces the driver offers. Only the first instance of
// each is wrapped, which also keeps the saved copy from being overwritten with wrappers.
void WrapProduced(const EFI_GUID* Guid, VOID* Interface) {
  if (Interface == nullptr) return;
  if (SameGuid(Guid, kSmmAccess2ProtocolGuid) && gAccess2 == nullptr) {
    gAccess2 = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(Interface);
    // Copied before the members are replaced, so the wrappers reach the driver's functions and not
    // themselves.
    gAccess2Original = *gAccess2;
    gAccess2->Open = Access2OpenW;
    gAccess2->Close = Access2CloseW;
    gAccess2->Lock = Access2LockW;
    gAccess2->GetCapabilities = Access2CapabilitiesW;
  } else if (SameGuid(Guid, kFrameworkSmmAccessProtocolGuid) && gAccess == nullptr) {
    gAccess = static_cast<EFI_SMM_ACCESS_PROTOCOL*>(Interface);
    gAccessOriginal = *gAccess;
    gAccess->Open = AccessOpenW;
    gAccess->Close = AccessCloseW;
    gAccess->Lock = AccessLockW;
    gAccess->GetCapabilities = AccessCapabilitiesW;
  }
}

}  // namespace

// Call it once, before the driver starts. A second call would copy the wrappers over the saved
// originals, and each wrapper would then call itself. Out is copied, but its Context must stay
// valid as long as lines are written.
void Install(EFI_SYSTEM_TABLE* SystemTable, const Platform& Out) {
  gOut = Out;
  EFI_BOOT_SERVICES* Bs = SystemTable->BootServices;
  gBs = Bs;
  // The copy has to be complete before the first assignment below.
  gBsOriginal = *Bs;
  Bs->AllocatePool = AllocatePoolW;
  Bs->FreePool = FreePoolW;
  Bs->CreateEvent = CreateEventW;
  Bs->CreateEventEx = CreateEventExW;
  Bs->SignalEvent = SignalEventW;
  Bs->CloseEvent = CloseEventW;
  Bs->InstallProtocolInterface = InstallProtocolInterfaceW;
  Bs->HandleProtocol = HandleProtocolW;
  Bs->RegisterProtocolNotify = RegisterProtocolNotifyW;
  Bs->LocateHandleBuffer = LocateHandleBufferW;
  Bs->OpenProtocol = OpenProtocolW;
  Bs->LocateProtocol = LocateProtocolW;
  // The table's member is variadic and the wrapper is not, so the types need a cast.
  Bs->InstallMultipleProtocolInterfaces = reinterpret_cast<EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES>(InstallMultipleW);

  EFI_RUNTIME_SERVICES* Rt = SystemTable->RuntimeServices;
  gRtOriginal = *Rt;
  Rt->GetVariable = GetVariableW;
  Rt->SetVariable = SetVariableW;

  // The DXE services are not part of the system table and are found by GUID among the
  // configuration tables. The first match is used; without one, GCD calls go unrecorded and
  // everything else still works.
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (!SameGuid(&SystemTable->ConfigurationTable[i].VendorGuid, kDxeServicesTableGuid)) continue;
    auto* Ds = static_cast<EFI_DXE_SERVICES*>(SystemTable->ConfigurationTable[i].VendorTable);
    gDsOriginal = *Ds;
    Ds->AddMemorySpace = AddMemorySpaceW;
    Ds->AllocateMemorySpace = AllocateMemorySpaceW;
    Ds->GetMemorySpaceDescriptor = GetMemorySpaceDescriptorW;
    Ds->SetMemorySpaceAttributes = SetMemorySpaceAttributesW;
    Ds->AddIoSpace = AddIoSpaceW;
    Ds->AllocateIoSpace = AllocateIoSpaceW;
    Ds->GetIoSpaceDescriptor = GetIoSpaceDescriptorW;
    break;
  }
}

// The text is copied, so the caller's string need not outlive the call. More than 63 characters
// are cut off.
void SetPhase(const char* Phase) { CopyText(gPhase, sizeof gPhase, Phase); }

// Call it directly before the driver's entry point. The depth starts at 0 whatever happened
// before, so the driver's first call counts as outermost.
void EnterDriver() {
  gActive = true;
  gDepth = 0;
}

// From here on only code that runs under a DriverScope is recorded: the driver's notify functions
// and its SMM access members.
void LeaveDriver() { gActive = false; }

// The number of lines sent so far, for an end mark that lets a reader notice lost output.
UINTN EventCount() { return gEvents; }

}  // namespace ovmf_recorder
