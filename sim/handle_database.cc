// The handle database of the simulated boot services.
#include "sim/handle_database.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "sim/events.h"
#include "sim/machine.h"
#include "sim/pool.h"

namespace sim {

namespace {

// Keeps the handles of the simulated boot services, the protocol interfaces installed on them, the
// record of who opened them and the notifications registered for new installations, and answers
// the UEFI protocol services from that state. Interfaces go on and off through AddInterface and
// RemoveInterface, which hold the carrier lists, the installation log, the pending queues and the
// open records in step with the handle. The installing services check arguments, let fault
// injection refuse or alter the call, change the state, trace the result and then dispatch the
// queued events. Handles are retired rather than freed, so pointers held in the logs stay usable
// until Reset.
constexpr UINT32 kOpenProtocolAttributes = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER |
                                           EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

}  // namespace

struct HandleDatabase::Interface {
  EFI_GUID protocol{};
  void* interface = nullptr;
};

// The address of this record is the EFI_HANDLE given to callers, so it must not move while a
// caller may still hold it.
struct HandleDatabase::Handle {
  // Counts up in creation order; AddInterface sorts the carrier lists by it.
  uint64_t id = 0;
  // False once the last interface is gone. The record itself stays in handles_, and the
  // reinstalling paths can set this back to true.
  bool alive = true;
  std::vector<Interface> interfaces;
};

// A RegisterProtocolNotify registration: its key is the address of this record. `pending` holds
// the installations made since the registration that LocateProtocol / LocateHandle have not yet
// handed out.
struct HandleDatabase::Registration {
  EFI_GUID protocol{};
  EFI_EVENT event = nullptr;
  // Set by EndNotifications. The key can still be looked up, but AddInterface no longer queues
  // anything for it.
  bool closed = false;
  // Oldest installation first, as the handle and the interface put on it. RemoveInterface takes
  // out the entries of a handle that loses the protocol.
  std::deque<std::pair<Handle*, void*>> pending;
};

// Reads the 16 bytes of the GUID as two 64-bit halves, through memcpy because a GUID need not be
// aligned for uint64_t. The products wrap modulo 2^64, and the final shift brings the better mixed
// upper bits down to where a hash table picks its bucket.
size_t HandleDatabase::GuidHash::operator()(const EFI_GUID& guid) const {
  uint64_t low = 0, high = 0;
  std::memcpy(&low, &guid, 8);
  std::memcpy(&high, reinterpret_cast<const uint8_t*>(&guid) + 8, 8);
  return static_cast<size_t>((low ^ (high * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull >> 17);
}

bool HandleDatabase::GuidSame::operator()(const EFI_GUID& a, const EFI_GUID& b) const { return GuidEquals(a, b); }

// Answers from the small recent_ cache before hashing into carriers_. The returned list is the
// live one that AddInterface and RemoveInterface edit, so a caller that needs a stable result has
// to copy it.
const std::vector<HandleDatabase::Handle*>& HandleDatabase::CarriersOf(const EFI_GUID& protocol) {
  for (const RecentLookup& recent : recent_) {
    // A null carriers pointer marks a slot that has not been filled yet.
    if (recent.carriers != nullptr && std::memcmp(&recent.protocol, &protocol, sizeof protocol) == 0) {
      return *recent.carriers;
    }
  }
  // A protocol nothing carries gets an empty entry, so that its next look-up is answered here too
  // (the driver looks the framework boot-script protocol up before every write it records, also
  // on boards that have none).
  std::vector<Handle*>& carriers = carriers_[protocol];
  // Slots are replaced in turn, the index wrapping to 0 after the last. Because the slot keeps a
  // pointer to the vector inside carriers_, later installs show up through it without any refresh,
  // but entries of carriers_ must not be erased while a slot refers to them.
  recent_[next_recent_] = RecentLookup{protocol, &carriers};
  next_recent_ = (next_recent_ + 1) % kRecentLookups;
  return carriers;
}

HandleDatabase::HandleDatabase(Machine& machine, Pool& pool, EventDispatcher& events)
    : machine_(machine), pool_(pool), events_(events) {}

// Defined here because the records held by unique_ptr are complete types only in this source file.
HandleDatabase::~HandleDatabase() = default;

// Returns the database to its empty state; handles and registration keys given out before this are
// no longer valid.
void HandleDatabase::Reset() {
  handles_.clear();
  // The vectors are emptied but their map entries stay, since recent_ points at them; clearing the
  // map would leave those pointers dangling.
  for (auto& [protocol, carriers] : carriers_) carriers.clear();
  registrations_.clear();
  installations_.clear();
  opens_.clear();
  loaded_images_.clear();
  // Ids may start again at 1 because no handle or carrier list from before is left to be ordered
  // against.
  next_handle_id_ = 1;
}

// Compares addresses and never dereferences the caller's value, so an arbitrary pointer simply
// yields null. A retired handle also yields null, although its record is still in handles_.
HandleDatabase::Handle* HandleDatabase::FindHandle(EFI_HANDLE handle) const {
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

bool HandleDatabase::IsValidHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

// The new handle is alive but carries nothing, so the caller must follow up with AddInterface to
// keep the rule that a live handle has an interface.
HandleDatabase::Handle* HandleDatabase::NewHandle() {
  auto handle = std::make_unique<Handle>();
  handle->id = next_handle_id_++;
  handles_.push_back(std::move(handle));
  return handles_.back().get();
}

// A handle exists only while it carries an interface (UEFI handle database).
void HandleDatabase::RemoveHandleIfEmpty(Handle* handle) {
  // The record is not erased: installations_ and opens_ refer to it by address, and keeping it
  // also prevents a later handle from getting the same address before Reset.
  if (handle->interfaces.empty()) {
    handle->alive = false;
  }
}

// The result points into the handle's interface vector, so it must not be used after an interface
// has been added to or removed from that handle.
HandleDatabase::Interface* HandleDatabase::FindInterface(Handle* handle, const EFI_GUID& protocol) const {
  for (Interface& interface : handle->interfaces) {
    if (GuidEquals(interface.protocol, protocol)) {
      return &interface;
    }
  }
  return nullptr;
}

// Adds the interface and tells every live registration for the protocol; the events are queued
// here and their notifies run when the caller lets the dispatcher go.
void HandleDatabase::AddInterface(Handle* handle, const EFI_GUID& protocol, void* interface) {
  // No duplicate check is made here; callers either looked for the protocol first, have just
  // removed it, or use a new handle.
  handle->interfaces.push_back(Interface{protocol, interface});
  std::vector<Handle*>& carriers = carriers_[protocol];
  // Keeps the list in ascending id, which is the order of handles_. For example, with carriers of
  // ids 1 and 4, an install on handle 3 goes before 4 and gives 1, 3, 4, so an old handle that
  // gains a protocol late still comes ahead of younger ones in a search.
  carriers.insert(std::upper_bound(carriers.begin(), carriers.end(), handle->id,
                                   [](uint64_t id, const Handle* other) { return id < other->id; }),
                  handle);
  // Logged with the trace phase of the moment; the false is the uninstalled mark that
  // RemoveInterface sets later. Entries are kept until Reset.
  installations_.push_back(ProtocolInstallation{handle, protocol, interface, machine_.trace().phase(), false});
  for (const auto& registration : registrations_) {
    if (!registration->closed && GuidEquals(registration->protocol, protocol)) {
      registration->pending.emplace_back(handle, interface);
      events_.Queue(registration->event);
    }
  }
}

// Undoes AddInterface in each structure it touched and also closes the opens of this interface.
// Events already queued are not withdrawn; their notifies find the pending entry gone.
void HandleDatabase::RemoveInterface(Handle* handle, const EFI_GUID& protocol) {
  auto& list = handle->interfaces;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Interface& i) { return GuidEquals(i.protocol, protocol); }),
             list.end());
  // Uses find so that removal creates no entry. A list that becomes empty stays in the map,
  // because recent_ may point to it.
  if (auto carriers = carriers_.find(protocol); carriers != carriers_.end()) {
    auto& on = carriers->second;
    on.erase(std::remove(on.begin(), on.end(), handle), on.end());
  }
  // Searches from the newest entry, since the same protocol may have been installed and removed on
  // this handle before; the latest entry not yet marked is the installation now ending.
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
    // Without this, a later ByRegisterNotify search or LocateProtocol call would hand out an
    // interface that is no longer installed.
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == handle; }),
                  pending.end());
  }
  for (OpenProtocolRecord& open : opens_) {
    if (open.handle == handle && GuidEquals(open.protocol, protocol)) {
      open.closed = true;
    }
  }
  // Comes last, when the interface list is final. A caller that wants to put an interface back
  // must set alive again itself.
  RemoveHandleIfEmpty(handle);
}

