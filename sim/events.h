// Events and task priority levels of the simulated boot services.
//
// Notify functions run at their TPL. A signalled EVT_NOTIFY_SIGNAL event is queued; queued
// notifies run whenever the current TPL is below theirs, the highest TPL first and in signal order
// within a TPL; a notify never interrupts one of its own TPL (it is queued behind it). Events of a
// group are signalled together: every member is queued before any notify runs.
#ifndef SIM_EVENTS_H_
#define SIM_EVENTS_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi_system_table.h"

namespace sim {

class Machine;

// A misuse of the TPL services (raising below, or restoring above, the current level).
struct TplFault {
  std::string service;
  EFI_TPL current = 0;
  EFI_TPL requested = 0;
  std::string phase;
};

struct EventInfo {
  EFI_EVENT event = nullptr;
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  const void* context = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  bool closed = false;
  std::string phase;         // who created it
  std::string closed_phase;  // when it was closed
  uint64_t signals = 0;      // SignalEvent calls that reached it (directly or through its group)
  uint64_t notifies = 0;     // times its notify function ran
};

class EventDispatcher {
 public:
  explicit EventDispatcher(Machine& machine);
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Back to the state of a new dispatcher (no events, TPL_APPLICATION), keeping the room its
  // lists took.
  void Reset();

  // ---- Service bodies (traced) -----------------------------------------------------------------

  EFI_TPL RaiseTPL(EFI_TPL new_tpl);
  void RestoreTPL(EFI_TPL old_tpl);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context, EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  // Signals every event of the group, as another module does by signalling an event of its own in
  // that group. Queued notifies run before this returns (the caller is at TPL_APPLICATION).
  void SignalEventGroup(const EFI_GUID& group);

  // ---- For the other services ------------------------------------------------------------------

  // Signals an open event (or every event of a group) without running notifies: the caller lets
  // the dispatcher go with Dispatch() once its own state is consistent.
  void Queue(EFI_EVENT event);
  void QueueGroup(const EFI_GUID& group);
  // Runs the queued notifies whose TPL is above the current one.
  void Dispatch();

  bool IsValidEvent(EFI_EVENT event) const;
  EFI_TPL current_tpl() const { return current_tpl_; }
  std::vector<EventInfo> events() const;
  const std::vector<TplFault>& tpl_faults() const { return tpl_faults_; }

 private:
  struct Event;

  EFI_STATUS NewEvent(const char* service, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                      const EFI_GUID* group, EFI_EVENT* event);
  Event* FindEvent(EFI_EVENT event) const;
  void QueueEvent(Event* event);

  Machine& machine_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;
  std::vector<std::unique_ptr<Event>> events_;
  // Queued notifies by TPL. A TPL's queue stays when it empties (Reset() too), and an empty queue
  // counts as none.
  std::map<EFI_TPL, std::deque<Event*>> pending_;
  std::vector<TplFault> tpl_faults_;
};

}  // namespace sim

#endif  // SIM_EVENTS_H_
