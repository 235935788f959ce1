// The CLI's actions. Each one calls the firmware the way the module it stands in for would, so the
// driver sees an ordinary boot.
#include "harness/boot/actions.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "harness/report/format.h"
#include "harness/report/smram_state.h"
#include "harness/report/symbols.h"
#include "platform/pci_io.h"
#include "platform/smm_access.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/pci_io.h"
#include "sim/trace.h"
#include "sim/variables.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// Masks for a socket's SMRAM control byte, tested in NoteSocketsLeftLocked: 0x50 has both bits set
// (locked open), 0x10 just the lock bit (locked closed).
constexpr uint8_t kSmramControlLock = 0x10;
constexpr uint8_t kSmramControlOpen = 0x40;

// Takes the whole text or refuses it: decimal digits, or 0x/0X followed by hex digits, up to and
// including max. *out is written on success alone, so a caller's default survives a refusal. A
// leading zero does not mean octal: "010" is 10.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  size_t used = 0;
  unsigned long long value = 0;
  try {
    // More than two characters are required so that a bare "0x" counts as decimal, where its x
    // gets it refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // std::stoull by itself skips leading blanks and takes a sign, and "-1" would wrap to the
    // largest 64-bit value; the digit check keeps those out.
    if (!hex && text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text, &used, hex ? 16 : 10);
  } catch (...) {
    // std::stoull throws when the value does not fit, as for 18446744073709551616; that becomes an
    // ordinary refusal.
    return false;
  }
  // Hex digits are not checked beforehand, so a bad one shows up here: "0x1G" stops after 3 of its
  // 4 characters.
  if (used != text.size() || value > max) return false;
  *out = value;
  return true;
}

// One or two hex digits without a prefix, so "1F" is 31 and "0x" is refused for its x. The length
// limit also keeps std::stoull from overflowing. Unlike ParseNumber, this stores the value before
// the range check, so *out must not be used after a false return.
bool ParseHexField(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  *out = std::stoull(text, nullptr, 16);
  return *out <= max;
}

// Notify counts per event before an action, to report which notify functions it ran.
std::map<EFI_EVENT, uint64_t> NotifyCounts(sim::Machine& machine) {
  std::map<EFI_EVENT, uint64_t> counts;
  for (const sim::EventInfo& e : machine.boot().events()) counts[e.event] = e.notifies;
  return counts;
}

// The counters run on for the life of an event, so what the action caused is the difference from
// the snapshot: 2 before and 3 now is one run. An event missing from the snapshot was created
// during the action and counts from 0.
void ReportNotifies(sim::Machine& machine, const std::map<EFI_EVENT, uint64_t>& before, ActionResult& result) {
  ojson ran = ojson::array();
  for (const sim::EventInfo& e : machine.boot().events()) {
    const auto it = before.find(e.event);
    const uint64_t earlier = it == before.end() ? 0 : it->second;
    if (e.notifies <= earlier) continue;
    const std::string name = FunctionName(reinterpret_cast<const void*>(e.notify));
    ran.push_back({{"notify", name}, {"tpl", e.tpl}, {"runs", e.notifies - earlier}});
    result.notes.push_back("ran " + name + " at TPL " + std::to_string(e.tpl));
  }
  // Stored even when empty, so a report can tell "nothing ran" from "not looked at".
  result.produced["notified"] = ran;
  if (ran.empty()) result.notes.push_back("no notify function ran");
}

// The signal is raised the same way with or without a report; describe adds just the snapshot and
// the comparison around it. EFI_SUCCESS says that the signal was raised, not how the notify
// functions fared.
void RunSignal(sim::Machine& machine, const Action& action, bool describe, ActionResult& result) {
  if (!describe) {
    machine.boot().SignalEventGroup(action.group);
    result.status = EFI_SUCCESS;
    return;
  }
  // Must be taken before the signal, since ReportNotifies can tell new runs from old ones by this
  // baseline alone.
  const auto before = NotifyCounts(machine);
  machine.boot().SignalEventGroup(action.group);
  result.status = EFI_SUCCESS;
  result.produced["group"] = GuidText(action.group);
  ReportNotifies(machine, before, result);
}