// One interface onto *target (a new handle when *target is null), as InstallProtocolInterface
// does after its argument checks: the protocol may not be on the handle yet; the registered
// notifications are queued, not run.
EFI_STATUS HandleDatabase::InstallOne(Handle** target, const EFI_GUID& protocol, void* interface) {
  // A null *target skips the check, as a handle yet to be created cannot carry the protocol.
  if (*target != nullptr && FindInterface(*target, protocol) != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Consulted before NewHandle, so that an injected failure leaves neither an empty handle nor a
  // changed *target.
  const FaultVerdict fault =
      machine_.faults().Consult("InstallProtocolInterface", FaultArgument::Guid(protocol), EFI_OUT_OF_RESOURCES);
  if (fault.fail) return fault.status;
  if (*target == nullptr) {
    *target = NewHandle();
  }
  AddInterface(*target, protocol, interface);
  return fault.Answer(EFI_SUCCESS);
}

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                  EFI_INTERFACE_TYPE type, VOID* interface) {
  // The arguments are collected in detail up front and the finish lambda writes them, so each
  // return path leaves one trace entry with its own status.
  sim::SpelledArgs detail;
  detail.Add(TraceArg::GuidOrNull("", protocol)).Add(TraceArg::Pointer(" iface=", interface));
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("InstallProtocolInterface", detail, status);
    return status;
  };
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return finish(EFI_INVALID_PARAMETER);
  }
  Handle* target = nullptr;
  if (*handle != nullptr) {
    // A non-null *handle must name a live handle; only a null one asks for a new handle.
    target = FindHandle(*handle);
    if (target == nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
  }
  const EFI_STATUS status = InstallOne(&target, *protocol, interface);
  if (EFI_ERROR(status)) {
    return finish(status);
  }
  *handle = target;
  detail.Add(TraceArg::Pointer(" handle=", target));
  // The trace entry is written and *handle is set before Dispatch, so a notify that runs there
  // sees the finished install and its own calls are traced after this one.
  finish(status);
  events_.Dispatch();
  return status;  // EFI_SUCCESS, or the warning an injected fault made it answer
}

