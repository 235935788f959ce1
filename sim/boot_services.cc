// Boot services of the simulated platform: pool, handle database, events and TPL dispatch.
#include "sim/boot_services.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine.h"

namespace sim {

// ---- Internal records ----------------------------------------------------------------------------

struct BootServices::Event {
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  const void* context = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  bool closed = false;
  bool queued = false;
  bool signalled = false;  // EVT_NOTIFY_WAIT and plain events: the signalled state
  std::string phase;
  std::string closed_phase;
  uint64_t signals = 0;
  uint64_t notifies = 0;
};

struct BootServices::Interface {
  EFI_GUID protocol{};
  void* interface = nullptr;
};

struct BootServices::Handle {
  uint64_t id = 0;
  bool alive = true;
  std::vector<Interface> interfaces;
};

// A RegisterProtocolNotify registration: its key is the address of this record. `pending` holds
// the installations made since the registration that LocateProtocol / LocateHandle have not yet
// handed out.
struct BootServices::Registration {
  EFI_GUID protocol{};
  Event* event = nullptr;
  bool closed = false;
  std::deque<std::pair<Handle*, void*>> pending;
};

namespace {

// Pool geometry: blocks are 8-byte aligned (UEFI pool alignment) and followed by guard bytes.
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xFD;
constexpr uint8_t kNewPoolFill = 0xAF;    // fresh pool has no defined content
constexpr uint8_t kFreedPoolFill = 0xDF;  // so a stale pointer reads a recognisable pattern
// Larger requests than the simulated machine's memory could hold fail as on a real board.
constexpr UINTN kMaxPoolBlock = UINTN(1) << 32;

constexpr UINT32 kKnownEventTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                    EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

constexpr UINT32 kOpenProtocolAttributes = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER |
                                           EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Upper bound on the (GUID, interface) pairs of one variadic call: a list without its null
// terminator would otherwise be read without end.
constexpr size_t kMaxVariadicPairs = 64;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Ptr(const void* pointer) { return Hex(reinterpret_cast<uintptr_t>(pointer)); }

std::string GuidText(const EFI_GUID* guid) { return guid == nullptr ? std::string("null") : GuidToString(*guid); }

BootServices& Bs() { return Machine::Current().boot(); }

// ---- Table entries -------------------------------------------------------------------------------

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Bs().RaiseTPL(NewTpl); }
VOID EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Bs().RestoreTPL(OldTpl); }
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
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return Bs().Unsupported("Exit"); }
EFI_STATUS EFIAPI UnloadImageEntry(EFI_HANDLE) { return Bs().Unsupported("UnloadImage"); }
EFI_STATUS EFIAPI ExitBootServicesEntry(EFI_HANDLE, UINTN) { return Bs().Unsupported("ExitBootServices"); }
EFI_STATUS EFIAPI GetNextMonotonicCountEntry(UINT64*) { return Bs().Unsupported("GetNextMonotonicCount"); }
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
bool ReadPairs(__builtin_ms_va_list args, std::vector<std::pair<const EFI_GUID*, VOID*>>* pairs) {
  for (;;) {
    const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) {
      return true;
    }
    if (pairs->size() == kMaxVariadicPairs) {
      return false;
    }
    VOID* interface = __builtin_va_arg(args, VOID*);
    pairs->emplace_back(guid, interface);
  }
}

