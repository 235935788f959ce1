// The simulator's trace: every hardware access, service call, status code and boot-script record,
// in order, each tagged with the boot phase in which it happened ("entry", or the name of a later
// action) and, when a step source is set, with the driver operation that made it.
//
// Events hold their arguments as numbers, GUIDs and at most one short text; they are formatted
// only when shown, so recording costs no formatting and, for most calls, no heap string.
#ifndef SIM_TRACE_H_
#define SIM_TRACE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi_types.h"

namespace sim {

enum class AccessSpace : uint8_t {
  kMmio,  // a plain load or store at a physical address (enhanced configuration window included)
  kPci,   // a root-bridge configuration cycle; address in root-bridge form
};

// One named argument of a service call. Made only by the functions below.
struct TraceArg {
  enum class Type : uint8_t {
    kNumber,    // shown as "0x..."
    kGuid,      // shown in registry format
    kProtocol,  // a protocol GUID: also shown by its known name
    kText,      // the event's `text`
    kPointer,   // a host address: shown as "pointer", or "0x0" when null, since it moves between runs
    // Only in calls shown as one text (TraceEvent::spelled):
    kDecimal,   // a count: shown in decimal
    kNull,      // a null GUID pointer: shown as "null"
    kLiteral,   // no value: its name is all the text it adds
  };
  const char* name;
  Type type;
  // An argument is a number or a GUID, never both: one takes the other's room.
  union {
    EFI_GUID guid;
    uint64_t number;
  };

  static TraceArg Number(const char* name, uint64_t value) { return OfNumber(name, Type::kNumber, value); }
  static TraceArg Pointer(const char* name, const void* value) {
    return OfNumber(name, Type::kPointer, reinterpret_cast<uintptr_t>(value));
  }
  // A null GUID pointer is an argument of value 0.
  static TraceArg Guid(const char* name, const EFI_GUID* value) {
    return value == nullptr ? Number(name, 0) : OfGuid(name, Type::kGuid, *value);
  }
  static TraceArg Protocol(const EFI_GUID* value) {
    return value == nullptr ? Number("protocol", 0) : OfGuid("protocol", Type::kProtocol, *value);
  }
  static TraceArg Text(const char* name) { return OfNumber(name, Type::kText, 0); }
  static TraceArg Decimal(const char* name, uint64_t value) { return OfNumber(name, Type::kDecimal, value); }
  static TraceArg GuidOrNull(const char* name, const EFI_GUID* value) {
    return value == nullptr ? OfNumber(name, Type::kNull, 0) : OfGuid(name, Type::kGuid, *value);
  }
  static TraceArg Literal(const char* text) { return OfNumber(text, Type::kLiteral, 0); }

  // Field by field, each at the width it is written with. A call site's list of arguments was
  // just written that way; a plain copy, 16 bytes at a time over fields stored separately, would
  // wait for those stores to reach the cache (they cannot be forwarded to a wider load).
  static void Copy(TraceArg& to, const TraceArg& from) {
    to.name = from.name;
    to.type = from.type;
    if (from.type == Type::kGuid || from.type == Type::kProtocol) {
      to.guid = from.guid;
    } else {
      to.number = from.number;
    }
  }

 private:
  static TraceArg OfNumber(const char* name, Type type, uint64_t value) {
    TraceArg a;
    a.name = name;
    a.type = type;
    a.number = value;
    return a;
  }
  static TraceArg OfGuid(const char* name, Type type, const EFI_GUID& value) {
    TraceArg a;
    a.name = name;
    a.type = type;
    a.guid = value;
    return a;
  }
};

// A text only a few events carry (a variable's name, the arguments of a call not given structured
// ones): nothing is allocated for an event without one, one block (its length, then its characters)
// for an event with one, and it is copied with its event.
class TraceText {
 public:
  TraceText() = default;
  explicit TraceText(std::string_view text) : block_(Make(text)) {}
  TraceText(const TraceText& other) : block_(Make(other.view())) {}
  TraceText(TraceText&& other) noexcept = default;
  TraceText& operator=(const TraceText& other) {
    if (this != &other) block_ = Make(other.view());
    return *this;
  }
  TraceText& operator=(TraceText&& other) noexcept = default;

  std::string_view view() const {
    if (!block_) return {};
    size_t size;
    std::memcpy(&size, block_.get(), sizeof size);
    return std::string_view(block_.get() + sizeof size, size);
  }
  bool empty() const { return block_ == nullptr; }

 private:
  static std::unique_ptr<char[]> Make(std::string_view text) {
    if (text.empty()) return nullptr;
    const size_t size = text.size();
    std::unique_ptr<char[]> block(new char[sizeof size + size]);
    std::memcpy(block.get(), &size, sizeof size);
    std::memcpy(block.get() + sizeof size, text.data(), size);
    return block;
  }