// Pair by pair through the single-interface install; when a pair fails, the interfaces this call
// installed are uninstalled again and *handle is left as it came. The notifications registered
// for an installed protocol are signalled as it goes on and run when the call returns, after any
// take-back, so that a notify of a failed call finds nothing.
EFI_STATUS HandleDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, const ProtocolPairs& pairs) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Pointer("handle=", handle == nullptr ? nullptr : *handle));
  for (const auto& pair : pairs) {
    detail.Add(TraceArg::GuidOrNull(" ", pair.first));
  }
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("InstallMultipleProtocolInterfaces", detail, status);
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
  // This fault point covers the whole call; InstallOne consults its own for each pair, so a single
  // pair can be made to fail as well.
  const FaultVerdict fault = machine_.faults().Consult("InstallMultipleProtocolInterfaces", "", EFI_OUT_OF_RESOURCES);
  if (fault.fail) return finish(fault.status);
  EFI_STATUS status = EFI_SUCCESS;
  EFI_STATUS warning = fault.warning;  // a pair's warning stands for the whole call
  size_t installed = 0;
  // The counter is declared outside the loop because its value after a break is the number of
  // pairs to take back. With pairs A, B, A, the third fails since A is already on the handle,
  // installed is 2, and B and then A are removed.
  for (; installed < pairs.size(); ++installed) {
    status = InstallOne(&target, *pairs[installed].first, pairs[installed].second);
    if (EFI_ERROR(status)) {
      break;
    }
    if (status != EFI_SUCCESS) warning = status;
  }
  if (!EFI_ERROR(status)) status = warning;
  if (EFI_ERROR(status)) {
    // Goes in reverse order. If the handle was created by this call, removing its last interface
    // retires it again, and *handle still holds the null it came with.
    while (installed > 0) {
      --installed;
      RemoveInterface(target, *pairs[installed].first);
    }
    detail.Add(TraceArg::Literal(" (taken back)"));
  } else if (target != nullptr) {
    *handle = target;
    detail.Add(TraceArg::Pointer(" -> ", target));
  }
  finish(status);
  // Needed after a failure too, because the pairs that did go on have queued events that are still
  // waiting.
  events_.Dispatch();
  return status;
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Pointer("", handle))
      .Add(TraceArg::GuidOrNull(" ", protocol))
      .Add(TraceArg::Pointer(" iface=", interface));
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr || protocol == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    Interface* installed = FindInterface(target, *protocol);
    // The interface pointer must match as well as the protocol, so a caller cannot take off an
    // interface other than the one it names.
    if (installed == nullptr || installed->interface != interface) {
      status = EFI_NOT_FOUND;
    } else {
      RemoveInterface(target, *protocol);
    }
  }
  // There is no Dispatch afterwards because removing an interface queues no event.
  machine_.trace().Spelled("UninstallProtocolInterface", detail, status);
  return status;
}