// The (GUID, interface) pairs of a multiple-interface call; false (traced under `service`) when the
// list has no terminating null GUID.
bool ReadPairList(const char* service, __builtin_ms_va_list args,
                  std::vector<std::pair<const EFI_GUID*, VOID*>>* pairs) {
  if (ReadPairs(args, pairs)) return true;
  Machine::Current().trace().Service(service, "no terminating null GUID", EFI_INVALID_PARAMETER);
  return false;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  std::vector<std::pair<const EFI_GUID*, VOID*>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairList("InstallMultipleProtocolInterfaces", args, &pairs);
  __builtin_ms_va_end(args);
  return terminated ? Bs().InstallMultipleProtocolInterfaces(Handle, pairs) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...) {
  std::vector<std::pair<const EFI_GUID*, VOID*>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadPairList("UninstallMultipleProtocolInterfaces", args, &pairs);
  __builtin_ms_va_end(args);
  return terminated ? Bs().UninstallMultipleProtocolInterfaces(Handle, pairs) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI CalculateCrc32Entry(VOID* Data, UINTN DataSize, UINT32* Crc32) {
  const EFI_STATUS status = Bs().CalculateCrc32(Data, DataSize, Crc32);
  Machine::Current().trace().Service("CalculateCrc32", Ptr(Data) + " len=" + Hex(DataSize), status);
  return status;
}

VOID EFIAPI CopyMemEntry(VOID* Destination, VOID* Source, UINTN Length) {
  std::memmove(Destination, Source, Length);
  Machine::Current().trace().Service("CopyMem", Ptr(Destination) + " <- " + Ptr(Source) + " len=" + Hex(Length),
                                     EFI_SUCCESS);
}

VOID EFIAPI SetMemEntry(VOID* Buffer, UINTN Size, UINT8 Value) {
  std::memset(Buffer, Value, Size);
  Machine::Current().trace().Service("SetMem", Ptr(Buffer) + " len=" + Hex(Size) + " value=" + Hex(Value),
                                     EFI_SUCCESS);
}

EFI_STATUS EFIAPI CreateEventExEntry(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  return Bs().CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

bool ValidPoolType(EFI_MEMORY_TYPE type) {
  // UEFI AllocatePool: EfiMaxMemoryType..0x6FFFFFFF and EfiPersistentMemory are invalid; the OEM
  // (0x70000000..) and OS-vendor (0x80000000..) ranges are allowed.
  const uint32_t value = type;
  if (value >= EfiMaxMemoryType && value <= 0x6FFFFFFF) {
    return false;
  }
  return value != EfiPersistentMemory;
}

}  // namespace

const char* PoolFaultName(PoolFault::Kind kind) {
  switch (kind) {
    case PoolFault::Kind::kUnknownPointer:
      return "unknown pointer";
    case PoolFault::Kind::kDoubleFree:
      return "already freed";
    case PoolFault::Kind::kInteriorPointer:
      return "pointer inside a block";
    case PoolFault::Kind::kNullPointer:
      return "null pointer";
    case PoolFault::Kind::kOverrun:
      return "write past the end of a block";
  }
  return "?";
}

// ---- Construction --------------------------------------------------------------------------------

BootServices::BootServices(Machine& machine) : machine_(machine) {
  table_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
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
  UINT32 crc = 0;
  (void)CalculateCrc32(&table_, sizeof table_, &crc);
  table_.Hdr.CRC32 = crc;
}

BootServices::~BootServices() = default;

EFI_STATUS BootServices::Unsupported(const char* service) {
  machine_.trace().Service(service, "not modelled", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// ---- TPL and notify dispatch ---------------------------------------------------------------------

EFI_TPL BootServices::RaiseTPL(EFI_TPL new_tpl) {
  const EFI_TPL old = current_tpl_;
  if (new_tpl < old || new_tpl > TPL_HIGH_LEVEL) {
    tpl_faults_.push_back(TplFault{"RaiseTPL", old, new_tpl, machine_.trace().phase()});
  }
  machine_.trace().Service("RaiseTPL", Hex(old) + " -> " + Hex(new_tpl), EFI_SUCCESS);
  if (new_tpl > old && new_tpl <= TPL_HIGH_LEVEL) {
    current_tpl_ = new_tpl;
  }
  return old;
}

void BootServices::RestoreTPL(EFI_TPL old_tpl) {
  if (old_tpl > current_tpl_) {
    tpl_faults_.push_back(TplFault{"RestoreTPL", current_tpl_, old_tpl, machine_.trace().phase()});
  }
  machine_.trace().Service("RestoreTPL", Hex(current_tpl_) + " -> " + Hex(old_tpl), EFI_SUCCESS);
  if (old_tpl <= current_tpl_) {
    current_tpl_ = old_tpl;
    DispatchNotifies();
  }
}

void BootServices::QueueEvent(Event* event) {
  ++event->signals;
  if ((event->type & EVT_NOTIFY_SIGNAL) == 0) {
    event->signalled = true;
    return;
  }
  if (!event->queued) {
    event->queued = true;
    pending_[event->tpl].push_back(event);
  }
}

// Runs queued notifies whose TPL is above the current one: the highest TPL first, in queue order
// within it, at that TPL. A notify signalled at the TPL now running is queued behind the running
// one; one of a higher TPL runs at once (the nested call below the signal).
void BootServices::DispatchNotifies() {
  for (;;) {
    auto highest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->second.empty() && it->first > current_tpl_) {
        highest = it;
      }
    }
    if (highest == pending_.end()) {
      return;
    }
    const EFI_TPL saved = current_tpl_;
    current_tpl_ = highest->first;
    std::deque<Event*>& queue = pending_[current_tpl_];
    while (!queue.empty()) {
      Event* event = queue.front();
      queue.pop_front();
      event->queued = false;
      if (event->closed) {
        continue;
      }
      ++event->notifies;
      event->notify(event, const_cast<void*>(event->context));
    }
    current_tpl_ = saved;
  }
}

// ---- Pool ----------------------------------------------------------------------------------------

EFI_STATUS BootServices::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const EFI_STATUS status = AllocateForService(type, size, buffer);
  std::string detail = "type=" + std::to_string(uint32_t(type)) + " size=" + Hex(size);
  if (status == EFI_SUCCESS) {
    detail += " -> " + Ptr(*buffer);
  }
  machine_.trace().Service("AllocatePool", detail, status);
  return status;
}

