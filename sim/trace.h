// The simulator's trace: every hardware access, service call and status code, in order, each
// tagged with the boot phase in which it happened ("entry", or the name of a later action).
#ifndef SIM_TRACE_H_
#define SIM_TRACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class AccessSpace {
  kMmio,  // a plain load or store at a physical address (enhanced configuration window included)
  kPci,   // a root-bridge configuration cycle; address in root-bridge form
};

struct TraceEvent {
  enum class Kind { kRead, kWrite, kService, kStatusCode };
  Kind kind = Kind::kService;
  AccessSpace space = AccessSpace::kMmio;  // reads and writes
  unsigned width = 0;                      // bits: 8, 16, 32, 64
  uint64_t address = 0;
  uint64_t value = 0;      // value read or written; status-code value
  uint64_t old_value = 0;  // writes: the register's value before the write
  bool dropped = false;    // writes: no function took the cycle (absent or hidden), nothing changed
  std::string service;     // services: name ("LocateProtocol"); status codes: type as text
  std::string detail;      // services: arguments and result in short form
  uint64_t status = 0;     // services: returned EFI_STATUS
  std::string phase;
};

class Trace {
 public:
  void SetPhase(std::string phase) { phase_ = std::move(phase); }
  const std::string& phase() const { return phase_; }

  void Access(TraceEvent::Kind kind, AccessSpace space, unsigned width, uint64_t address, uint64_t value,
              uint64_t old_value = 0, bool dropped = false);
  void Service(std::string name, std::string detail, uint64_t status);
  void StatusCode(uint32_t type, uint32_t value);

  const std::vector<TraceEvent>& events() const { return events_; }
  void Clear() { events_.clear(); }

  // Called with every hardware access as it is recorded, while the access is still on the stack
  // (tools that attribute accesses to the driver's code); none by default.
  void SetAccessObserver(std::function<void(const TraceEvent&)> observer) { observer_ = std::move(observer); }

 private:
  std::function<void(const TraceEvent&)> observer_;
  std::string phase_ = "entry";
  std::vector<TraceEvent> events_;
};

}  // namespace sim

#endif  // SIM_TRACE_H_
