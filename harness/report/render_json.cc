// The JSON report. Numbers are "0x..." hex strings, except sizes, widths and counts.
#include <nlohmann/json.hpp>

#include <utility>

#include "harness/report/format.h"
#include "harness/report/memory_variables.h"
#include "harness/report/render.h"
#include "harness/report/trace_report.h"
#include "platform/boot_script_save.h"
#include "sim/variables.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// Shared by the log of SetVariable calls and the list of stored variables. The size is a separate
// argument because a logged call has its own size field, while a stored variable passes the length
// of its data.
ojson Variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, uint64_t size,
               const std::vector<uint8_t>& data) {
  ojson v;
  v["name"] = sim::NarrowName(name);
  v["guid"] = GuidText(guid);
  v["attributes"] = Hex(attributes);
  v["size"] = size;
  v["data"] = HexString(data);
  return v;
}

// The kind is left out for the "writes" list, where it would be the same in each entry, and
// included for "accesses", which mixes reads and writes.
ojson Access(const sim::TraceEvent& e, bool with_kind) {
  ojson a;
  if (with_kind) a["kind"] = e.kind == sim::TraceEvent::Kind::kWrite ? "write" : "read";
  a["space"] = SpaceName(e.space);
  a["width"] = e.width;
  a["address"] = Hex(e.address);
  a["value"] = Hex(e.value);
  // Only a write has a previous value to report. Like "dropped" below, the member is omitted where
  // it does not apply, so scripts must test for its presence.
  if (e.kind == sim::TraceEvent::Kind::kWrite) a["old"] = Hex(e.old_value);
  if (e.dropped) a["dropped"] = true;
  a["phase"] = e.phase;
  return a;
}

ojson ScriptEntry(const sim::BootScriptEntry& e) {
  ojson j;
  j["opcode"] = BootScriptOpcodeName(e.opcode);
  j["form"] = e.form;
  j["width"] = e.width;
  j["address"] = Hex(e.address);
  j["count"] = e.count;
  if (e.is_read_write()) {
    j["data"] = Hex(e.data);
    j["mask"] = Hex(e.mask);
  } else {
    // An entry with a count of 0 has no first value to fetch, so the member becomes an empty
    // string instead of a number.
    j["value"] = e.count ? Hex(e.value(0)) : "";
    // "values" appears only from two values up and repeats the first one: for a count of 3,
    // "value" holds element 0 and "values" elements 0 to 2.
    if (e.count > 1) {
      ojson values = ojson::array();
      for (size_t i = 0; i < e.count; ++i) values.push_back(Hex(e.value(i)));
      j["values"] = values;
    }
  }
  if (e.form == "framework") j["table_name"] = Hex(e.table_name);
  j["phase"] = e.phase;
  return j;
}

ojson Gcd(const sim::GcdChange& c) {
  ojson j;
  j["service"] = c.service;
  j["space"] = c.io ? "io" : "memory";
  j["base"] = Hex(c.base);
  j["length"] = Hex(c.length);
  const bool allocation = c.service.rfind("Allocate", 0) == 0;
  // The prefix tests cover the memory and I/O variants alike. Other services carry no type, so the
  // member is absent for them.
  if (c.service.rfind("Add", 0) == 0 || allocation) {
    j["type"] = c.io ? sim::GcdIoTypeName(c.gcd_type) : sim::GcdMemoryTypeName(c.gcd_type);
  }
  if (c.service == "AddMemorySpace" || c.service == "SetMemorySpaceCapabilities") j["capabilities"] = Hex(c.capabilities);
  if (c.service == "SetMemorySpaceAttributes") j["attributes"] = Hex(c.attributes);
  if (allocation) {
    j["allocate_type"] = sim::GcdAllocateTypeName(c.allocate_type);
    j["alignment"] = c.alignment;
    // Present only when the allocation did not fail, so a script cannot mistake a leftover base
    // for an allocated one.
    if (!EFI_ERROR(c.status)) j["result_base"] = Hex(c.result_base);
  }
  j["status"] = Hex(c.status);
  j["phase"] = c.phase;
  return j;
}

}  // namespace