EFI_STATUS BootServices::AllocateForService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t status = EFI_OUT_OF_RESOURCES;
  if (machine_.faults().ShouldFail("AllocatePool", "", &status)) {
    *buffer = nullptr;
    return status;
  }
  if (size > kMaxPoolBlock) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  const size_t words = (size + kGuardBytes + 7) / 8;
  std::unique_ptr<uint64_t[]> memory(new uint64_t[words]);
  auto* bytes = reinterpret_cast<uint8_t*>(memory.get());
  std::memset(bytes, kNewPoolFill, size);
  std::memset(bytes + size, kGuardFill, words * 8 - size);
  PoolBlock block;
  block.address = bytes;
  block.size = size;
  block.type = type;
  block.phase = machine_.trace().phase();
  block_index_[bytes] = blocks_.size();
  blocks_.push_back(block);
  guard_reported_.push_back(false);
  storage_.push_back(std::move(memory));
  *buffer = bytes;
  return EFI_SUCCESS;
}

bool BootServices::GuardIntact(size_t index) const {
  const PoolBlock& block = blocks_[index];
  const auto* guard = static_cast<const uint8_t*>(block.address) + block.size;
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (guard[i] != kGuardFill) {
      return false;
    }
  }
  return true;
}

void BootServices::Fault(PoolFault::Kind kind, const void* address, size_t size) {
  pool_faults_.push_back(PoolFault{kind, address, size, machine_.trace().phase()});
}

