// The boot-services table of the simulated platform: its entries, its wiring to the pool, the
// event dispatcher and the handle database, and the services of no component of their own.
#include "sim/boot_services.h"

#include <array>
#include <cstring>

#include "sim/machine.h"

namespace sim {

namespace {

// Upper bound on the (GUID, interface) pairs of one variadic call: a list without its null
// terminator would otherwise be read without end.
constexpr size_t kMaxVariadicPairs = 64;

// Table entries are plain function pointers without a context argument, so each finds its object
// here, through the current machine. A call therefore acts on whichever machine is current, not on
// the one whose table the pointer was read from. That also lets one set of entries serve all
// machines, which Reset relies on when it copies a single built table. Entries for modelled
// services pass their arguments on unchanged.
BootServices& Bs() { return Machine::Current().boot(); }

// ---- Table entries -------------------------------------------------------------------------------

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Bs().RaiseTPL(NewTpl); }
VOID EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Bs().RestoreTPL(OldTpl); }
// Entries that end in Unsupported leave their parameters unnamed because they read none of them
// and write no output. A caller gets EFI_UNSUPPORTED and finds its result variables as it left
// them.
EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  return Bs().Unsupported("AllocatePages");
}
EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS, UINTN) { return Bs().Unsupported("FreePages"); }
EFI_STATUS EFIAPI GetMemoryMapEntry(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  return Bs().Unsupported("GetMemoryMap");
}
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Bs().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(VOID* Buffer) { return Bs().FreePool(Buffer); }
EFI_STATUS EFIAPI CreateEventEntry(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   VOID* NotifyContext, EFI_EVENT* Event) {
  return Bs().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}
EFI_STATUS EFIAPI SetTimerEntry(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return Bs().Unsupported("SetTimer"); }
EFI_STATUS EFIAPI WaitForEventEntry(UINTN, EFI_EVENT*, UINTN*) { return Bs().Unsupported("WaitForEvent"); }
EFI_STATUS EFIAPI SignalEventEntry(EFI_EVENT Event) { return Bs().SignalEvent(Event); }
EFI_STATUS EFIAPI CloseEventEntry(EFI_EVENT Event) { return Bs().CloseEvent(Event); }
EFI_STATUS EFIAPI CheckEventEntry(EFI_EVENT Event) { return Bs().CheckEvent(Event); }
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return Bs().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                                  VOID* NewInterface) {
  return Bs().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  return Bs().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return Bs().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyEntry(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  return Bs().RegisterProtocolNotify(Protocol, Event, Registration);
}
EFI_STATUS EFIAPI LocateHandleEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                    UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Bs().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePathEntry(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  return Bs().Unsupported("LocateDevicePath");
}
EFI_STATUS EFIAPI InstallConfigurationTableEntry(const EFI_GUID* Guid, VOID* Table) {
  return Bs().InstallConfigurationTable(Guid, Table);
}
EFI_STATUS EFIAPI LoadImageEntry(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  return Bs().Unsupported("LoadImage");
}
EFI_STATUS EFIAPI StartImageEntry(EFI_HANDLE, UINTN*, CHAR16**) { return Bs().Unsupported("StartImage"); }
// In UEFI a successful Exit does not come back to its caller. This one always does, so code placed
// after the call runs.
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return Bs().Unsupported("Exit"); }
EFI_STATUS EFIAPI UnloadImageEntry(EFI_HANDLE) { return Bs().Unsupported("UnloadImage"); }
EFI_STATUS EFIAPI ExitBootServicesEntry(EFI_HANDLE, UINTN) { return Bs().Unsupported("ExitBootServices"); }
EFI_STATUS EFIAPI GetNextMonotonicCountEntry(UINT64*) { return Bs().Unsupported("GetNextMonotonicCount"); }
// Returns at once with EFI_UNSUPPORTED; no time passes, real or simulated, in this entry.
EFI_STATUS EFIAPI StallEntry(UINTN) { return Bs().Unsupported("Stall"); }
EFI_STATUS EFIAPI SetWatchdogTimerEntry(UINTN, UINT64, UINTN, CHAR16*) { return Bs().Unsupported("SetWatchdogTimer"); }
EFI_STATUS EFIAPI ConnectControllerEntry(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  return Bs().Unsupported("ConnectController");
}
EFI_STATUS EFIAPI DisconnectControllerEntry(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Bs().Unsupported("DisconnectController");
}
EFI_STATUS EFIAPI OpenProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return Bs().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}
EFI_STATUS EFIAPI CloseProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle) {
  return Bs().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}