// An ordered_json object keeps insertion order, so the sequence of assignments below is the order
// of members in the output.
std::string RenderJson(const Report& report, const RenderOptions& options) {
  // Room for every member up front: the object keeps its members in a vector whose elements, keyed
  // by a const string, are copied, values and all, each time it grows.
  ojson doc = ojson::object();
  // get_ref needs the value to hold an object already and throws on a null one, hence the explicit
  // object() above. More than 64 members would still work, at the price of the copying.
  doc.get_ref<ojson::object_t&>().reserve(64);
  doc["board"] = report.board_name;
  doc["entry_status"] = Hex(report.entry_status);
  doc["entry_status_name"] = StatusName(report.entry_status);

  ojson codes = ojson::array();
  for (const sim::StatusCodeReport& c : report.status_codes) {
    codes.push_back({{"type", Hex(c.type)}, {"value", Hex(c.value)}, {"instance", Hex(c.instance)}, {"phase", c.phase}});
  }
  // The finished array is moved into the document. Assigning it by name would copy every element.
  doc["status_codes"] = std::move(codes);

  ojson protocols = ojson::array();
  for (const InstalledProtocol& p : report.protocols) {
    protocols.push_back(
        {{"guid", GuidText(p.guid)}, {"name", GuidName(p.guid)}, {"on_image_handle", p.on_image_handle}, {"phase", p.phase}});
  }
  doc["protocols"] = std::move(protocols);

  ojson writes_log = ojson::array();
  for (const sim::SetVariableCall& c : report.variable_writes) {
    // Each call is logged with its status, failed ones included, whereas "variables" below lists
    // the stored variables without status or phase.
    ojson v = Variable(c.name, c.guid, c.attributes, c.size, c.data);
    v["status"] = Hex(c.status);
    v["phase"] = c.phase;
    writes_log.push_back(v);
  }
  doc["variable_writes"] = std::move(writes_log);

  ojson store = ojson::array();
  for (const sim::Variable& v : report.variables) store.push_back(Variable(v.name, v.guid, v.attributes, v.data.size(), v.data));
  doc["variables"] = std::move(store);
  doc["memory"] = MemoryVariablesJson(report);

  ojson script = ojson::array();
  for (const sim::BootScriptEntry& e : report.boot_script) script.push_back(ScriptEntry(e));
  doc["boot_script"] = std::move(script);

  ojson writes = ojson::array();
  ojson accesses = ojson::array();
  for (const sim::TraceEvent& e : report.accesses) {
    // One pass fills both lists: a write goes to "writes" with or without tracing, and to
    // "accesses" as well when tracing is on.
    if (e.kind == sim::TraceEvent::Kind::kWrite) writes.push_back(Access(e, false));
    if (options.trace) accesses.push_back(Access(e, true));
  }
  doc["writes"] = std::move(writes);
  // Without tracing, both keys are missing instead of being empty arrays.
  if (options.trace) doc["accesses"] = std::move(accesses);
  if (options.trace) doc["trace"] = TraceJson(report);

  ojson gcd = ojson::array();
  for (const sim::GcdChange& c : report.gcd) gcd.push_back(Gcd(c));
  doc["gcd"] = std::move(gcd);

  ojson events = ojson::array();
  for (const RegisteredEvent& e : report.events) {
    events.push_back({{"notify", e.notify},
                      {"type", Hex(e.type)},
                      {"tpl", e.tpl},
                      {"group", e.group},
                      {"closed", e.closed},
                      {"notifies", e.notifies},
                      {"phase", e.phase}});
  }
  doc["events"] = std::move(events);

  ojson dsdt = ojson::array();
  for (const DsdtNameChange& c : report.dsdt_changes) {
    // The values are written whether or not the name was found, so a reader must check "found" and
    // a nonzero "width" before using "before" and "after".
    dsdt.push_back({{"name", c.path}, {"looked_for", c.looked_for}, {"found", c.found}, {"changed", c.changed},
                    {"width", c.width}, {"before", Hex(c.before)}, {"after", Hex(c.after)}});
  }
  doc["dsdt_names"] = std::move(dsdt);
  // These helpers add their own members to the document, so where they are called decides where
  // those members appear.
  AddResourcesJson(doc, report.resources);
  AddVtdJson(doc, report.vtd);
  AddIoApicDevice4Json(doc, report.ioapic_device4);

  if (report.smram) doc["smram"] = SmramStateJson(*report.smram);

  ojson actions = ojson::array();
  for (const ActionResult& a : report.actions) {
    ojson j = {{"action", a.action}, {"status", Hex(a.status)}, {"status_name", StatusName(a.status)}};
    // The action's results are placed beside its name and status instead of in a nested object. A
    // result keyed "action", "status" or "status_name" would overwrite that member.
    for (const auto& [key, value] : a.produced.items()) j[key] = value;
    actions.push_back(j);
  }
  doc["actions"] = std::move(actions);

  // A missing "s3" member means there is no comparison to report; an empty "differences" array
  // means one was made and found none.
  if (report.s3) {
    ojson diffs = ojson::array();
    for (const sim::RegisterDifference& d : *report.s3) {
      ojson j = {{"space", SpaceName(d.space)},
                 {"width", d.width},
                 {"address", Hex(d.address)},
                 {"boot", Hex(d.boot_value)},
                 {"replayed", Hex(d.replayed_value)}};
      if (!d.note.empty()) j["note"] = d.note;
      // An entry without "reason" is one the human report calls "not accounted for".
      if (!d.reason.empty()) j["reason"] = d.reason;
      diffs.push_back(j);
    }
    doc["s3"] = {{"differences", diffs}};
  }
  doc["findings"] = report.findings;
  // Indents by two spaces. With its default error handling, dump throws if a string is not valid
  // UTF-8.
  return doc.dump(2) + "\n";
}

std::string BootScriptOpcodeName(uint16_t opcode) {
  switch (opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE: return "IO_WRITE";
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: return "IO_READ_WRITE";
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: return "MEM_WRITE";
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: return "MEM_READ_WRITE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: return "PCI_CONFIG_WRITE";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: return "PCI_CONFIG_READ_WRITE";
    default: return Hex(opcode);
  }
}

// Names the route, not the target: a configuration register reached through the memory window is
// "mmio" here.
const char* SpaceName(sim::AccessSpace space) { return space == sim::AccessSpace::kPci ? "pci" : "mmio"; }

}  // namespace harness