EFI_STATUS BootServices::FreePool(VOID* buffer) {
  const std::string detail = Ptr(buffer);
  if (buffer == nullptr) {
    Fault(PoolFault::Kind::kNullPointer, nullptr, 0);
    machine_.trace().Service("FreePool", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  auto found = block_index_.find(buffer);
  if (found == block_index_.end()) {
    // Not the start of any block: inside one, or not pool memory at all.
    const auto* address = static_cast<const uint8_t*>(buffer);
    PoolFault::Kind kind = PoolFault::Kind::kUnknownPointer;
    size_t size = 0;
    for (const PoolBlock& block : blocks_) {
      const auto* start = static_cast<const uint8_t*>(block.address);
      if (address > start && address < start + std::max<size_t>(block.size, 1)) {
        kind = PoolFault::Kind::kInteriorPointer;
        size = block.size;
        break;
      }
    }
    Fault(kind, buffer, size);
    machine_.trace().Service("FreePool", detail + " (" + PoolFaultName(kind) + ")", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  PoolBlock& block = blocks_[found->second];
  if (block.freed) {
    Fault(PoolFault::Kind::kDoubleFree, buffer, block.size);
    machine_.trace().Service("FreePool", detail + " (already freed)", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (!guard_reported_[found->second] && !GuardIntact(found->second)) {
    guard_reported_[found->second] = true;
    Fault(PoolFault::Kind::kOverrun, buffer, block.size);
  }
  block.freed = true;
  std::memset(buffer, kFreedPoolFill, block.size);
  machine_.trace().Service("FreePool", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

std::vector<PoolBlock> BootServices::live_allocations() const {
  std::vector<PoolBlock> live;
  for (const PoolBlock& block : blocks_) {
    if (!block.freed) {
      live.push_back(block);
    }
  }
  return live;
}

const PoolBlock* BootServices::FindBlock(const void* address) const {
  auto found = block_index_.find(address);
  return found == block_index_.end() ? nullptr : &blocks_[found->second];
}

size_t BootServices::CheckPoolGuards() {
  size_t damaged = 0;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].freed || guard_reported_[i] || GuardIntact(i)) {
      continue;
    }
    guard_reported_[i] = true;
    Fault(PoolFault::Kind::kOverrun, blocks_[i].address, blocks_[i].size);
    ++damaged;
  }
  return damaged;
}

// ---- Events --------------------------------------------------------------------------------------

BootServices::Event* BootServices::FindEvent(EFI_EVENT event) const {
  for (const auto& candidate : events_) {
    if (candidate.get() == event) {
      return candidate->closed ? nullptr : candidate.get();
    }
  }
  return nullptr;
}

bool BootServices::IsValidEvent(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

EFI_STATUS BootServices::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     EFI_EVENT* event) {
  return NewEvent("CreateEvent", type, tpl, notify, context, nullptr, event);
}

// CreateEventEx without a group is CreateEvent.
EFI_STATUS BootServices::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  return NewEvent("CreateEventEx", type, tpl, notify, context, group, event);
}

EFI_STATUS BootServices::NewEvent(const char* service, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                  const VOID* context, const EFI_GUID* group, EFI_EVENT* event) {
  std::string detail = "type=" + Hex(type) + " tpl=" + std::to_string(tpl) + " notify=" +
                       Ptr(reinterpret_cast<const void*>(notify));
  if (group != nullptr) {
    detail += " group=" + GuidToString(*group);
  }
  auto fail = [&](EFI_STATUS status) {
    machine_.trace().Service(service, detail, status);
    return status;
  };
  if (event == nullptr || (type & ~kKnownEventTypes) != 0) {
    return fail(EFI_INVALID_PARAMETER);
  }
  const bool notify_type = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // A notify function needs one, and a TPL above TPL_APPLICATION and below TPL_HIGH_LEVEL.
  if (notify_type && (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL)) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // The exit-boot-services and virtual-address-change types name their own groups.
  if (group != nullptr &&
      (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return fail(EFI_INVALID_PARAMETER);
  }
  uint64_t status = EFI_OUT_OF_RESOURCES;
  if (machine_.faults().ShouldFail(service, "", &status)) {
    return fail(status);
  }
  auto record = std::make_unique<Event>();
  record->type = type;
  record->tpl = tpl;
  record->notify = notify;
  record->context = context;
  if (group != nullptr) {
    record->has_group = true;
    record->group = *group;
  }
  record->phase = machine_.trace().phase();
  *event = record.get();
  events_.push_back(std::move(record));
  machine_.trace().Service(service, detail + " -> " + Ptr(*event), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::SignalEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  if (target == nullptr) {
    machine_.trace().Service("SignalEvent", Ptr(event), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  machine_.trace().Service("SignalEvent", Ptr(event), EFI_SUCCESS);
  if (target->has_group) {
    // Signalling one event of a group signals every event of the group, all of them queued before
    // any notify runs.
    const EFI_GUID group = target->group;
    for (const auto& member : events_) {
      if (!member->closed && member->has_group && GuidEquals(member->group, group)) {
        QueueEvent(member.get());
      }
    }
  } else {
    QueueEvent(target);
  }
  DispatchNotifies();
  return EFI_SUCCESS;
}

void BootServices::SignalEventGroup(const EFI_GUID& group) {
  machine_.trace().Service("SignalEventGroup", GuidToString(group), EFI_SUCCESS);
  for (const auto& member : events_) {
    if (!member->closed && member->has_group && GuidEquals(member->group, group)) {
      QueueEvent(member.get());
    }
  }
  DispatchNotifies();
}

EFI_STATUS BootServices::CloseEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  if (target == nullptr) {
    machine_.trace().Service("CloseEvent", Ptr(event), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  target->closed = true;
  target->closed_phase = machine_.trace().phase();
  if (target->queued) {
    std::deque<Event*>& queue = pending_[target->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), target), queue.end());
    target->queued = false;
  }
  // Closing an event ends the protocol notifications registered with it.
  for (const auto& registration : registrations_) {
    if (registration->event == target) {
      registration->closed = true;
      registration->pending.clear();
    }
  }
  machine_.trace().Service("CloseEvent", Ptr(event), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::CheckEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (target != nullptr) {
    if ((target->type & EVT_NOTIFY_SIGNAL) != 0) {
      status = EFI_INVALID_PARAMETER;
    } else if (target->signalled) {
      target->signalled = false;
      status = EFI_SUCCESS;
    } else {
      status = EFI_NOT_READY;
    }
  }
  machine_.trace().Service("CheckEvent", Ptr(event), status);
  return status;
}

std::vector<EventInfo> BootServices::events() const {
  std::vector<EventInfo> list;
  for (const auto& event : events_) {
    EventInfo info;
    info.event = event.get();
    info.type = event->type;
    info.tpl = event->tpl;
    info.notify = event->notify;
    info.context = event->context;
    info.has_group = event->has_group;
    info.group = event->group;
    info.closed = event->closed;
    info.phase = event->phase;
    info.closed_phase = event->closed_phase;
    info.signals = event->signals;
    info.notifies = event->notifies;
    list.push_back(info);
  }
  return list;
}

// ---- Handle database -----------------------------------------------------------------------------

BootServices::Handle* BootServices::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return nullptr;
  }
  for (const auto& candidate : handles_) {
    if (candidate.get() == handle) {
      return candidate->alive ? candidate.get() : nullptr;
    }
  }
  return nullptr;
}

bool BootServices::IsValidHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

BootServices::Handle* BootServices::NewHandle(const std::string&) {
  auto handle = std::make_unique<Handle>();
  handle->id = next_handle_id_++;
  handles_.push_back(std::move(handle));
  return handles_.back().get();
}

// A handle exists only while it carries an interface (UEFI handle database).
void BootServices::RemoveHandleIfEmpty(Handle* handle) {
  if (handle->interfaces.empty()) {
    handle->alive = false;
  }
}

BootServices::Interface* BootServices::FindInterface(Handle* handle, const EFI_GUID& protocol) const {
  for (Interface& interface : handle->interfaces) {
    if (GuidEquals(interface.protocol, protocol)) {
      return &interface;
    }
  }
  return nullptr;
}

// Adds the interface and tells every live registration for the protocol; the events are queued
// here and their notifies run when the caller lets the dispatcher go.
void BootServices::AddInterface(Handle* handle, const EFI_GUID& protocol, void* interface) {
  handle->interfaces.push_back(Interface{protocol, interface});
  installations_.push_back(ProtocolInstallation{handle, protocol, interface, machine_.trace().phase(), false});
  for (const auto& registration : registrations_) {
    if (!registration->closed && GuidEquals(registration->protocol, protocol)) {
      registration->pending.emplace_back(handle, interface);
      QueueEvent(registration->event);
    }
  }
}

void BootServices::RemoveInterface(Handle* handle, const EFI_GUID& protocol) {
  auto& list = handle->interfaces;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Interface& i) { return GuidEquals(i.protocol, protocol); }),
             list.end());
  for (auto it = installations_.rbegin(); it != installations_.rend(); ++it) {
    if (it->handle == handle && !it->uninstalled && GuidEquals(it->protocol, protocol)) {
      it->uninstalled = true;
      break;
    }
  }
  for (const auto& registration : registrations_) {
    if (!GuidEquals(registration->protocol, protocol)) {
      continue;
    }
    auto& pending = registration->pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == handle; }),
                  pending.end());
  }
  for (OpenProtocolRecord& open : opens_) {
    if (open.handle == handle && GuidEquals(open.protocol, protocol)) {
      open.closed = true;
    }
  }
  RemoveHandleIfEmpty(handle);
}