// Changes one byte by writing the whole variable back with its stored attributes. If the variable
// is absent or the offset is past its end, nothing is written and the status tells the two cases
// apart.
void RunSetSetup(sim::Machine& machine, const Action& action, bool describe, ActionResult& result) {
  // The Setup browser rewrites the stored variable through SetVariable, with its attributes.
  const sim::Variable* setup = machine.variables().Find(u"Setup", kSetupVariableGuid);
  if (!setup) {
    result.status = EFI_NOT_FOUND;
    result.notes.push_back("no Setup variable is stored");
    return;
  }
  // With 100 bytes stored, 99 is the last offset accepted. ParseAction can't check this, because
  // the size is known only from the machine.
  if (action.offset >= setup->data.size()) {
    result.status = EFI_INVALID_PARAMETER;
    result.notes.push_back("Setup holds " + std::to_string(setup->data.size()) + " bytes; byte " +
                           std::to_string(action.offset) + " does not exist");
    return;
  }
  // The bytes and attributes are copied out first, so nothing after SetVariable depends on the
  // pointer that Find returned.
  std::vector<uint8_t> data = setup->data;
  const uint32_t attributes = setup->attributes;
  const uint8_t old_value = data[action.offset];
  data[action.offset] = action.value;
  result.status = machine.variables().SetVariable(u"Setup", &kSetupVariableGuid, attributes, data.size(), data.data());
  // What follows reports the change that was asked for; whether the store accepted it is in
  // result.status.
  if (!describe) return;
  result.produced["offset"] = action.offset;
  result.produced["old"] = Hex(old_value, 2);
  result.produced["new"] = Hex(action.value, 2);
  result.notes.push_back("Setup byte " + std::to_string(action.offset) + ": " + Hex(old_value, 2) + " -> " +
                         Hex(action.value, 2));
}

// Installs a PCI I/O instance and, for a report, shows how it was used: the notify functions that
// ran and the Attributes calls recorded on the instance, with the value before and after each.
void RunInstallPciIo(sim::Machine& machine, const Action& action, bool describe, ActionResult& result) {
  // Stays empty without a report, as ReportNotifies is then not reached.
  std::map<EFI_EVENT, uint64_t> before;
  if (describe) before = NotifyCounts(machine);
  EFI_STATUS status = EFI_SUCCESS;
  sim::PciIoDevices::Device* device =
      machine.pci_io().Install(action.bus, action.device, action.function, action.pci_io_supported,
                               action.pci_io_current, 0, &status);
  result.status = status;
  // A null device leaves no history to read, so the report ends here with the status that Install
  // gave.
  if (!device) {
    result.notes.push_back("the PCI I/O instance could not be installed");
    return;
  }
  if (!describe) return;
  ReportNotifies(machine, before, result);
  ojson calls = ojson::array();
  // Read after Install has returned, so calls made on the instance during the installation are
  // included.
  for (const sim::PciIoDevices::AttributeCall& call : device->history) {
    calls.push_back({{"operation", call.operation},
                     {"attributes", Hex(call.attributes)},
                     {"before", Hex(call.before)},
                     {"after", Hex(call.after)},
                     {"status", Hex(call.status)}});
  }
  result.produced["supported"] = Hex(device->supported);
  result.produced["attributes"] = Hex(device->current);
  result.produced["attribute_calls"] = calls;
  result.notes.push_back("attributes now " + Hex(device->current) + " (supported " + Hex(device->supported) + ", " +
                         std::to_string(device->history.size()) + " Attributes calls)");
}

// map must hold at least count descriptors; the callers cap count by the size of their buffer. A
// count of 0 gives an empty list and does not touch map.
void DescribeSmram(const EFI_SMRAM_DESCRIPTOR* map, size_t count, ActionResult& result) {
  ojson descriptors = ojson::array();
  for (size_t i = 0; i < count; ++i) {
    descriptors.push_back({{"physical_start", Hex(map[i].PhysicalStart)},
                           {"cpu_start", Hex(map[i].CpuStart)},
                           {"physical_size", Hex(map[i].PhysicalSize)},
                           {"region_state", Hex(map[i].RegionState)}});
    result.notes.push_back("SMRAM[" + std::to_string(i) + "] " + Hex(map[i].PhysicalStart, 8) + " size " +
                           Hex(map[i].PhysicalSize) + " state " + Hex(map[i].RegionState));
  }
  result.produced["descriptors"] = descriptors;
}