  std::unique_ptr<char[]> block_;
};

class Trace;

struct TraceEvent {
  enum class Kind : uint8_t { kRead, kWrite, kService, kStatusCode };
  static constexpr size_t kMaxArgs = 6;

  // Fields are set member by member as an event is recorded; the arguments are not held in the
  // event but in its trace's argument store (see Trace), and a copy takes its own.
  TraceEvent() {}
  TraceEvent(const TraceEvent& other);
  TraceEvent(TraceEvent&& other) noexcept;
  TraceEvent& operator=(const TraceEvent& other);
  TraceEvent& operator=(TraceEvent&& other) noexcept;
  ~TraceEvent() {
    if (owns_args_) delete[] args_;
  }

  Kind kind = Kind::kService;
  AccessSpace space = AccessSpace::kMmio;  // reads and writes
  bool dropped = false;    // writes: no function took the cycle (absent or hidden), nothing changed
  bool has_status = false; // accesses: the cycle failed and returned `status`
  // A boot-script Write call (a service event of its own form): its opcode, and the index of the
  // entry it added to the script (-1 when it was refused).
  bool boot_script = false;
  // A call shown as one text, as the JSON report's argument `detail`: each argument's name is the
  // text before its value, with nothing put between them, and a text argument is not quoted.
  bool spelled = false;
  uint16_t opcode = 0;
  unsigned width = 0;                      // bits: 8, 16, 32, 64; boot-script: the width code
  uint64_t address = 0;
  uint64_t value = 0;      // value read or written; status-code value
  uint64_t old_value = 0;  // writes: the register's value before the write
  uint64_t status = 0;     // services, boot-script records and failed accesses: returned EFI_STATUS
  int64_t script_index = -1;
  // Services: the UEFI/PI name ("LocateProtocol", "AcpiSdt.GetAcpiTable"); boot-script records:
  // "S3SaveState.Write" or "BootScriptSave.Write". Always a string literal.
  std::string_view service;
  // The phase in which it happened; the trace keeps each phase's name once for the whole process,
  // so an event (and every copy of it) only points at it.
  std::string_view phase;
  const char* step = "";   // the driver operation on the stack; "" without a step source
  TraceText detail;        // free-form arguments of calls not given structured ones
  TraceText text;          // the value of the one kText argument

  // The named arguments of a service call, in call order (none for accesses).
  std::span<const TraceArg> args() const { return {args_, arg_count_}; }

  // The arguments as "name=value ..." (GUIDs in registry format), then `detail`; for a spelled
  // call, its text.
  std::string Detail() const;

 private:
  friend class Trace;

  void TakeArgsOf(const TraceEvent& other);

  // In the trace's store for an event the trace holds, which owns them; in a block of the
  // event's own for a copy.
  const TraceArg* args_ = nullptr;
  uint8_t arg_count_ = 0;
  bool owns_args_ = false;
};

// The arguments of a call shown as one text (TraceEvent::spelled), gathered while the call runs.
class SpelledArgs {
 public:
  SpelledArgs& Add(const TraceArg& arg) {
    if (count_ < inline_.size()) {
      inline_[count_] = arg;
    } else {
      if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(arg);
    }
    ++count_;
    return *this;
  }
  const TraceArg* data() const { return count_ <= inline_.size() ? inline_.data() : more_.data(); }
  size_t size() const { return count_; }

 private:
  std::array<TraceArg, 8> inline_;
  std::vector<TraceArg> more_;  // all of them, once there are more than inline_ holds
  size_t count_ = 0;
};

// The arguments of the events a trace recorded, in blocks that stay where they are until the
// trace is cleared, so that an event points at its own. Kept apart from the events: an event is
// then small, and an access (most events) carries no room for arguments it does not have.
class TraceArgStore {
 public:
  static constexpr size_t kBlockArgs = 1024;

  // Room for `count` (at most kBlockArgs) arguments, left unset.
  TraceArg* Take(size_t count) {
    if (static_cast<size_t>(end_ - next_) < count) NextBlock();
    TraceArg* room = next_;
    next_ += count;
    return room;
  }
  // Every block free again; the blocks themselves are kept.
  void Clear();
  size_t blocks() const { return blocks_.size(); }

 private:
  void NextBlock();

  std::vector<std::unique_ptr<TraceArg[]>> blocks_;
  size_t filling_ = 0;  // blocks_[filling_ - 1] is the one being filled; 0 before the first
  TraceArg* next_ = nullptr;
  TraceArg* end_ = nullptr;
};

class Trace {
 public:
  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void SetPhase(std::string_view phase);
  const std::string& phase() const { return *phase_; }