EFI_STATUS BootServices::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                  EFI_INTERFACE_TYPE type, VOID* interface) {
  std::string detail = GuidText(protocol) + " iface=" + Ptr(interface);
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("InstallProtocolInterface", detail, status);
    return status;
  };
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return finish(EFI_INVALID_PARAMETER);
  }
  Handle* target = nullptr;
  if (*handle != nullptr) {
    target = FindHandle(*handle);
    if (target == nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
    if (FindInterface(target, *protocol) != nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
  }
  uint64_t status = EFI_OUT_OF_RESOURCES;
  if (machine_.faults().ShouldFail("InstallProtocolInterface", GuidToString(*protocol), &status)) {
    return finish(status);
  }
  if (target == nullptr) {
    target = NewHandle(machine_.trace().phase());
    *handle = target;
  }
  detail += " handle=" + Ptr(target);
  AddInterface(target, *protocol, interface);
  finish(EFI_SUCCESS);
  DispatchNotifies();
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::InstallMultipleProtocolInterfaces(
    EFI_HANDLE* handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  std::string detail = "handle=" + Ptr(handle == nullptr ? nullptr : *handle);
  for (const auto& pair : pairs) {
    detail += " " + GuidText(pair.first);
  }
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("InstallMultipleProtocolInterfaces", detail, status);
    return status;
  };
  if (handle == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  Handle* target = nullptr;
  if (*handle != nullptr) {
    target = FindHandle(*handle);
    if (target == nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
  }
  // Every pair is checked before anything is installed, so that a refused call leaves the handle
  // database (and the notifications) as they were.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID& protocol = *pairs[i].first;
    if (target != nullptr && FindInterface(target, protocol) != nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
    for (size_t j = 0; j < i; ++j) {
      if (GuidEquals(*pairs[j].first, protocol)) {
        return finish(EFI_INVALID_PARAMETER);
      }
    }
  }
  uint64_t status = EFI_OUT_OF_RESOURCES;
  if (machine_.faults().ShouldFail("InstallMultipleProtocolInterfaces", "", &status)) {
    return finish(status);
  }
  if (pairs.empty()) {
    return finish(EFI_SUCCESS);
  }
  if (target == nullptr) {
    target = NewHandle(machine_.trace().phase());
    *handle = target;
  }
  for (const auto& pair : pairs) {
    AddInterface(target, *pair.first, pair.second);
  }
  detail += " -> " + Ptr(target);
  finish(EFI_SUCCESS);
  DispatchNotifies();
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  const std::string detail = Ptr(handle) + " " + GuidText(protocol) + " iface=" + Ptr(interface);
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr || protocol == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    Interface* installed = FindInterface(target, *protocol);
    if (installed == nullptr || installed->interface != interface) {
      status = EFI_NOT_FOUND;
    } else {
      RemoveInterface(target, *protocol);
    }
  }
  machine_.trace().Service("UninstallProtocolInterface", detail, status);
  return status;
}

EFI_STATUS BootServices::UninstallMultipleProtocolInterfaces(
    EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  std::string detail = Ptr(handle);
  for (const auto& pair : pairs) {
    detail += " " + GuidText(pair.first);
  }
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // All or nothing: every pair must be present with that interface.
    for (const auto& pair : pairs) {
      Interface* installed = FindInterface(target, *pair.first);
      if (installed == nullptr || installed->interface != pair.second) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
    }
    if (status == EFI_SUCCESS) {
      for (const auto& pair : pairs) {
        RemoveInterface(target, *pair.first);
      }
    }
  }
  machine_.trace().Service("UninstallMultipleProtocolInterfaces", detail, status);
  return status;
}

EFI_STATUS BootServices::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    VOID* old_interface, VOID* new_interface) {
  const std::string detail = Ptr(handle) + " " + GuidText(protocol);
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr || protocol == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    Interface* installed = FindInterface(target, *protocol);
    if (installed == nullptr || installed->interface != old_interface) {
      status = EFI_NOT_FOUND;
    } else {
      RemoveInterface(target, *protocol);
      target->alive = true;
      AddInterface(target, *protocol, new_interface);
    }
  }
  machine_.trace().Service("ReinstallProtocolInterface", detail, status);
  if (status == EFI_SUCCESS) {
    DispatchNotifies();
  }
  return status;
}

