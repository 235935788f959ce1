// Events and task priority levels of the simulated boot services.
#include "sim/events.h"

#include <algorithm>

#include "sim/machine.h"

namespace sim {

namespace {

// NewEvent refuses a type with any bit outside this mask.
constexpr UINT32 kKnownEventTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                    EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
// The bits of the two predefined types beyond the general ones they include.
constexpr UINT32 kExitBootServicesOnly = EVT_SIGNAL_EXIT_BOOT_SERVICES & ~EVT_NOTIFY_SIGNAL;
// With the UEFI values this is 0x60000202 less 0x40000200, which leaves 0x20000002. A type of
// 0x20000200 therefore passes the known-bits mask but is refused by NewEvent, as it carries one of
// these bits without being the complete type.
constexpr UINT32 kVirtualAddressChangeOnly = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE & ~(EVT_NOTIFY_SIGNAL | EVT_RUNTIME);

}  // namespace

// The record behind an EFI_EVENT, whose handle value is the record's address. Signals put records
// into a queue per TPL, and Dispatch() takes them out and calls notify. Records are owned by
// events_ and stay there until Reset(), even once closed.
struct EventDispatcher::Event {
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  // Only the pointer is kept, so what it points to has to outlive the last notify.
  const void* context = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  // A closed record is kept so that its address is not reused for a new event, which would make a
  // stale handle valid again, and so that events() can still report it.
  bool closed = false;
  // True while the record sits in a pending queue. It keeps an event from being queued twice.
  bool queued = false;
  bool signalled = false;  // EVT_NOTIFY_WAIT and plain events: the signalled state
  std::string phase;
  std::string closed_phase;
  // Counts signals, including those that find the event already queued, so it can exceed notifies.
  uint64_t signals = 0;
  uint64_t notifies = 0;
};

EventDispatcher::EventDispatcher(Machine& machine) : machine_(machine) {}

// Defined here because destroying the owned records needs the complete Event type.
EventDispatcher::~EventDispatcher() = default;

void EventDispatcher::Reset() {
  current_tpl_ = TPL_APPLICATION;
  events_.clear();
  // The queues hold plain pointers into events_, so both must be emptied together or a later
  // Dispatch() would follow dangling pointers. Handles given out before the reset are invalid
  // afterwards.
  for (auto& [tpl, queue] : pending_) queue.clear();
  tpl_faults_.clear();
}

// ---- TPL and notify dispatch ---------------------------------------------------------------------

EFI_TPL EventDispatcher::RaiseTPL(EFI_TPL new_tpl) {
  const EFI_TPL old = current_tpl_;
  // A bad request is recorded and leaves the level alone. At TPL_NOTIFY (16), asking for
  // TPL_CALLBACK (8) adds a fault, returns 16 and stays at 16. Asking for the present level is no
  // fault.
  if (new_tpl < old || new_tpl > TPL_HIGH_LEVEL) {
    tpl_faults_.push_back(TplFault{"RaiseTPL", old, new_tpl, machine_.trace().phase()});
  }
  machine_.trace().Spelled("RaiseTPL", SpelledArgs().Add(TraceArg::Number("", old)).Add(TraceArg::Number(" -> ", new_tpl)),
                           EFI_SUCCESS);
  if (new_tpl > old && new_tpl <= TPL_HIGH_LEVEL) {
    current_tpl_ = new_tpl;
  }
  return old;
}

void EventDispatcher::RestoreTPL(EFI_TPL old_tpl) {
  if (old_tpl > current_tpl_) {
    tpl_faults_.push_back(TplFault{"RestoreTPL", current_tpl_, old_tpl, machine_.trace().phase()});
  }
  machine_.trace().Spelled("RestoreTPL",
                           SpelledArgs().Add(TraceArg::Number("", current_tpl_)).Add(TraceArg::Number(" -> ", old_tpl)),
                           EFI_SUCCESS);
  // Lowering the level is what releases notifies held back by RaiseTPL, so they run before this
  // call returns. A restore to a higher level is recorded above and changes nothing.
  if (old_tpl <= current_tpl_) {
    current_tpl_ = old_tpl;
    Dispatch();
  }
}

void EventDispatcher::QueueEvent(Event* event) {
  ++event->signals;
  // Without EVT_NOTIFY_SIGNAL there is no notify to run on a signal. The state is latched until
  // CheckEvent() consumes it.
  if ((event->type & EVT_NOTIFY_SIGNAL) == 0) {
    event->signalled = true;
    return;
  }
  // Signals that arrive before the notify has run merge into one. Two signals at a raised TPL give
  // signals 2 and notifies 1.
  if (!event->queued) {
    event->queued = true;
    pending_[event->tpl].push_back(event);
  }
}

// Runs queued notifies whose TPL is above the current one: the highest TPL first, in queue order
// within it, at that TPL. A notify signalled at the TPL now running is queued behind the running
// one; one of a higher TPL runs at once (the nested call below the signal).
void EventDispatcher::Dispatch() {
  // Rescans after each drained queue, since a notify may have queued work at other levels. From
  // TPL_APPLICATION, with A queued at TPL_CALLBACK and B at TPL_NOTIFY, B runs first and then A.
  // If A signals B again, the Dispatch() inside that signal runs B before A continues.
  for (;;) {
    auto highest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // A later match replaces an earlier one without comparing levels, so this relies on pending_
      // being iterated in ascending TPL order.
      if (!it->second.empty() && it->first > current_tpl_) {
        highest = it;
      }
    }
    if (highest == pending_.end()) {
      return;
    }
    const EFI_TPL saved = current_tpl_;
    current_tpl_ = highest->first;
    // This reference is held across the notify calls, which may add queues for other levels to
    // pending_, so the container has to keep references valid on insertion.
    std::deque<Event*>& queue = pending_[current_tpl_];
    while (!queue.empty()) {
      Event* event = queue.front();
      queue.pop_front();
      // Popped and unmarked before the call, so that a notify can signal its own event and have it
      // queued for another run.
      event->queued = false;
      if (event->closed) {
        continue;
      }
      ++event->notifies;
      event->notify(event, const_cast<void*>(event->context));
    }
    // Back to the interrupted level, so the next scan can also find queues between it and the one
    // just drained.
    current_tpl_ = saved;
  }
}