// Pair by pair; when a pair is not on the handle with that interface, the interfaces this call
// removed are installed again (their registered notifications are signalled) and the answer is
// EFI_INVALID_PARAMETER.
EFI_STATUS HandleDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, const ProtocolPairs& pairs) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Pointer("", handle));
  for (const auto& pair : pairs) {
    detail.Add(TraceArg::GuidOrNull(" ", pair.first));
  }
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("UninstallMultipleProtocolInterfaces", detail, status);
    return status;
  };
  Handle* target = FindHandle(handle);
  if (target == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  size_t removed = 0;
  // Works on target directly instead of looking the handle up again, since removing the last
  // interface retires it partway. A further pair then finds an empty list and stops the loop.
  for (; removed < pairs.size(); ++removed) {
    Interface* installed = FindInterface(target, *pairs[removed].first);
    if (installed == nullptr || installed->interface != pairs[removed].second) {
      break;
    }
    RemoveInterface(target, *pairs[removed].first);
  }
  if (removed == pairs.size()) {
    return finish(EFI_SUCCESS);
  }
  target->alive = true;  // the handle stays while its interfaces go back on
  // Puts back the pairs before the failing one in their given order. If A and B came off and C did
  // not match, removed is 2 and A and B are added again, now behind the interfaces that stayed on
  // the handle.
  for (size_t i = 0; i < removed; ++i) {
    AddInterface(target, *pairs[i].first, pairs[i].second);
  }
  detail.Add(TraceArg::Literal(" (put back)"));
  finish(EFI_INVALID_PARAMETER);
  events_.Dispatch();
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    VOID* old_interface, VOID* new_interface) {
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_SUCCESS;
  if (target == nullptr || protocol == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    Interface* installed = FindInterface(target, *protocol);
    if (installed == nullptr || installed->interface != old_interface) {
      status = EFI_NOT_FOUND;
    } else {
      // Removing and adding, rather than overwriting the pointer, logs a second installation and
      // makes waiting registrations receive the new interface in place of the old one.
      RemoveInterface(target, *protocol);
      // If this was the handle's last interface, RemoveInterface has just retired it, and the
      // handle must remain valid for the caller.
      target->alive = true;
      AddInterface(target, *protocol, new_interface);
    }
  }
  machine_.trace().Service("ReinstallProtocolInterface",
                           {sim::TraceArg::Pointer("handle", handle), sim::TraceArg::Protocol(protocol),
                            sim::TraceArg::Pointer("old_interface", old_interface),
                            sim::TraceArg::Pointer("new_interface", new_interface)},
                           status);
  // Events are queued only on the path that succeeded, so a refused call has nothing to dispatch.
  if (status == EFI_SUCCESS) {
    events_.Dispatch();
  }
  return status;
}

// Looks the interface up without adding an open record, so it plays no part in the conflict check
// of OpenProtocol.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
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
  // *interface is read only on success, because the pointer may itself be null when the arguments
  // were refused.
  machine_.trace().Service("HandleProtocol",
                           {sim::TraceArg::Pointer("handle", handle), sim::TraceArg::Protocol(protocol),
                            sim::TraceArg::Pointer("interface", EFI_ERROR(status) ? nullptr : *interface)},
                           status);
  return status;
}

// The key is only compared with record addresses, so a stale or made-up one is refused without
// being read. Closed registrations are still found, but their queue is empty.
HandleDatabase::Registration* HandleDatabase::FindRegistration(const void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      return registration.get();
    }
  }
  return nullptr;
}