EFI_STATUS EFIAPI OpenProtocolInformationEntry(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**,
                                               UINTN*) {
  return Bs().Unsupported("OpenProtocolInformation");
}
EFI_STATUS EFIAPI ProtocolsPerHandleEntry(EFI_HANDLE, EFI_GUID***, UINTN*) {
  return Bs().Unsupported("ProtocolsPerHandle");
}
EFI_STATUS EFIAPI LocateHandleBufferEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                          VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
  return Bs().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return Bs().LocateProtocol(Protocol, Registration, Interface);
}

// Reads the (GUID, interface) pairs up to the null GUID pointer. False when the list is longer
// than kMaxVariadicPairs (taken as a missing terminator).
bool ReadPairs(__builtin_ms_va_list args, ProtocolPairs* pairs) {
  // Appends to `pairs` as it goes, so on false the vector still holds the pairs read so far and
  // the caller has to discard them.
  for (;;) {
    const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) {
      return true;
    }
    // Tested after the terminator and before the next append: 64 pairs followed by a null GUID are
    // accepted, while a 65th non-null GUID ends the read with false.
    if (pairs->size() == kMaxVariadicPairs) {
      return false;
    }
    // Read only once the GUID is known to be non-null, because the terminator has no interface
    // after it. Reading both up front would take one argument too many at the end of the list.
    VOID* interface = __builtin_va_arg(args, VOID*);
    pairs->emplace_back(guid, interface);
  }
}

// The (GUID, interface) pairs of a multiple-interface call; false (traced under `service`) when the
// list has no terminating null GUID.
bool ReadPairList(const char* service, __builtin_ms_va_list args,
                  ProtocolPairs* pairs) {
  // The failure is traced here because the callers then return without reaching the service.
  if (ReadPairs(args, pairs)) return true;
  Machine::Current().trace().Service(service, "no terminating null GUID", EFI_INVALID_PARAMETER);
  return false;
}

// The variadic entries use the Microsoft x64 calling convention, so the list is walked with the
// __builtin_ms_va_* forms; the ordinary va_list of a System V build would look for the arguments
// in the wrong places. The pairs are gathered into a container first, so that the service itself
// is not variadic.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  ProtocolPairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairList("InstallMultipleProtocolInterfaces", args, &pairs);
  // The list can be ended before the service runs, since the GUID and interface pointers have been
  // copied into `pairs`.
  __builtin_ms_va_end(args);
  // An unterminated list installs nothing, not even the pairs that were read before the limit.
  return terminated ? Bs().InstallMultipleProtocolInterfaces(Handle, pairs) : EFI_INVALID_PARAMETER;
}

// Works as the install entry does, except that the handle comes by value: there is no new handle
// to give back. An unterminated list likewise removes nothing.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...) {
  ProtocolPairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairList("UninstallMultipleProtocolInterfaces", args, &pairs);
  __builtin_ms_va_end(args);
  return terminated ? Bs().UninstallMultipleProtocolInterfaces(Handle, pairs) : EFI_INVALID_PARAMETER;
}

// The tracing is done in the entry, not in the member function, so that a driver's call is
// recorded, failed ones included, while the checksum BuildTable takes of its own table leaves no
// record.
EFI_STATUS EFIAPI CalculateCrc32Entry(VOID* Data, UINTN DataSize, UINT32* Crc32) {
  const EFI_STATUS status = Bs().CalculateCrc32(Data, DataSize, Crc32);
  Machine::Current().trace().Spelled(
      "CalculateCrc32", SpelledArgs().Add(TraceArg::Pointer("", Data)).Add(TraceArg::Number(" len=", DataSize)), status);
  return status;
}

VOID EFIAPI CopyMemEntry(VOID* Destination, VOID* Source, UINTN Length) {
  // memmove and not memcpy, because UEFI lets the source and destination of CopyMem overlap.
  std::memmove(Destination, Source, Length);
  // The service returns nothing, so the trace is given EFI_SUCCESS as its status.
  Machine::Current().trace().Spelled("CopyMem",
                                     SpelledArgs()
                                         .Add(TraceArg::Pointer("", Destination))
                                         .Add(TraceArg::Pointer(" <- ", Source))
                                         .Add(TraceArg::Number(" len=", Length)),
                                     EFI_SUCCESS);
}