// ---- Events --------------------------------------------------------------------------------------

EventDispatcher::Event* EventDispatcher::FindEvent(EFI_EVENT event) const {
  // Compares addresses and does not dereference the handle, so an arbitrary or stale pointer
  // simply fails to match. The cost is a linear search on each lookup.
  for (const auto& candidate : events_) {
    if (candidate.get() == event) {
      return candidate->closed ? nullptr : candidate.get();
    }
  }
  return nullptr;
}

bool EventDispatcher::IsValidEvent(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

EFI_STATUS EventDispatcher::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     EFI_EVENT* event) {
  return NewEvent("CreateEvent", type, tpl, notify, context, nullptr, event);
}

// CreateEventEx without a group is CreateEvent.
EFI_STATUS EventDispatcher::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  return NewEvent("CreateEventEx", type, tpl, notify, context, group, event);
}

EFI_STATUS EventDispatcher::NewEvent(const char* service, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                  const VOID* context, const EFI_GUID* group, EFI_EVENT* event) {
  // Both the failures and the success report through this lambda, so each call leaves one trace
  // entry. Failed calls show a null event.
  auto trace = [&](EFI_STATUS status, EFI_EVENT created) {
    machine_.trace().Service(service,
                             {TraceArg::Number("type", type), TraceArg::Number("tpl", tpl),
                              TraceArg::Pointer("notify", reinterpret_cast<const void*>(notify)),
                              TraceArg::Pointer("context", context), TraceArg::Guid("group", group),
                              TraceArg::Pointer("event", created)},
                             status);
  };
  auto fail = [&](EFI_STATUS status) {
    trace(status, nullptr);
    return status;
  };
  if (event == nullptr || (type & ~kKnownEventTypes) != 0) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // For types with neither notify bit, such as a plain timer event, the function and TPL are
  // recorded but not checked.
  const bool notify_type = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // A notify needs a function and one of the two notification levels: TPL_APPLICATION is where
  // nothing is pending, TPL_HIGH_LEVEL is the firmware's own (interrupts off), and the levels
  // between the defined ones are reserved.
  if (notify_type && (notify == nullptr || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY))) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // The exit-boot-services and virtual-address-change types are complete types of their own: the
  // bits only they carry are not combined with anything else.
  if (((type & kExitBootServicesOnly) != 0 && type != EVT_SIGNAL_EXIT_BOOT_SERVICES) ||
      ((type & kVirtualAddressChangeOnly) != 0 && type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // They name their own groups.
  if (group != nullptr &&
      (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return fail(EFI_INVALID_PARAMETER);
  }
  // Consulted only after the arguments have passed, so an injected failure does not hide an
  // invalid call. Nothing has been allocated yet, and *event is still untouched when it fails.
  const FaultVerdict fault = machine_.faults().Consult(service, "", EFI_OUT_OF_RESOURCES);
  if (fault.fail) return fail(fault.status);
  auto record = std::make_unique<Event>();
  record->type = type;
  record->tpl = tpl;
  record->notify = notify;
  record->context = context;
  // The GUID is copied, so the caller's need not outlive the call.
  if (group != nullptr) {
    record->has_group = true;
    record->group = *group;
  }
  record->phase = machine_.trace().phase();
  *event = record.get();
  // Moving the owning pointer leaves the record at the same address, so the handle already stored
  // in *event stays valid.
  events_.push_back(std::move(record));
  trace(fault.Answer(EFI_SUCCESS), *event);
  return fault.Answer(EFI_SUCCESS);
}

EFI_STATUS EventDispatcher::SignalEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  if (target == nullptr) {
    machine_.trace().Service("SignalEvent", {TraceArg::Pointer("event", event)}, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Traced before dispatching, so the signal comes ahead of whatever its notifies trace.
  machine_.trace().Service("SignalEvent", {TraceArg::Pointer("event", event)}, EFI_SUCCESS);
  if (target->has_group) {
    // Signalling one event of a group signals every event of the group, all of them queued before
    // any notify runs.
    const EFI_GUID group = target->group;
    QueueGroup(group);
  } else {
    QueueEvent(target);
  }
  // Runs only what lies above the current TPL. At or below it the notify stays queued until
  // RestoreTPL() or a later dispatch at a lower level.
  Dispatch();
  return EFI_SUCCESS;
}

// Needs no member event to start from, and a group without open members is no error.
void EventDispatcher::SignalEventGroup(const EFI_GUID& group) {
  machine_.trace().Service("SignalEventGroup", {TraceArg::Guid("group", &group)}, EFI_SUCCESS);
  QueueGroup(group);
  Dispatch();
}

// Queues without dispatching or tracing, so the notify waits for the next Dispatch(). An unknown
// or closed handle is ignored.
void EventDispatcher::Queue(EFI_EVENT event) {
  if (Event* target = FindEvent(event)) {
    QueueEvent(target);
  }
}

// Runs no notify itself, so events_ cannot grow under this loop. Callers dispatch afterwards.
void EventDispatcher::QueueGroup(const EFI_GUID& group) {
  for (const auto& member : events_) {
    if (!member->closed && member->has_group && GuidEquals(member->group, group)) {
      QueueEvent(member.get());
    }
  }
}

EFI_STATUS EventDispatcher::CloseEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  if (target == nullptr) {
    machine_.trace().Service("CloseEvent", {TraceArg::Pointer("event", event)}, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  target->closed = true;
  target->closed_phase = machine_.trace().phase();
  // A notify still pending is dropped, not run. An event closed from inside its own notify is
  // normally no longer queued, and its record survives the return into Dispatch().
  if (target->queued) {
    std::deque<Event*>& queue = pending_[target->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), target), queue.end());
    target->queued = false;
  }
  machine_.trace().Service("CloseEvent", {TraceArg::Pointer("event", event)}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EventDispatcher::CheckEvent(EFI_EVENT event) {
  Event* target = FindEvent(event);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (target != nullptr) {
    // Events with a signal notify have no state to poll, so checking one is an error even when the
    // handle is valid.
    if ((target->type & EVT_NOTIFY_SIGNAL) != 0) {
      status = EFI_INVALID_PARAMETER;
    } else if (target->signalled) {
      // A successful check consumes the state. After two signals the first check succeeds and the
      // second answers EFI_NOT_READY, unless another signal came between them.
      target->signalled = false;
      status = EFI_SUCCESS;
    } else {
      status = EFI_NOT_READY;
    }
  }
  machine_.trace().Service("CheckEvent", {TraceArg::Pointer("event", event)}, status);
  return status;
}

// A snapshot in creation order that includes closed events. Later signals or closes do not alter a
// list already returned.
std::vector<EventInfo> EventDispatcher::events() const {
  std::vector<EventInfo> list;
  list.reserve(events_.size());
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

}  // namespace sim
