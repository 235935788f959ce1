// Trace recording.
#include "sim/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>

namespace sim {
namespace {

// The names of the phases, each kept once for the process. Events and their copies (a report's
// lists outlive the machine that recorded them) point at these, so they are never dropped; a
// process sees only the phases of the actions it runs.
// Looked up by the view itself: a name already kept costs no string and no node (emplace would
// make both before it found the name there).
struct PhaseHash {
  using is_transparent = void;
  size_t operator()(std::string_view phase) const { return std::hash<std::string_view>{}(phase); }
};

const std::string& InternPhase(std::string_view phase) {
  static std::unordered_set<std::string, PhaseHash, std::equal_to<>> phases;
  const auto kept = phases.find(phase);
  if (kept != phases.end()) return *kept;
  return *phases.emplace(phase).first;
}

// The storage of the last trace dropped, kept for the next machine's (a sweep worker or a fuzzer
// builds one machine after another, each with a trace of about the same length): recording then
// neither grows the vector event by event nor copies what it recorded so far.
std::vector<TraceEvent>& SpareEvents() {
  static std::vector<TraceEvent> spare;
  return spare;
}

std::string GuidRegistry(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Arguments past the event's room are not recorded. Copied one by one: a call has a few, and a
// copy of variable length (a rep movs) costs more to start than they take to move.
void CopyArgs(TraceEvent& event, const TraceArg* args, size_t count) {
  const size_t n = std::min(count, TraceEvent::kMaxArgs);
  for (size_t i = 0; i < n; ++i) event.args[i] = args[i];
  event.arg_count = static_cast<uint8_t>(n);
}

}  // namespace

std::string TraceHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

namespace {

void AppendValue(std::string& out, const TraceArg& a, std::string_view text, bool quoted) {
  switch (a.type) {
    case TraceArg::Type::kNumber: out += TraceHex(a.number); break;
    case TraceArg::Type::kGuid:
    case TraceArg::Type::kProtocol: out += GuidRegistry(a.guid); break;
    case TraceArg::Type::kText:
      if (quoted) out += '"';
      out += text;
      if (quoted) out += '"';
      break;
    case TraceArg::Type::kPointer: out += a.number == 0 ? "0x0" : "pointer"; break;
    case TraceArg::Type::kDecimal: out += std::to_string(a.number); break;
    case TraceArg::Type::kNull: out += "null"; break;
    case TraceArg::Type::kLiteral: break;
  }
}

std::string SpelledText(const TraceArg* args, size_t count, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += args[i].name;
    AppendValue(out, args[i], text, false);
  }
  return out;
}

}  // namespace

std::string TraceEvent::Detail() const {
  if (spelled) return SpelledText(args.data(), arg_count, text.view());
  std::string out;
  for (size_t i = 0; i < arg_count; ++i) {
    const TraceArg& a = args[i];
    if (!out.empty()) out += ' ';
    out += a.name;
    out += '=';
    AppendValue(out, a, text.view(), true);
  }
  if (!detail.empty()) {
    if (!out.empty()) out += ' ';
    out += detail.view();
  }
  return out;
}

Trace::Trace() : phase_(&InternPhase("entry")) { events_.swap(SpareEvents()); }

Trace::~Trace() {
  events_.clear();
  std::vector<TraceEvent>& spare = SpareEvents();
  if (events_.capacity() > spare.capacity()) events_.swap(spare);
}

void Trace::SetPhase(std::string_view phase) {
  if (phase != *phase_) phase_ = &InternPhase(phase);
}

void Trace::FailedAccess(TraceEvent::Kind kind, AccessSpace space, unsigned width, uint64_t address,
                         uint64_t status) {
  TraceEvent& event = Push(kind);
  event.space = space;
  event.width = width;
  event.address = address;
  event.status = status;
  event.has_status = true;
}

void Trace::Service(std::string_view name, std::string_view detail, uint64_t status) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = name;
  event.detail = TraceText(detail);
  event.status = status;
}

void Trace::Service(std::string_view name, std::initializer_list<TraceArg> args, uint64_t status, std::string_view text) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = name;
  CopyArgs(event, args.begin(), args.size());
  if (!text.empty()) event.text = TraceText(text);
  event.status = status;
}

void Trace::Spelled(std::string_view name, const SpelledArgs& args, uint64_t status, std::string_view text) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = name;
  event.status = status;
  if (args.size() > TraceEvent::kMaxArgs) {
    // More than an event holds (an install of many protocols at once): the text made now.
    event.detail = TraceText(SpelledText(args.data(), args.size(), text));
    return;
  }
  event.spelled = true;
  CopyArgs(event, args.data(), args.size());
  if (!text.empty()) event.text = TraceText(text);
}

void Trace::StatusCode(uint32_t type, uint32_t value) {
  TraceEvent& event = Push(TraceEvent::Kind::kStatusCode);
  event.service = "StatusCode.ReportStatusCode";
  event.address = type;
  event.value = value;
  event.args[0] = TraceArg::Number("type", type);
  event.args[1] = TraceArg::Number("value", value);
  event.arg_count = 2;
}

TraceEvent& Trace::BootScript(std::string_view service, uint16_t opcode, uint64_t status, int64_t script_index) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = service;
  event.boot_script = true;
  event.opcode = opcode;
  event.status = status;
  event.script_index = script_index;
  return event;
}

}  // namespace sim