  void Access(TraceEvent::Kind kind, AccessSpace space, unsigned width, uint64_t address, uint64_t value,
              uint64_t old_value = 0, bool dropped = false) {
    TraceEvent& event = Push(kind);
    event.space = space;
    event.width = width;
    event.address = address;
    event.value = value;
    event.old_value = old_value;
    event.dropped = dropped;
    NoteIfMemoryWrite(kind, space);
    if (observer_) observer_(event);
  }
  // A configuration cycle that failed before it reached the hardware.
  void FailedAccess(TraceEvent::Kind kind, AccessSpace space, unsigned width, uint64_t address, uint64_t status);
  // Service and boot-script names are string literals: the event keeps the view.
  void Service(std::string_view name, std::string_view detail, uint64_t status);
  // Structured form: `text` is the value of the argument of type kText, if any. Arguments past
  // kMaxArgs are not recorded.
  void Service(std::string_view name, std::initializer_list<TraceArg> args, uint64_t status,
               std::string_view text = {}) {
    const size_t count = args.size() < TraceEvent::kMaxArgs ? args.size() : TraceEvent::kMaxArgs;
    TraceArg* room = ServiceWithArgs(name, count, status, text);
    for (size_t i = 0; i < count; ++i) TraceArg::Copy(room[i], args.begin()[i]);
  }
  // A service call with `count` (at most kMaxArgs) arguments, which the caller writes, in order,
  // through the pointer returned.
  TraceArg* ServiceWithArgs(std::string_view name, size_t count, uint64_t status, std::string_view text = {});
  // A call shown as one text (TraceEvent::spelled); `text` is the value of its kText argument.
  void Spelled(std::string_view name, const SpelledArgs& args, uint64_t status, std::string_view text = {});
  void StatusCode(uint32_t type, uint32_t value);
  // A boot-script Write call with `arg_count` arguments (at most kMaxArgs), which the caller
  // writes, in order, through the pointer returned.
  TraceArg* BootScript(std::string_view service, uint16_t opcode, uint64_t status, int64_t script_index,
                       size_t arg_count);

  // The events recorded, in order.
  std::span<const TraceEvent> events() const { return {events_.data(), recorded_}; }
  // The positions in events() of the memory writes (kWrite in kMmio), in order: a boot makes a
  // few hundred among well over a thousand events, and checks of what the driver stored look at
  // those only.
  std::span<const uint32_t> memory_writes() const { return memory_writes_; }
  void Clear() {
    recorded_ = 0;
    memory_writes_.clear();
    args_.Clear();
  }

  // Called with every hardware access as it is recorded, while the access is still on the stack
  // (tools that attribute accesses to the driver's code); none by default.
  void SetAccessObserver(std::function<void(const TraceEvent&)> observer) { observer_ = std::move(observer); }
  // Names the driver operation on the stack for every event recorded from now on; none by default,
  // so that a boot without a trace pays nothing for it.
  void SetStepSource(std::function<const char*()> source) { step_source_ = std::move(source); }

 private:
  // Every access of the boot is recorded through here, hence in the header.
  TraceEvent& Push(TraceEvent::Kind kind) {
    TraceEvent& event = recorded_ < events_.size() ? Renew(events_[recorded_]) : NewSlot();
    ++recorded_;
    event.kind = kind;
    event.phase = *phase_;
    if (step_source_) event.step = step_source_();
    return event;
  }

  // Room for `count` (at most kMaxArgs) arguments of the event just pushed.
  TraceArg* TakeArgs(TraceEvent& event, size_t count) {
    TraceArg* room = args_.Take(count);
    event.args_ = room;
    event.arg_count_ = static_cast<uint8_t>(count);
    return room;
  }

  std::function<void(const TraceEvent&)> observer_;
  std::function<const char*()> step_source_;
  const std::string* phase_;  // kept for the process: see TraceEvent::phase
  // An event slot recorded into again, made a new event in place. A trace's events own no
  // arguments (only copies do), so a text is all a slot can still hold: it is dropped now, while
  // the slot is being written anyway, rather than in a pass over every event when the trace is
  // cleared.
  static TraceEvent& Renew(TraceEvent& slot) {
    if (!slot.detail.empty() || !slot.text.empty()) DropTexts(slot);
    return *std::construct_at(&slot);
  }
  static void DropTexts(TraceEvent& slot);
  TraceEvent& NewSlot();

  // The events recorded are the first recorded_; the slots past them are events of the trace
  // before it was last cleared (or of the trace whose storage this one took), recorded into again
  // before they grow the vector.
  std::vector<TraceEvent> events_;
  size_t recorded_ = 0;
  // Keeps the position of the event just pushed when it is a memory write.
  void NoteIfMemoryWrite(TraceEvent::Kind kind, AccessSpace space) {
    if (kind == TraceEvent::Kind::kWrite && space == AccessSpace::kMmio) {
      memory_writes_.push_back(static_cast<uint32_t>(recorded_ - 1));
    }
  }
  std::vector<uint32_t> memory_writes_;
  TraceArgStore args_;
};

// "0x..." of a number, as the trace shows its arguments.
std::string TraceHex(uint64_t value);

}  // namespace sim

#endif  // SIM_TRACE_H_