// Every socket's SMRAM control register, the map's RegionState and both instances' members, as the
// call left them.
void DescribeSmramState(sim::Machine& machine, bool describe, ActionResult& result) {
  // Collected even without a report, so a caller that skips the JSON still gets the raw state.
  // NoteSocketsLeftLocked dereferences result.smram, so it has to run after this.
  result.smram = CollectSmramState(machine);
  if (!describe) return;
  result.produced["smram"] = SmramStateJson(*result.smram);
  for (std::string& note : SmramStateNotes(*result.smram)) result.notes.push_back(std::move(note));
}

// An Open or Close that answers EFI_SUCCESS has read only socket 0's lock bit. A socket whose
// register still has the lock bit set kept its lock and open bits (the hardware holds them), so the
// success does not hold for it: the report names every such socket rather than letting the status
// speak for all of them.
void NoteSocketsLeftLocked(const Action& action, ActionResult& result) {
  const bool open = action.smm_op == "open" || action.smm_op == "fw-open";
  const bool close = action.smm_op == "close" || action.smm_op == "fw-close";
  // Lock operations are left out because a set lock bit is what they ask for, and a failed call
  // makes no claim that needs qualifying.
  if ((!open && !close) || result.status != EFI_SUCCESS) return;
  ojson left = ojson::array();
  for (const SmramSocket& socket : result.smram->sockets) {
    // Skips sockets that are not valid, have no control register or have the lock bit clear. Of
    // the rest, 0x50 is reported as open and 0x10 as closed.
    if (socket.valid == 0 || !socket.control_present || (socket.control & kSmramControlLock) == 0) continue;
    left.push_back(socket.socket);
    result.notes.push_back("socket " + std::to_string(socket.socket) + ": " + socket.control_at + " = " +
                           Hex(socket.control, 2) + " still has its lock bit set, so SMRAM stays " +
                           ((socket.control & kSmramControlOpen) != 0 ? "open" : "closed") +
                           " and locked there: EFI_SUCCESS holds for socket 0's register only");
  }
  // An empty list means the sockets were checked and none kept its lock; a missing key means the
  // check did not apply.
  result.produced["sockets_left_locked"] = left;
}