// Interfaces already installed do not count as new: the queue starts empty and fills from
// AddInterface.
EFI_STATUS HandleDatabase::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("RegisterProtocolNotify",
                             {sim::TraceArg::Protocol(protocol), sim::TraceArg::Pointer("event", event)}, status);
    return status;
  };
  if (protocol == nullptr || !events_.IsValidEvent(event) || registration == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const FaultVerdict fault =
      machine_.faults().Consult("RegisterProtocolNotify", FaultArgument::Guid(*protocol), EFI_OUT_OF_RESOURCES);
  if (fault.fail) return finish(fault.status);
  auto record = std::make_unique<Registration>();
  record->protocol = *protocol;
  record->event = event;
  *registration = record.get();
  // Moving the unique_ptr leaves the record where it is, so the key taken from it just before
  // stays right.
  registrations_.push_back(std::move(record));
  return finish(fault.Answer(EFI_SUCCESS));
}

// Hands out the oldest installation the registration has not yet given, skipping none: entries
// are removed when their interface is uninstalled.
bool HandleDatabase::PopRegistered(Registration* registration, EFI_HANDLE* handle, void** interface) {
  // An empty queue leaves both outputs untouched, so the caller has to preset them if it needs a
  // defined value.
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
EFI_STATUS HandleDatabase::Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                std::vector<EFI_HANDLE>* found, Registration** registration) {
  switch (search) {
    case AllHandles:
      *found = handles();
      break;
    case ByProtocol:
      if (protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      {
        const std::vector<Handle*>& carriers = CarriersOf(*protocol);
        // No alive test is needed, because a handle leaves the carrier list when it loses the
        // protocol.
        found->assign(carriers.begin(), carriers.end());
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

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                      UINTN* buffer_size, EFI_HANDLE* buffer) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Decimal("search=", uint32_t(search))).Add(TraceArg::GuidOrNull(" ", protocol));
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("LocateHandle", detail, status);
    return status;
  };
  // The search comes first: a null BufferSize is refused only when something matches, and a null
  // Buffer only when BufferSize would have been large enough (a too-small size, null Buffer or
  // not, is answered with the size needed).
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  const EFI_STATUS searched = Search(search, protocol, key, &found, &registration);
  if (EFI_ERROR(searched)) {
    return finish(searched);
  }
  if (buffer_size == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // With 8-byte handles, three matches need 24 bytes, so a size of 16 is changed to 24 and
  // refused. Nothing has been taken from a registration's queue at this point, so a retry finds
  // the same handle.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  if (buffer == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  *buffer_size = needed;
  std::copy(found.begin(), found.end(), buffer);
  // Popped only after the handle has reached the caller's buffer; the earlier returns leave it
  // queued.
  if (registration != nullptr) {
    (void)PopRegistered(registration, nullptr, nullptr);
  }
  detail.Add(TraceArg::Decimal(" -> ", found.size()));
  return finish(EFI_SUCCESS);
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                            UINTN* count, EFI_HANDLE** buffer) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Decimal("search=", uint32_t(search))).Add(TraceArg::GuidOrNull(" ", protocol));
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("LocateHandleBuffer", detail, status);
    return status;
  };
  if (count == nullptr || buffer == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  *count = 0;
  *buffer = nullptr;
  // The protocol may be null here, as not all search types use it, so the fault argument is built
  // without dereferencing it in that case.
  const FaultVerdict fault = machine_.faults().Consult(
      "LocateHandleBuffer", protocol == nullptr ? FaultArgument() : FaultArgument::Guid(*protocol), EFI_NOT_FOUND);
  if (fault.fail) return finish(fault.status);
  // Size the result without handing anything out, then allocate and fetch it.
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  // The count and buffer outputs were cleared beforehand, so this and the later failure returns
  // leave the caller with zero and null.
  EFI_STATUS status = Search(search, protocol, key, &found, &registration);
  if (EFI_ERROR(status)) {
    return finish(status);
  }
  void* memory = nullptr;
  // An injected warning answers without a buffer: the service has nothing to fill.
  if (EFI_ERROR(pool_.AllocateForService(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory)) ||
      memory == nullptr) {
    return finish(EFI_OUT_OF_RESOURCES);
  }
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(memory));
  // As in LocateHandle, the entry is given up only once delivery is certain; a failed allocation
  // leaves it for the next call.
  if (registration != nullptr) {
    (void)PopRegistered(registration, nullptr, nullptr);
  }
  *buffer = static_cast<EFI_HANDLE*>(memory);
  *count = found.size();
  detail.Add(TraceArg::Decimal(" -> ", *count)).Add(TraceArg::Pointer(" at ", memory));
  return finish(fault.Answer(EFI_SUCCESS));
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  // The lambda reads *interface when it runs, so the trace shows the value the call ended with.
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("LocateProtocol",
                             {sim::TraceArg::Protocol(protocol), sim::TraceArg::Pointer("registration", registration),
                              sim::TraceArg::Pointer("interface", interface != nullptr ? *interface : nullptr)},
                             status);
    return status;
  };
  if (protocol == nullptr || interface == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  *interface = nullptr;
  // Placed after *interface is cleared, so an injected failure also hands back null.
  const FaultVerdict fault = machine_.faults().Consult("LocateProtocol", FaultArgument::Guid(*protocol), EFI_NOT_FOUND);
  if (fault.fail) return finish(fault.status);
  if (registration != nullptr) {
    Registration* record = FindRegistration(registration);
    if (record == nullptr) {
      return finish(EFI_INVALID_PARAMETER);
    }
    // The next interface installed since the registration (the registration's own protocol).
    return finish(PopRegistered(record, nullptr, interface) ? fault.Answer(EFI_SUCCESS) : EFI_NOT_FOUND);
  }
  // The first handle in the database's order that carries the protocol.
  const std::vector<Handle*>& carriers = CarriersOf(*protocol);
  // Past this check the front carrier surely has the interface, because AddInterface and
  // RemoveInterface change the handle and its carrier list together; that is why the FindInterface
  // result is used without a null test.
  if (carriers.empty()) {
    return finish(EFI_NOT_FOUND);
  }
  *interface = FindInterface(carriers.front(), *protocol)->interface;
  return finish(fault.Answer(EFI_SUCCESS));
}

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                      EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  // Filled in before the arguments are checked, so that refused calls are logged with what they
  // asked for.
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
    // Failed opens and pure tests are stored as already closed; they remain in the log but cannot
    // conflict with a later open or be matched by CloseProtocol.
    record.closed = EFI_ERROR(status) || attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    opens_.push_back(record);
    machine_.trace().Service("OpenProtocol",
                             {sim::TraceArg::Pointer("handle", handle), sim::TraceArg::Protocol(protocol),
                              sim::TraceArg::Pointer("agent", agent), sim::TraceArg::Pointer("controller", controller),
                              sim::TraceArg::Number("attributes", attributes)},
                             status);
    return status;
  };
  if (protocol == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // The test form returns no interface, so it alone may pass null. The final store through
  // interface relies on this check.
  if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return finish(EFI_INVALID_PARAMETER);
  }
  Handle* target = FindHandle(handle);
  // Accepts a single known bit, or BY_DRIVER together with EXCLUSIVE. Clearing the lowest set bit
  // leaves 0 for one bit (0x10 & 0x0F) but not for the pair (0x30 & 0x2F is 0x20), so the pair is
  // named explicitly. Zero needs its own test because it would pass the single-bit one.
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
  // EXCLUSIVE by itself needs an agent but no controller, hence a narrower mask than the one
  // above.
  if ((attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER)) != 0 &&
      FindHandle(controller) == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const FaultVerdict fault = machine_.faults().Consult("OpenProtocol", FaultArgument::Guid(*protocol), EFI_UNSUPPORTED);
  if (fault.fail) {
    if (interface != nullptr) {
      *interface = nullptr;
    }
    return finish(fault.status);
  }
  Interface* installed = FindInterface(target, *protocol);
  if (installed == nullptr) {
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      *interface = nullptr;
    }
    return finish(EFI_UNSUPPORTED);
  }
  // Only these two forms are checked against earlier opens; the others are granted whatever is
  // open.
  if ((attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    // The first live BY_DRIVER or EXCLUSIVE record on the same handle and protocol decides: the
    // same agent gets EFI_ALREADY_STARTED, another gets EFI_ACCESS_DENIED. The interface is filled
    // in even so.
    for (const OpenProtocolRecord& open : opens_) {
      if (open.closed || open.handle != handle || !GuidEquals(open.protocol, *protocol) ||
          (open.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) == 0) {
        continue;
      }
      if (interface != nullptr) {
        *interface = installed->interface;
      }
      // finish appends to opens_, the list being walked, so the loop must be left at once.
      return finish(open.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED);
    }
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *interface = installed->interface;
  }
  return finish(fault.Answer(EFI_SUCCESS));
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                       EFI_HANDLE controller) {
  sim::SpelledArgs detail;
  detail.Add(TraceArg::Pointer("", handle))
      .Add(TraceArg::GuidOrNull(" ", protocol))
      .Add(TraceArg::Pointer(" agent=", agent));
  Handle* target = FindHandle(handle);
  EFI_STATUS status = EFI_NOT_FOUND;
  // The agent must be a live handle, while a null controller is allowed and then matches only
  // opens recorded with a null controller.
  if (target == nullptr || protocol == nullptr || FindHandle(agent) == nullptr ||
      (controller != nullptr && FindHandle(controller) == nullptr)) {
    status = EFI_INVALID_PARAMETER;
  } else if (FindInterface(target, *protocol) != nullptr) {
    // Does not stop at the first match, so one call closes all opens this agent and controller
    // hold on the interface.
    for (OpenProtocolRecord& open : opens_) {
      if (!open.closed && open.handle == handle && GuidEquals(open.protocol, *protocol) && open.agent == agent &&
          open.controller == controller) {
        open.closed = true;
        status = EFI_SUCCESS;
      }
    }
  }
  machine_.trace().Spelled("CloseProtocol", detail, status);
  return status;
}

