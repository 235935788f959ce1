/*
 * Turns a report's recorded trace events into a JSON array or into one text line each, in recorded
 * order. Register and memory cycles take one form and service calls another; in JSON, boot-script
 * records take a third, whose values may come from the report's stored boot script instead of the
 * event's arguments. Raw numbers, GUIDs and statuses become text only here. The report is read and
 * not changed, and no state is kept between calls.
 */
#include "harness/report/trace_report.h"

#include "harness/report/format.h"
#include "harness/report/render.h"
#include "platform/boot_script_save.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// The event kind decides first, so the boot_script flag matters only for events that are neither
// reads nor writes. A status-code event without the flag is called "service".
const char* KindName(const sim::TraceEvent& e) {
  switch (e.kind) {
    case sim::TraceEvent::Kind::kRead: return "read";
    case sim::TraceEvent::Kind::kWrite: return "write";
    case sim::TraceEvent::Kind::kService:
    case sim::TraceEvent::Kind::kStatusCode: break;
  }
  return e.boot_script ? "boot-script" : "service";
}

ojson Args(const sim::TraceEvent& e) {
  ojson args = ojson::object();
  if (e.spelled) {
    // A call shown as one text gives it as its one argument.
    std::string text = e.Detail();
    // With no detail text the result stays an empty object, so the "args" key is still an object
    // for the consumer.
    if (!text.empty()) args["detail"] = std::move(text);
    return args;
  }
  for (const sim::TraceArg& a : e.args()) {
    switch (a.type) {
      case sim::TraceArg::Type::kNumber: args[a.name] = Hex(a.number); break;
      case sim::TraceArg::Type::kGuid: args[a.name] = GuidText(a.guid); break;
      // A protocol argument fills two fixed keys instead of its own name. When the GUID has no
      // known name, "protocol" falls back to the GUID text and equals "guid".
      case sim::TraceArg::Type::kProtocol: {
        const std::string name = GuidName(a.guid);
        args["protocol"] = name.empty() ? GuidText(a.guid) : name;
        args["guid"] = GuidText(a.guid);
        break;
      }
      // The characters come from the event's own text, not from the argument, which only supplies
      // the key.
      case sim::TraceArg::Type::kText: args[a.name] = std::string(e.text.view()); break;
      // Only null or not null is reported, so the address itself does not reach the JSON.
      case sim::TraceArg::Type::kPointer: args[a.name] = a.number == 0 ? "0x0" : "pointer"; break;
      case sim::TraceArg::Type::kDecimal: args[a.name] = a.number; break;
      case sim::TraceArg::Type::kNull: args[a.name] = nullptr; break;
      case sim::TraceArg::Type::kLiteral: break;
    }
  }
  if (!e.detail.empty()) args["detail"] = std::string(e.detail.view());
  return args;
}

// The value of a numeric argument, if the event has it.
bool ArgNumber(const sim::TraceEvent& e, const char* name, uint64_t* value) {
  // Only arguments of type kNumber match; a decimal or pointer argument with the same name is
  // passed over. When nothing matches, *value is left untouched, so callers set a default
  // beforehand.
  for (const sim::TraceArg& a : e.args()) {
    if (a.type == sim::TraceArg::Type::kNumber && std::string_view(a.name) == name) {
      *value = a.number;
      return true;
    }
  }
  return false;
}

bool HasMask(uint16_t opcode) {
  return opcode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE || opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE ||
         opcode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
}