// Finds the protocol that the operation's prefix selects, makes the call as a consumer would, then
// records the SMRAM state it left. If the protocol isn't installed, result.smram stays unset.
void RunSmm(sim::Machine& machine, const Action& action, bool describe, ActionResult& result) {
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  const bool framework = action.smm_op.rfind("fw-", 0) == 0;
  void* interface = nullptr;
  const EFI_STATUS located = machine.boot().LocateProtocol(
      framework ? &kFrameworkSmmAccessProtocolGuid : &kSmmAccess2ProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(located) || !interface) {
    // A lookup that succeeds but yields a null interface is turned into EFI_NOT_FOUND, so the
    // action can't appear to have worked.
    result.status = EFI_ERROR(located) ? located : EFI_NOT_FOUND;
    result.notes.push_back(std::string(framework ? "framework SMM access" : "EFI_SMM_ACCESS2_PROTOCOL") +
                           " is not installed");
    return;
  }
  if (framework) {
    auto* smm = static_cast<EFI_SMM_ACCESS_PROTOCOL*>(interface);
    // The index is not checked against the number of descriptors: the protocol gets it as given,
    // and its answer is what gets reported.
    const UINTN index = static_cast<UINTN>(action.smm_index);
    if (action.smm_op == "fw-open") result.status = smm->Open(smm, index);
    if (action.smm_op == "fw-close") result.status = smm->Close(smm, index);
    if (action.smm_op == "fw-lock") result.status = smm->Lock(smm, index);
    if (describe) {
      // Read from the protocol instance after the call, so these are the states it left behind;
      // the comparison makes them JSON booleans rather than numbers.
      result.produced["open_state"] = smm->OpenState != 0;
      result.produced["lock_state"] = smm->LockState != 0;
    }
    DescribeSmramState(machine, describe, result);
    if (describe) NoteSocketsLeftLocked(action, result);
    return;
  }
  auto* smm = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  if (action.smm_op == "capabilities" && action.smm_size) {
    // One call with the size given and a buffer of that many bytes (none for 0), as a consumer that
    // guessed the size would make it.
    std::vector<EFI_SMRAM_DESCRIPTOR> map((*action.smm_size + sizeof(EFI_SMRAM_DESCRIPTOR) - 1) /
                                          sizeof(EFI_SMRAM_DESCRIPTOR));
    // The buffer is rounded up to whole descriptors but the call is told the exact size. With
    // 32-byte descriptors, a size of 33 allocates two and still passes 33.
    UINTN size = static_cast<UINTN>(*action.smm_size);
    // A size of 0 passes an explicit null, because data() of an empty vector need not be null.
    result.status = smm->GetCapabilities(smm, &size, map.empty() ? nullptr : map.data());
    if (describe) {
      result.produced["size_given"] = *action.smm_size;
      result.produced["size"] = size;
      result.notes.push_back("SmramMapSize " + std::to_string(*action.smm_size) + " -> " + std::to_string(size));
      if (!EFI_ERROR(result.status)) {
        // size now holds what the call wrote back, so the count is capped by the descriptors
        // really allocated.
        DescribeSmram(map.data(), std::min<size_t>(map.size(), size / sizeof(EFI_SMRAM_DESCRIPTOR)), result);
      }
    }
    DescribeSmramState(machine, describe, result);
    return;
  }
  if (action.smm_op == "capabilities") {
    // As a consumer asks: the size first, then the map into a buffer of that size.
    UINTN size = 0;
    result.status = smm->GetCapabilities(smm, &size, nullptr);
    if (describe) result.produced["size_needed"] = size;
    // The second call is made only for a believable size: non-zero, a whole number of descriptors
    // and at most 64 of them, which bounds the allocation. Otherwise the status of the first call
    // stands as the result.
    if (result.status == EFI_BUFFER_TOO_SMALL && size > 0 && size % sizeof(EFI_SMRAM_DESCRIPTOR) == 0 &&
        size <= 64 * sizeof(EFI_SMRAM_DESCRIPTOR)) {
      std::vector<EFI_SMRAM_DESCRIPTOR> map(size / sizeof(EFI_SMRAM_DESCRIPTOR));
      UINTN given = size;
      result.status = smm->GetCapabilities(smm, &given, map.data());
      if (describe) {
        result.produced["size"] = given;
        if (!EFI_ERROR(result.status)) DescribeSmram(map.data(), std::min<size_t>(map.size(), given / sizeof map[0]), result);
      }
    }
    DescribeSmramState(machine, describe, result);
    return;
  }
  // Both capabilities forms have returned by now, so for an operation accepted by ParseAction
  // exactly one of these three matches and sets the status.
  if (action.smm_op == "open") result.status = smm->Open(smm);
  if (action.smm_op == "close") result.status = smm->Close(smm);
  if (action.smm_op == "lock") result.status = smm->Lock(smm);
  if (describe) {
    result.produced["open_state"] = smm->OpenState != 0;
    result.produced["lock_state"] = smm->LockState != 0;
  }
  DescribeSmramState(machine, describe, result);
  if (describe) NoteSocketsLeftLocked(action, result);
}

}  // namespace

