// Trace recording.
#include "sim/trace.h"

#include <cstdio>

namespace sim {

void Trace::Access(TraceEvent::Kind kind, AccessSpace space, unsigned width, uint64_t address, uint64_t value,
                   uint64_t old_value, bool dropped) {
  TraceEvent event;
  event.kind = kind;
  event.space = space;
  event.width = width;
  event.address = address;
  event.value = value;
  event.old_value = old_value;
  event.dropped = dropped;
  event.phase = phase_;
  events_.push_back(std::move(event));
  if (observer_) observer_(events_.back());
}

void Trace::Service(std::string name, std::string detail, uint64_t status) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::kService;
  event.service = std::move(name);
  event.detail = std::move(detail);
  event.status = status;
  event.phase = phase_;
  events_.push_back(std::move(event));
}

void Trace::StatusCode(uint32_t type, uint32_t value) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::kStatusCode;
  event.address = type;
  event.value = value;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", type);
  event.service = text;
  event.phase = phase_;
  events_.push_back(std::move(event));
}

}  // namespace sim