// Takes the object already holding kind, phase and step by value, adds the boot-script fields and
// returns it; the caller must assign the result back.
ojson BootScriptEvent(const sim::TraceEvent& e, const Report& report, ojson j) {
  j["interface"] = e.service == "BootScriptSave.Write" ? "framework" : "s3-save-state";
  j["opcode"] = BootScriptOpcodePiName(e.opcode);
  uint64_t width_code = 0, address = 0, count = 0, number = 0;
  const bool has_width = ArgNumber(e, "width", &width_code);
  const bool has_count = ArgNumber(e, "count", &count);
  (void)ArgNumber(e, "address", &address);
  // The low two bits of the width code select 8, 16, 32 or 64 bits, so codes 2 and 6 both give 32.
  // A missing code, or one above 0xF, gives 0.
  j["width"] = has_width && width_code <= 0xF ? 8u << (width_code & 3) : 0u;
  j["address"] = Hex(address);
  // An entry with a width but no count stands for one item; with neither, the count is 0.
  j["count"] = has_count ? count : (has_width ? 1 : 0);
  ojson values = ojson::array();
  const sim::BootScriptEntry* entry = nullptr;
  // A negative or out-of-range index leaves entry null, and the values array of an unmasked opcode
  // then stays empty.
  if (e.script_index >= 0 && static_cast<size_t>(e.script_index) < report.boot_script.size()) {
    entry = &report.boot_script[static_cast<size_t>(e.script_index)];
  }
  // Read-modify-write opcodes take their data from the event's arguments, and the mask gets its
  // own key below. Other opcodes list the values held in the stored entry.
  if (HasMask(e.opcode)) {
    if (ArgNumber(e, "data", &number)) values.push_back(Hex(number));
  } else if (entry != nullptr) {
    // The stored values are counted in bytes: 8 bytes at width 32 make 2 values. The test for
    // width 0 avoids a division by zero.
    const size_t stored = entry->width ? entry->values.size() / (entry->width / 8) : 0;
    for (size_t i = 0; i < stored; ++i) values.push_back(Hex(entry->value(i)));
  }
  j["values"] = values;
  if (HasMask(e.opcode) && ArgNumber(e, "mask", &number)) j["mask"] = Hex(number);
  if (ArgNumber(e, "table", &number)) j["table"] = Hex(number);
  j["status"] = Hex(e.status);
  j["status_name"] = StatusName(e.status);
  return j;
}

}  // namespace

std::string BootScriptOpcodePiName(uint16_t opcode) {
  switch (opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_IO_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: return "EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE";
    default: return Hex(opcode);
  }
}

ojson TraceJson(const Report& report) {
  ojson trace = ojson::array();
  for (const sim::TraceEvent& e : report.trace) {
    ojson j;
    j["kind"] = KindName(e);
    j["phase"] = std::string(e.phase);
    j["step"] = e.step;
    if (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) {
      j["space"] = SpaceName(e.space);
      j["width"] = e.width;
      j["address"] = Hex(e.address);
      // An access that carries a status shows it in place of a value; "value" and "status" do not
      // appear together for a read or write.
      if (e.has_status) {
        j["status"] = Hex(e.status);
        j["status_name"] = StatusName(e.status);
      } else {
        j["value"] = Hex(e.value);
        if (e.kind == sim::TraceEvent::Kind::kWrite) j["old"] = Hex(e.old_value);
      }
    } else if (e.boot_script) {
      j = BootScriptEvent(e, report, j);
    } else {
      j["service"] = std::string(e.service);
      j["args"] = Args(e);
      j["status"] = Hex(e.status);
      j["status_name"] = StatusName(e.status);
    }
    trace.push_back(j);
  }
  return trace;
}

void RenderTraceHuman(std::ostringstream& out, const Report& report) {
  out << "\nEverything the driver did, in order (" << report.trace.size() << " events)\n";
  for (const sim::TraceEvent& e : report.trace) {
    // The step is dereferenced, so it must point to a string; an empty one prints as "-" to keep
    // the columns filled.
    out << "    " << e.phase << "  " << (*e.step ? e.step : "-") << "  ";
    if (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) {
      out << (e.kind == sim::TraceEvent::Kind::kWrite ? "W" : "R") << e.width << " " << SpaceName(e.space) << " "
          << Hex(e.address);
      if (e.has_status) {
        out << " failed: " << StatusName(e.status);
      } else {
        out << " = " << Hex(e.value);
        if (e.kind == sim::TraceEvent::Kind::kWrite) out << " (was " << Hex(e.old_value) << ")";
      }
    } else {
      // Boot-script records share this line with ordinary service calls; only the JSON form gives
      // them separate fields.
      out << e.service << "(" << e.Detail() << ") = " << StatusName(e.status);
    }
    out << "\n";
  }
}

}  // namespace harness