VOID EFIAPI SetMemEntry(VOID* Buffer, UINTN Size, UINT8 Value) {
  // The UEFI order is buffer, size, value, whereas memset takes the value second; the two are
  // swapped here on purpose.
  std::memset(Buffer, Value, Size);
  Machine::Current().trace().Spelled("SetMem",
                                     SpelledArgs()
                                         .Add(TraceArg::Pointer("", Buffer))
                                         .Add(TraceArg::Number(" len=", Size))
                                         .Add(TraceArg::Number(" value=", Value)),
                                     EFI_SUCCESS);
}

EFI_STATUS EFIAPI CreateEventExEntry(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  return Bs().CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

BootServices::BootServices(Machine& machine)
    : machine_(machine), pool_(machine), dispatcher_(machine), database_(machine, pool_, dispatcher_) {
  // Building needs only table_ and the CRC routine, neither of which goes through
  // Machine::Current(), so it works even while the machine that owns this object is still being
  // constructed.
  BuildTable();
}

// Resets in the reverse of the constructor's order: the database was built on the pool and the
// dispatcher, so it is cleared before either of them.
void BootServices::Reset() {
  database_.Reset();
  dispatcher_.Reset();
  pool_.Reset();
  // The built table holds the same entries in every machine of the process: it is built and its
  // CRC taken once, then copied over whatever a driver wrote into this one.
  static const EFI_BOOT_SERVICES kBuilt = [this] {
    // Runs once per process, on the first object to be reset. BuildTable starts from a blank
    // table, so nothing a driver wrote into that first object's table gets into the shared copy.
    BuildTable();
    return table_;
  }();
  // Assigned in place, so the table keeps its address and pointers to it remain valid across a
  // reset.
  table_ = kBuilt;
}

// The table as a new one is, whatever a driver wrote into it.
void BootServices::BuildTable() {
  // Clearing everything first also sets Hdr.CRC32 to zero, the state the checksum below has to be
  // taken in.
  table_ = EFI_BOOT_SERVICES{};
  table_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // The major version is in the upper 16 bits and the minor in the lower, counted in tenths: 70
  // stands for 7.0, giving 0x00020046.
  table_.Hdr.Revision = (2u << 16) | 70u;  // UEFI 2.7
  table_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  table_.RaiseTPL = RaiseTplEntry;
  table_.RestoreTPL = RestoreTplEntry;
  table_.AllocatePages = AllocatePagesEntry;
  table_.FreePages = FreePagesEntry;
  table_.GetMemoryMap = GetMemoryMapEntry;
  table_.AllocatePool = AllocatePoolEntry;
  table_.FreePool = FreePoolEntry;
  table_.CreateEvent = CreateEventEntry;
  table_.SetTimer = SetTimerEntry;
  table_.WaitForEvent = WaitForEventEntry;
  table_.SignalEvent = SignalEventEntry;
  table_.CloseEvent = CloseEventEntry;
  table_.CheckEvent = CheckEventEntry;
  table_.InstallProtocolInterface = InstallProtocolInterfaceEntry;
  table_.ReinstallProtocolInterface = ReinstallProtocolInterfaceEntry;
  table_.UninstallProtocolInterface = UninstallProtocolInterfaceEntry;
  table_.HandleProtocol = HandleProtocolEntry;
  table_.Reserved = nullptr;
  table_.RegisterProtocolNotify = RegisterProtocolNotifyEntry;
  table_.LocateHandle = LocateHandleEntry;
  table_.LocateDevicePath = LocateDevicePathEntry;
  table_.InstallConfigurationTable = InstallConfigurationTableEntry;
  table_.LoadImage = LoadImageEntry;
  table_.StartImage = StartImageEntry;
  table_.Exit = ExitEntry;
  table_.UnloadImage = UnloadImageEntry;
  table_.ExitBootServices = ExitBootServicesEntry;
  table_.GetNextMonotonicCount = GetNextMonotonicCountEntry;
  table_.Stall = StallEntry;
  table_.SetWatchdogTimer = SetWatchdogTimerEntry;
  table_.ConnectController = ConnectControllerEntry;
  table_.DisconnectController = DisconnectControllerEntry;
  table_.OpenProtocol = OpenProtocolEntry;
  table_.CloseProtocol = CloseProtocolEntry;
  table_.OpenProtocolInformation = OpenProtocolInformationEntry;
  table_.ProtocolsPerHandle = ProtocolsPerHandleEntry;
  table_.LocateHandleBuffer = LocateHandleBufferEntry;
  table_.LocateProtocol = LocateProtocolEntry;
  table_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesEntry;
  table_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesEntry;
  table_.CalculateCrc32 = CalculateCrc32Entry;
  table_.CopyMem = CopyMemEntry;
  table_.SetMem = SetMemEntry;
  table_.CreateEventEx = CreateEventExEntry;
  // The checksum covers the whole table with its own CRC32 field still zero, as UEFI defines it,
  // and is stored only afterwards. Any new entry must be assigned above this point, or the stored
  // value will not match the table.
  UINT32 crc = 0;
  (void)CalculateCrc32(&table_, sizeof table_, &crc);
  table_.Hdr.CRC32 = crc;
}

BootServices::~BootServices() = default;

// Records the call and supplies the status in one step, which lets the entries of services that
// are not modelled be a single return statement.
EFI_STATUS BootServices::Unsupported(const char* service) {
  machine_.trace().Service(service, "not modelled", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// The dispatcher decides whether the event can be closed. Only then does the database end the
// protocol notifications tied to it; after a refused close they stay registered. EndNotifications
// runs with the event already closed, so it must not depend on the event being open.
EFI_STATUS BootServices::CloseEvent(EFI_EVENT event) {
  const EFI_STATUS status = dispatcher_.CloseEvent(event);
  if (status == EFI_SUCCESS) {
    database_.EndNotifications(event);
  }
  return status;
}

// ---- Miscellaneous -------------------------------------------------------------------------------

EFI_STATUS BootServices::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  // Checked ahead of everything else because the GUID is dereferenced below; the trace shows the
  // word null in its place.
  if (guid == nullptr) {
    machine_.trace().Spelled("InstallConfigurationTable", SpelledArgs().Add(TraceArg::Literal("null")),
                             EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = machine_.InstallConfigurationTable(*guid, table);
  // Traced before the event group is signalled, so whatever the notify functions record comes
  // after the installation that caused it.
  machine_.trace().Spelled("InstallConfigurationTable",
                           SpelledArgs().Add(TraceArg::Guid("", guid)).Add(TraceArg::Pointer(" table=", table)), status);
  if (status == EFI_SUCCESS) {
    // UEFI: installing a configuration table signals the event group of the table's GUID.
    dispatcher_.QueueGroup(*guid);
    // The group must be queued before this call, or its events would have to wait for a later
    // dispatch. A failed installation signals nothing.
    dispatcher_.Dispatch();
  }
  return status;
}

EFI_STATUS BootServices::CalculateCrc32(const VOID* data, UINTN size, UINT32* crc) {
  // An empty buffer is an error here, not a checksum of nothing, and *crc is left untouched on
  // this path.
  if (data == nullptr || size == 0 || crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as UEFI table headers use; a byte at a
  // time through the table of the eight bit steps.
  static constexpr auto kTable = [] {
    // Evaluated at compile time, so there is no start-up cost and no initialization order to
    // respect.
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
      uint32_t value = byte;
      // `0u - (value & 1u)` is all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied only for a set bit, without a branch. For byte 0x80, seven steps
      // merely shift it down to 1 and the eighth turns it into 0xEDB88320, which becomes
      // table[0x80].
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
      table[byte] = value;
    }
    return table;
  }();
  // Starting from all ones makes leading zero bytes count; from zero they would leave the value
  // unchanged.
  uint32_t value = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The low byte of the running value, combined with the next input byte, picks the table entry.
  // For the single byte 0x00 the index is 0xFF: 0x00FFFFFF ^ 0x2D02EF8D gives 0x2DFD1072, and the
  // final inversion yields 0xD202EF8D. The result is stored only after the loop, so `crc` may
  // point into the data being summed, which then counts with its old content.
  for (UINTN i = 0; i < size; ++i) value = (value >> 8) ^ kTable[(value ^ bytes[i]) & 0xFF];
  *crc = ~value;
  return EFI_SUCCESS;
}

}  // namespace sim
