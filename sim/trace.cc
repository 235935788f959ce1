// Trace recording.
#include "sim/trace.h"

#include <algorithm>
#include <array>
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

// A boot moves through the same few phases again and again (one per action): the names kept last
// are compared first, without hashing the name.
const std::string& InternPhase(std::string_view phase) {
  static std::unordered_set<std::string, PhaseHash, std::equal_to<>> phases;
  static std::array<const std::string*, 16> recent{};
  static size_t next_recent = 0;
  for (const std::string* kept : recent) {
    if (kept != nullptr && *kept == phase) return *kept;
  }
  const auto found = phases.find(phase);
  const std::string& kept = found != phases.end() ? *found : *phases.emplace(phase).first;
  recent[next_recent] = &kept;
  next_recent = (next_recent + 1) % recent.size();
  return kept;
}

// The storage of the last trace dropped, kept for the next machine's (a sweep worker or a fuzzer
// builds one machine after another, each with a trace of about the same length): recording then
// neither grows the vector event by event nor copies what it recorded so far, nor allocates
// blocks for the arguments.
struct SpareStorage {
  std::vector<TraceEvent> events;
  TraceArgStore args;
};
SpareStorage& Spare() {
  static SpareStorage spare;
  return spare;
}

std::string GuidRegistry(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Copied one by one: a call has a few, and a copy of variable length (a rep movs) costs more to
// start than they take to move.
void CopyArgs(TraceArg* to, const TraceArg* from, size_t count) {
  for (size_t i = 0; i < count; ++i) TraceArg::Copy(to[i], from[i]);
}

}  // namespace

void TraceArgStore::NextBlock() {
  if (filling_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<TraceArg[]>(kBlockArgs));
  next_ = blocks_[filling_].get();
  end_ = next_ + kBlockArgs;
  ++filling_;
}

void TraceArgStore::Clear() {
  filling_ = 0;
  next_ = end_ = nullptr;
}

TraceEvent::TraceEvent(const TraceEvent& other)
    : kind(other.kind), space(other.space), dropped(other.dropped), has_status(other.has_status),
      boot_script(other.boot_script), spelled(other.spelled), opcode(other.opcode), width(other.width),
      address(other.address), value(other.value), old_value(other.old_value), status(other.status),
      script_index(other.script_index), service(other.service), phase(other.phase), step(other.step),
      detail(other.detail), text(other.text) {
  TakeArgsOf(other);
}

TraceEvent::TraceEvent(TraceEvent&& other) noexcept
    : kind(other.kind), space(other.space), dropped(other.dropped), has_status(other.has_status),
      boot_script(other.boot_script), spelled(other.spelled), opcode(other.opcode), width(other.width),
      address(other.address), value(other.value), old_value(other.old_value), status(other.status),
      script_index(other.script_index), service(other.service), phase(other.phase), step(other.step),
      detail(std::move(other.detail)), text(std::move(other.text)), args_(other.args_),
      arg_count_(other.arg_count_), owns_args_(other.owns_args_) {
  other.args_ = nullptr;
  other.arg_count_ = 0;
  other.owns_args_ = false;
}

TraceEvent& TraceEvent::operator=(const TraceEvent& other) {
  if (this != &other) *this = TraceEvent(other);
  return *this;
}

TraceEvent& TraceEvent::operator=(TraceEvent&& other) noexcept {
  if (this == &other) return *this;
  kind = other.kind;
  space = other.space;
  dropped = other.dropped;
  has_status = other.has_status;
  boot_script = other.boot_script;
  spelled = other.spelled;
  opcode = other.opcode;
  width = other.width;
  address = other.address;
  value = other.value;
  old_value = other.old_value;
  status = other.status;
  script_index = other.script_index;
  service = other.service;
  phase = other.phase;
  step = other.step;
  detail = std::move(other.detail);
  text = std::move(other.text);
  if (owns_args_) delete[] args_;
  args_ = other.args_;
  arg_count_ = other.arg_count_;
  owns_args_ = other.owns_args_;
  other.args_ = nullptr;
  other.arg_count_ = 0;
  other.owns_args_ = false;
  return *this;
}

// A copy outlives the trace it came from (a report's lists outlive the machine): it takes the
// arguments into a block of its own.
void TraceEvent::TakeArgsOf(const TraceEvent& other) {
  if (other.arg_count_ == 0) return;
  TraceArg* own = new TraceArg[other.arg_count_];
  CopyArgs(own, other.args_, other.arg_count_);
  args_ = own;
  arg_count_ = other.arg_count_;
  owns_args_ = true;
}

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
  if (spelled) return SpelledText(args_, arg_count_, text.view());
  std::string out;
  for (const TraceArg& a : args()) {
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

Trace::Trace() : phase_(&InternPhase("entry")) {
  events_.swap(Spare().events);
  std::swap(args_, Spare().args);
}

Trace::~Trace() {
  Clear();
  SpareStorage& spare = Spare();
  if (events_.size() > spare.events.size()) events_.swap(spare.events);
  if (args_.blocks() > spare.args.blocks()) std::swap(args_, spare.args);
}

void Trace::DropTexts(TraceEvent& slot) {
  slot.detail = TraceText();
  slot.text = TraceText();
}

TraceEvent& Trace::NewSlot() { return events_.emplace_back(); }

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
  NoteIfMemoryWrite(kind, space);
}

void Trace::Service(std::string_view name, std::string_view detail, uint64_t status) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = name;
  event.detail = TraceText(detail);
  event.status = status;
}

TraceArg* Trace::ServiceWithArgs(std::string_view name, size_t count, uint64_t status, std::string_view text) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = name;
  if (!text.empty()) event.text = TraceText(text);
  event.status = status;
  return TakeArgs(event, count);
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
  CopyArgs(TakeArgs(event, args.size()), args.data(), args.size());
  if (!text.empty()) event.text = TraceText(text);
}

void Trace::StatusCode(uint32_t type, uint32_t value) {
  TraceEvent& event = Push(TraceEvent::Kind::kStatusCode);
  event.service = "StatusCode.ReportStatusCode";
  event.address = type;
  event.value = value;
  TraceArg* args = TakeArgs(event, 2);
  args[0] = TraceArg::Number("type", type);
  args[1] = TraceArg::Number("value", value);
}

TraceArg* Trace::BootScript(std::string_view service, uint16_t opcode, uint64_t status, int64_t script_index,
                            size_t arg_count) {
  TraceEvent& event = Push(TraceEvent::Kind::kService);
  event.service = service;
  event.boot_script = true;
  event.opcode = opcode;
  event.status = status;
  event.script_index = script_index;
  return TakeArgs(event, arg_count);
}

}  // namespace sim