EFI_STATUS BootServices::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  const std::string detail = Ptr(handle) + " " + GuidText(protocol);
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr || protocol == nullptr || interface == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (Interface* installed = FindInterface(target, *protocol)) {
    *interface = installed->interface;
  } else {
    *interface = nullptr;
    status = EFI_UNSUPPORTED;
  }
  machine_.trace().Service("HandleProtocol", detail, status);
  return status;
}

BootServices::Registration* BootServices::FindRegistration(const void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      return registration.get();
    }
  }
  return nullptr;
}

EFI_STATUS BootServices::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  const std::string detail = GuidText(protocol) + " event=" + Ptr(event);
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("RegisterProtocolNotify", detail, status);
    return status;
  };
  Event* target = FindEvent(event);
  if (protocol == nullptr || target == nullptr || registration == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  uint64_t status = EFI_OUT_OF_RESOURCES;
  if (machine_.faults().ShouldFail("RegisterProtocolNotify", GuidToString(*protocol), &status)) {
    return finish(status);
  }
  auto record = std::make_unique<Registration>();
  record->protocol = *protocol;
  record->event = target;
  *registration = record.get();
  registrations_.push_back(std::move(record));
  return finish(EFI_SUCCESS);
}

// Hands out the oldest installation the registration has not yet given, skipping none: entries
// are removed when their interface is uninstalled.
bool BootServices::PopRegistered(Registration* registration, EFI_HANDLE* handle, void** interface) {
  if (registration->pending.empty()) {
    return false;
  }
  auto [owner, installed] = registration->pending.front();
  registration->pending.pop_front();
  if (handle != nullptr) {
    *handle = owner;
  }
  if (interface != nullptr) {
    *interface = installed;
  }
  return true;
}