// Takes the option without its dashes. The action is built in a local and copied out at the end,
// so a refusal sets *error and leaves *action as it was. The name built here also becomes the
// trace phase in RunAction.
bool ParseAction(const std::string& option, const std::string& argument, Action* action, std::string* error) {
  Action a;
  if (option == "signal") {
    a.kind = Action::Kind::kSignal;
    if (argument == "ready-to-boot") {
      a.group = kEventGroupReadyToBootGuid;
    } else if (argument == "dmar") {
      a.group = kVtdDmarEventGroupGuid;
    } else if (argument == "setup-change") {
      a.group = kSetupChangeEventGroupGuid;
    } else {
      *error = "--signal " + argument + ": expected ready-to-boot, dmar or setup-change";
      return false;
    }
    a.name = "signal " + argument;
  } else if (option == "set-setup") {
    a.kind = Action::Kind::kSetSetup;
    const size_t eq = argument.find('=');
    uint64_t offset = 0, value = 0;
    // Splits at the first '=': "16=0x1F" is offset 16, value 31, while "5=1=2" is refused because
    // "1=2" is not a number. The test for a missing '=' must come first, as eq is used as a
    // position after it.
    if (eq == std::string::npos || !ParseNumber(argument.substr(0, eq), 0xFFFF, &offset) ||
        !ParseNumber(argument.substr(eq + 1), 0xFF, &value)) {
      *error = "--set-setup " + argument + ": expected N=V with N a byte offset (0..65535) and V a byte (0..255)";
      return false;
    }
    a.offset = static_cast<uint32_t>(offset);
    a.value = static_cast<uint8_t>(value);
    a.name = "set-setup " + argument;
  } else if (option == "install-pci-io") {
    a.kind = Action::Kind::kInstallPciIo;
    const size_t colon = argument.find(':');
    const size_t dot = argument.find('.');
    // BB:DD.F, then optionally :SUPPORTED and :CURRENT, the instance's attributes.
    const size_t extra = dot == std::string::npos ? std::string::npos : argument.find(':', dot);
    // The search for extra starts at the dot so that it passes over the colon between bus and
    // device. In "00:05.4:0x7:0x3" colon is 2, dot is 5 and extra is 7, which leaves "00:05.4"
    // here and "0x7" and "0x3" as attributes.
    const std::string bdf = argument.substr(0, extra);
    std::vector<std::string> attributes;
    // A trailing colon adds an empty string, which ParseNumber refuses; surplus fields are
    // collected too and refused by the count below.
    for (size_t at = extra; at != std::string::npos;) {
      const size_t next = argument.find(':', at + 1);
      attributes.push_back(argument.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    uint64_t bus = 0, device = 0, function = 0;
    // The position tests come first because dot - colon - 1 would wrap around if the dot came
    // before the colon. Attributes left out keep the defaults of Action.
    if (colon == std::string::npos || dot == std::string::npos || dot < colon ||
        !ParseHexField(bdf.substr(0, colon), 0xFF, &bus) ||
        !ParseHexField(bdf.substr(colon + 1, dot - colon - 1), 0x1F, &device) ||
        !ParseHexField(bdf.substr(dot + 1), 7, &function) || attributes.size() > 2 ||
        (attributes.size() > 0 && !ParseNumber(attributes[0], UINT64_MAX, &a.pci_io_supported)) ||
        (attributes.size() > 1 && !ParseNumber(attributes[1], UINT64_MAX, &a.pci_io_current))) {
      *error = "--install-pci-io " + argument +
               ": expected BB:DD.F in hex (bus 00..FF, device 00..1F, function 0..7), optionally followed by "
               ":SUPPORTED and :CURRENT attributes (decimal or 0x...)";
      return false;
    }
    // The current bits must be a subset of the supported ones: with 0x7 supported, 0x3 passes and
    // 0x8 does not.
    if ((a.pci_io_current & ~a.pci_io_supported) != 0) {
      *error = "--install-pci-io " + argument + ": the current attributes must be among the supported ones";
      return false;
    }
    a.bus = static_cast<uint8_t>(bus);
    a.device = static_cast<uint8_t>(device);
    a.function = static_cast<uint8_t>(function);
    a.name = "install-pci-io " + argument;
  } else if (option == "smm") {
    a.kind = Action::Kind::kSmm;
    const size_t colon = argument.find(':');
    // Without a colon the length is npos, so op is the whole argument.
    const std::string op = argument.substr(0, colon);
    if (op == "capabilities" && colon != std::string::npos) {
      uint64_t size = 0;
      // The limit also bounds the buffer that RunSmm allocates for this size.
      if (!ParseNumber(argument.substr(colon + 1), 0x10000, &size)) {
        *error = "--smm " + argument + ": capabilities:SIZE needs a size in bytes (0 to 65536, decimal or 0x...)";
        return false;
      }
      // Being set, even to 0, is what makes RunSmm take the single-call path instead of asking for
      // the size first.
      a.smm_size = size;
    } else if (op == "open" || op == "close" || op == "lock" || op == "capabilities") {
      if (colon != std::string::npos) {
        *error = "--smm " + argument + ": " + op + " takes no descriptor index";
        return false;
      }
    } else if (op == "fw-open" || op == "fw-close" || op == "fw-lock") {
      // The full 64-bit range is accepted, so an index beyond the map can be tried on the
      // protocol: "fw-open:3" stores 3.
      if (colon == std::string::npos || !ParseNumber(argument.substr(colon + 1), UINT64_MAX, &a.smm_index)) {
        *error = "--smm " + argument + ": " + op + " needs a descriptor index (0 to 18446744073709551615, decimal or 0x...), " + op + ":I";
        return false;
      }
    } else {
      *error = "--smm " + argument + ": expected open, close, lock, capabilities, fw-open:I, fw-close:I or fw-lock:I";
      return false;
    }
    a.smm_op = op;
    a.name = "smm " + argument;
  } else {
    *error = "unknown action --" + option;
    return false;
  }
  *action = a;
  return true;
}

// Runs one action with its name as the trace phase. The phase has to be set before the call, since
// the counts at the end pick out entries by that name.
ActionResult RunAction(sim::Machine& machine, const Action& action, ActionDetail detail) {
  ActionResult result;
  result.action = action.name;
  machine.trace().SetPhase(action.name);
  const bool describe = detail == ActionDetail::kReport;
  switch (action.kind) {
    case Action::Kind::kSignal: RunSignal(machine, action, describe, result); break;
    case Action::Kind::kSetSetup: RunSetSetup(machine, action, describe, result); break;
    case Action::Kind::kInstallPciIo: RunInstallPciIo(machine, action, describe, result); break;
    case Action::Kind::kSmm: RunSmm(machine, action, describe, result); break;
  }
  // Without a report the logs are not scanned; the status, notes on failure and, for SMM
  // operations, the collected SMRAM state are still returned.
  if (!describe) return result;
  // What the driver did in this phase, counted; the entries themselves are in the report's lists.
  size_t writes = 0, entries = 0, variable_writes = 0;
  for (const sim::TraceEvent& e : machine.trace().events()) {
    // Adds 1 for a match and 0 otherwise; trace events of other kinds are not counted.
    writes += e.phase == action.name && e.kind == sim::TraceEvent::Kind::kWrite;
  }
  for (const sim::BootScriptEntry& e : machine.boot_script().entries()) entries += e.phase == action.name;
  for (const sim::SetVariableCall& c : machine.variables().set_log()) variable_writes += c.phase == action.name;
  result.produced["register_writes"] = writes;
  result.produced["boot_script_entries"] = entries;
  result.produced["variable_writes"] = variable_writes;
  return result;
}

// Appends in list order and stops at the first refusal, with *error from ParseAction. Actions
// parsed before it remain in *actions.
bool ParseActions(std::initializer_list<std::pair<const char*, const char*>> list, std::vector<Action>* actions,
                  std::string* error) {
  for (const auto& [option, argument] : list) {
    Action action;
    if (!ParseAction(option, argument, &action, error)) return false;
    actions->push_back(action);
  }
  return true;
}

// The order matters for SMM: lock comes last, because once the lock bit is set the hardware holds
// the open bit and a later open or close could not change it.
std::vector<Action> WholeBootActions() {
  std::vector<Action> actions;
  std::string error;
  // The list is fixed; a refusal would be a defect of this file.
  if (!ParseActions({{"signal", "dmar"},
                     {"signal", "ready-to-boot"},
                     {"signal", "setup-change"},
                     {"install-pci-io", "00:05.4"},
                     {"smm", "open"},
                     {"smm", "close"},
                     {"smm", "lock"}},
                    &actions, &error)) {
    // Stops the process rather than returning a partial list that would pass for a whole boot.
    std::fprintf(stderr, "whole-boot actions: %s\n", error.c_str());
    std::abort();
  }
  return actions;
}

}  // namespace harness