// Returns a copy in installation order; an unknown or retired handle gives an empty list, the same
// as having no protocols.
std::vector<std::pair<EFI_GUID, void*>> HandleDatabase::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<std::pair<EFI_GUID, void*>> list;
  if (Handle* target = FindHandle(handle)) {
    for (const Interface& interface : target->interfaces) {
      list.emplace_back(interface.protocol, interface.interface);
    }
  }
  return list;
}

// Lists live handles in creation order and skips the retired records still held in handles_.
std::vector<EFI_HANDLE> HandleDatabase::handles() const {
  std::vector<EFI_HANDLE> list;
  for (const auto& handle : handles_) {
    if (handle->alive) {
      list.push_back(handle.get());
    }
  }
  return list;
}

// Goes through the public install service, so tracing, injected faults and notifications apply
// here too. When the install fails, *handle is set to null.
EFI_STATUS HandleDatabase::InstallOnNewHandle(const EFI_GUID& protocol, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE created = nullptr;
  const EFI_STATUS status = InstallProtocolInterface(&created, &protocol, EFI_NATIVE_INTERFACE, interface);
  if (handle != nullptr) {
    *handle = created;
  }
  return status;
}

// Builds the handle directly with NewHandle and AddInterface, so the install fault point is not
// consulted and no install call appears in the trace. The name is used only for the trace entry.
EFI_HANDLE HandleDatabase::CreateImageHandle(const std::string& name, EFI_SYSTEM_TABLE* system_table) {
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *image = EFI_LOADED_IMAGE_PROTOCOL{};
  image->Revision = 0x1000;
  image->SystemTable = system_table;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  Handle* record = NewHandle();
  handle = record;
  AddInterface(record, kLoadedImageProtocolGuid, image.get());
  machine_.trace().Spelled("CreateImageHandle",
                           sim::SpelledArgs().Add(TraceArg::Text("")).Add(TraceArg::Pointer(" -> ", handle)), EFI_SUCCESS,
                           name);
  // The interface on the handle is a raw pointer, so loaded_images_ takes ownership to keep the
  // image alive until Reset. The move does not change its address, and it is done before any
  // notify runs.
  loaded_images_.push_back(std::move(image));
  events_.Dispatch();
  return handle;
}

// Stops all registrations made with this event, as several may share it. The records stay, so a
// search with such a key answers EFI_NOT_FOUND instead of EFI_INVALID_PARAMETER.
void HandleDatabase::EndNotifications(EFI_EVENT event) {
  for (const auto& registration : registrations_) {
    if (registration->event == event) {
      registration->closed = true;
      registration->pending.clear();
    }
  }
}

}  // namespace sim