// The handles a search names, without handing out a registration's entry (the caller pops it once
// it has delivered the handle). EFI_NOT_FOUND when there is none.
EFI_STATUS BootServices::Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                std::vector<EFI_HANDLE>* found, Registration** registration) {
  switch (search) {
    case AllHandles:
      *found = handles();
      break;
    case ByProtocol:
      if (protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (const auto& handle : handles_) {
        if (handle->alive && FindInterface(handle.get(), *protocol) != nullptr) {
          found->push_back(handle.get());
        }
      }
      break;
    case ByRegisterNotify:
      *registration = FindRegistration(key);
      if (*registration == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // One newly installed handle per call.
      if (!(*registration)->pending.empty()) {
        found->push_back((*registration)->pending.front().first);
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS BootServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                      UINTN* buffer_size, EFI_HANDLE* buffer) {
  std::string detail = "search=" + std::to_string(uint32_t(search)) + " " + GuidText(protocol);
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("LocateHandle", detail, status);
    return status;
  };
  if (buffer_size == nullptr || (*buffer_size != 0 && buffer == nullptr)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  const EFI_STATUS searched = Search(search, protocol, key, &found, &registration);
  if (EFI_ERROR(searched)) {
    return finish(searched);
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  *buffer_size = needed;
  std::copy(found.begin(), found.end(), buffer);
  if (registration != nullptr) {
    (void)PopRegistered(registration, nullptr, nullptr);
  }
  detail += " -> " + std::to_string(found.size());
  return finish(EFI_SUCCESS);
}

EFI_STATUS BootServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                            UINTN* count, EFI_HANDLE** buffer) {
  std::string detail = "search=" + std::to_string(uint32_t(search)) + " " + GuidText(protocol);
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("LocateHandleBuffer", detail, status);
    return status;
  };
  if (count == nullptr || buffer == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  *count = 0;
  *buffer = nullptr;
  uint64_t injected = EFI_NOT_FOUND;
  if (machine_.faults().ShouldFail("LocateHandleBuffer", protocol == nullptr ? "" : GuidToString(*protocol),
                                   &injected)) {
    return finish(injected);
  }
  // Size the result without handing anything out, then allocate and fetch it.
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  EFI_STATUS status = Search(search, protocol, key, &found, &registration);
  if (EFI_ERROR(status)) {
    return finish(status);
  }
  void* memory = nullptr;
  if (EFI_ERROR(AllocateForService(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory))) {
    return finish(EFI_OUT_OF_RESOURCES);
  }
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(memory));
  if (registration != nullptr) {
    (void)PopRegistered(registration, nullptr, nullptr);
  }
  *buffer = static_cast<EFI_HANDLE*>(memory);
  *count = found.size();
  detail += " -> " + std::to_string(*count) + " at " + Ptr(memory);
  return finish(EFI_SUCCESS);
}

EFI_STATUS BootServices::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  std::string detail = GuidText(protocol);
  if (registration != nullptr) {
    detail += " registration=" + Ptr(registration);
  }
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("LocateProtocol", detail, status);
    return status;
  };
  if (protocol == nullptr || interface == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  *interface = nullptr;
  uint64_t injected = EFI_NOT_FOUND;
  if (machine_.faults().ShouldFail("LocateProtocol", GuidToString(*protocol), &injected)) {
    return finish(injected);
  }
  if (registration != nullptr) {
    Registration* record = FindRegistration(registration);
    if (record == nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
    // The next interface installed since the registration (the registration's own protocol).
    return finish(PopRegistered(record, nullptr, interface) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  for (const auto& handle : handles_) {
    if (!handle->alive) {
      continue;
    }
    if (Interface* installed = FindInterface(handle.get(), *protocol)) {
      *interface = installed->interface;
      return finish(EFI_SUCCESS);
    }
  }
  return finish(EFI_NOT_FOUND);
}

EFI_STATUS BootServices::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                      EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  const std::string detail = Ptr(handle) + " " + GuidText(protocol) + " agent=" + Ptr(agent) +
                             " controller=" + Ptr(controller) + " attr=" + Hex(attributes);
  OpenProtocolRecord record;
  record.handle = handle;
  if (protocol != nullptr) {
    record.protocol = *protocol;
  }
  record.agent = agent;
  record.controller = controller;
  record.attributes = attributes;
  record.phase = machine_.trace().phase();
  auto finish = [&](EFI_STATUS status) {
    record.status = status;
    record.closed = status != EFI_SUCCESS || attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    opens_.push_back(record);
    machine_.trace().Service("OpenProtocol", detail, status);
    return status;
  };
  if (protocol == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return finish(EFI_INVALID_PARAMETER);
  }
  Handle* target = FindHandle(handle);
  const bool one_attribute = attributes != 0 && (attributes & ~kOpenProtocolAttributes) == 0 &&
                             ((attributes & (attributes - 1)) == 0 ||
                              attributes == (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE));
  if (target == nullptr || !one_attribute) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // The driver-model forms need a real agent (and controller) handle.
  const bool driver_form = (attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER |
                                          EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
  if (driver_form && (FindHandle(agent) == nullptr)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if ((attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER)) != 0 &&
      FindHandle(controller) == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  uint64_t injected = EFI_UNSUPPORTED;
  if (machine_.faults().ShouldFail("OpenProtocol", GuidToString(*protocol), &injected)) {
    if (interface != nullptr) {
      *interface = nullptr;
    }
    return finish(injected);
  }
  Interface* installed = FindInterface(target, *protocol);
  if (installed == nullptr) {
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      *interface = nullptr;
    }
    return finish(EFI_UNSUPPORTED);
  }
  if ((attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    for (const OpenProtocolRecord& open : opens_) {
      if (open.closed || open.handle != handle || !GuidEquals(open.protocol, *protocol) ||
          (open.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) == 0) {
        continue;
      }
      if (interface != nullptr) {
        *interface = installed->interface;
      }
      return finish(open.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED);
    }
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *interface = installed->interface;
  }
  return finish(EFI_SUCCESS);
}

EFI_STATUS BootServices::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                       EFI_HANDLE controller) {
  const std::string detail = Ptr(handle) + " " + GuidText(protocol) + " agent=" + Ptr(agent);
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_NOT_FOUND;
  if (target == nullptr || protocol == nullptr || FindHandle(agent) == nullptr ||
      (controller != nullptr && FindHandle(controller) == nullptr)) {
    status = EFI_INVALID_PARAMETER;
  } else if (FindInterface(target, *protocol) != nullptr) {
    for (OpenProtocolRecord& open : opens_) {
      if (!open.closed && open.handle == handle && GuidEquals(open.protocol, *protocol) && open.agent == agent &&
          open.controller == controller) {
        open.closed = true;
        status = EFI_SUCCESS;
      }
    }
  }
  machine_.trace().Service("CloseProtocol", detail, status);
  return status;
}

std::vector<std::pair<EFI_GUID, void*>> BootServices::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<std::pair<EFI_GUID, void*>> list;
  if (Handle* target = FindHandle(handle)) {
    for (const Interface& interface : target->interfaces) {
      list.emplace_back(interface.protocol, interface.interface);
    }
  }
  return list;
}

std::vector<EFI_HANDLE> BootServices::handles() const {
  std::vector<EFI_HANDLE> list;
  for (const auto& handle : handles_) {
    if (handle->alive) {
      list.push_back(handle.get());
    }
  }
  return list;
}

EFI_STATUS BootServices::InstallOnNewHandle(const EFI_GUID& protocol, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE created = nullptr;
  const EFI_STATUS status = InstallProtocolInterface(&created, &protocol, EFI_NATIVE_INTERFACE, interface);
  if (handle != nullptr) {
    *handle = created;
  }
  return status;
}

EFI_HANDLE BootServices::CreateImageHandle(const std::string& name, EFI_SYSTEM_TABLE* system_table) {
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *image = EFI_LOADED_IMAGE_PROTOCOL{};
  image->Revision = 0x1000;
  image->SystemTable = system_table;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  Handle* record = NewHandle(machine_.trace().phase());
  handle = record;
  AddInterface(record, kLoadedImageProtocolGuid, image.get());
  machine_.trace().Service("CreateImageHandle", name + " -> " + Ptr(handle), EFI_SUCCESS);
  loaded_images_.push_back(std::move(image));
  DispatchNotifies();
  return handle;
}

// ---- Miscellaneous -------------------------------------------------------------------------------

EFI_STATUS BootServices::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) {
    machine_.trace().Service("InstallConfigurationTable", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = machine_.InstallConfigurationTable(*guid, table);
  machine_.trace().Service("InstallConfigurationTable", GuidToString(*guid) + " table=" + Ptr(table), status);
  if (status == EFI_SUCCESS) {
    // UEFI: installing a configuration table signals the event group of the table's GUID.
    for (const auto& member : events_) {
      if (!member->closed && member->has_group && GuidEquals(member->group, *guid)) {
        QueueEvent(member.get());
      }
    }
    DispatchNotifies();
  }
  return status;
}

EFI_STATUS BootServices::CalculateCrc32(const VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as UEFI table headers use.
  uint32_t value = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (UINTN i = 0; i < size; ++i) {
    value ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
    }
  }
  *crc = ~value;
  return EFI_SUCCESS;
}

}  // namespace sim
