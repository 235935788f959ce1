// The human report: what a firmware engineer wants to read before flashing the driver, section by
// section, aligned, hex where hex is expected, and quiet about what did not happen.
#include <algorithm>
#include <map>
#include <sstream>

#include "harness/report/format.h"
#include "harness/report/memory_variables.h"
#include "harness/report/render.h"
#include "harness/report/trace_report.h"
#include "sim/mmio.h"
#include "sim/pci_root_bridge.h"

namespace harness {
namespace {

// Columns padded to their widest cell; the last column is not padded.
// A heading row is printed as it is, one level out, and does not widen the columns.
class Table {
 public:
  // Rows may differ in cell count: Render sizes each column from the rows that reach it.
  void Add(std::vector<std::string> row) { rows_.push_back({false, std::move(row)}); }
  void AddHeading(std::string text) { rows_.push_back({true, {std::move(text)}}); }
  bool empty() const { return rows_.empty(); }
  // Measures first and prints second, because no cell can be padded until the widest cell of its
  // column is known. Widths count bytes, so the columns line up only for single-byte characters.
  void Render(std::ostringstream& out, const std::string& indent = "  ") const {
    std::vector<size_t> widths;
    for (const auto& [heading, row] : rows_) {
      // A heading would otherwise count as a first-column cell, and one long title would push that
      // column's neighbours far to the right.
      if (heading) continue;
      if (widths.size() < row.size()) widths.resize(row.size(), 0);
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& [heading, row] : rows_) {
      if (heading) {
        // A heading sits two spaces left of its rows: a four-space indent gives it two, the
        // default two gives it none. The size test keeps an empty indent from wrapping the
        // unsigned subtraction.
        out << indent.substr(0, indent.size() >= 2 ? indent.size() - 2 : 0) << row[0] << "\n";
        continue;
      }
      std::string line = indent;
      for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        // The gap is the missing width plus two: a 4-character cell in a 6-wide column gets 4
        // spaces. The width is at least the cell's size after the measuring pass, so the
        // subtraction cannot wrap.
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // The padding before an empty last cell has been trimmed by now, so optional trailing cells
      // such as a note leave no blanks at the line's end.
      out << line << "\n";
    }
  }

 private:
  std::vector<std::pair<bool, std::vector<std::string>>> rows_;
};

// The width is in bits and each hex digit covers four, so a 16-bit value is asked for with 4
// digits and an 8-bit one with 2.
std::string Value(uint64_t value, unsigned width) { return Hex(value, static_cast<int>(width / 4)); }

// Gives exactly seven characters for a bus up to 0xFF, a device up to 0x1F and a function up to 7,
// for example "00:05.0". RenderWrites cuts its group titles at that length.
std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", bus, device, function);
  return text;
}

// Where a register lies: "BB:DD.F +0xOOO" for configuration space by either path, else the address.
struct Location {
  // Tells whether key and offset mean anything: for a plain memory address they stay 0, which
  // would otherwise read as register 0 of 00:00.0.
  bool config = false;
  uint16_t key = 0;  // bus << 8 | device << 3 | function
  uint16_t offset = 0;
  std::string text;
};

// Brings both routes to configuration space to one form, so that a register reached by a
// root-bridge cycle and through the memory window gets the same key and text. Callers that need to
// tell the routes apart look at the access space themselves.
Location Locate(sim::AccessSpace space, uint64_t address) {
  Location loc;
  unsigned bus = 0, device = 0, function = 0;
  if (space == sim::AccessSpace::kPci) {
    const sim::PciRootBridge::Decoded d = sim::PciRootBridge::Decode(address);
    bus = d.function.bus, device = d.function.device, function = d.function.function;
    loc.offset = d.offset;
    loc.config = true;
  } else if (address >= sim::Mmio::kEcamBase && address < sim::Mmio::kEcamBase + sim::Mmio::kEcamSize) {
    const uint64_t rel = address - sim::Mmio::kEcamBase;
    // The window gives each bus 1 MB, each device 32 KB and each function 4 KB. A relative address
    // of 0x280A8 is thus bus 0, device 5 (0x28000 >> 15), function 0, and the low 12 bits leave
    // offset 0x0A8.
    bus = (rel >> 20) & 0xFF, device = (rel >> 15) & 0x1F, function = (rel >> 12) & 0x7;
    loc.offset = rel & 0xFFF;
    loc.config = true;
  }
  if (!loc.config) {
    loc.text = Hex(address, 8);
    return loc;
  }
  // Bus 0, device 5, function 0 packs to 0x0028. The largest window address gives 0xFFFF, so the
  // key fits 16 bits, and ascending keys run in bus, device, function order.
  loc.key = static_cast<uint16_t>(bus << 8 | device << 3 | function);
  loc.text = Bdf(bus, device, function) + " +" + Hex(loc.offset, 3);
  return loc;
}

void Heading(std::ostringstream& out, const std::string& title) { out << "\n" << title << "\n"; }

// Each known flag adds its name and a "|", and the last "|" is cut off at the end: 0x80000200
// becomes "TIMER|NOTIFY_SIGNAL". Other bits show only when none of the four flags is set, since
// then the whole value is printed in hex.
std::string EventTypeText(uint32_t type) {
  std::string text;
  if (type & 0x80000000) text += "TIMER|";
  if (type & 0x40000000) text += "RUNTIME|";
  if (type & 0x00000100) text += "NOTIFY_WAIT|";
  if (type & 0x00000200) text += "NOTIFY_SIGNAL|";
  // Must come before pop_back, which is undefined on an empty string.
  if (text.empty()) return Hex(type);
  text.pop_back();
  return text;
}

std::string TplText(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return std::to_string(tpl);
  }
}

// The low byte selects the kind of code and the top byte its severity: 0x80000002 reads "error,
// major". A severity not listed adds nothing to the text.
std::string StatusCodeTypeText(uint32_t type) {
  std::string text;
  switch (type & 0xFF) {
    case 1: text = "progress"; break;
    case 2: text = "error"; break;
    case 3: text = "debug"; break;
    default: text = Hex(type & 0xFF);
  }
  // The whole top byte is compared instead of testing single bits, because 0x90000000 contains the
  // 0x80000000 bit and would otherwise be labelled major as well as unrecovered.
  if ((type & 0xFF000000) == 0x80000000) text += ", major";
  if ((type & 0xFF000000) == 0x40000000) text += ", minor";
  if ((type & 0xFF000000) == 0x90000000) text += ", unrecovered";
  return text;
}

void RenderStatusCodes(std::ostringstream& out, const Report& r) {
  if (r.status_codes.empty()) return;
  Heading(out, "Status codes");
  Table t;
  for (const sim::StatusCodeReport& c : r.status_codes) {
    t.Add({c.phase, Hex(c.type, 8), StatusCodeTypeText(c.type), Hex(c.value, 8)});
  }
  t.Render(out);
}

void RenderProtocols(std::ostringstream& out, const Report& r) {
  if (r.protocols.empty()) return;
  Heading(out, "Protocols installed");
  Table t;
  for (const InstalledProtocol& p : r.protocols) {
    const std::string name = GuidName(p.guid);
    t.Add({p.phase, GuidText(p.guid), name.empty() ? "-" : name, p.on_image_handle ? "on the image handle" : "on another handle"});
  }
  t.Render(out);
}

void RenderVariables(std::ostringstream& out, const Report& r) {
  if (!r.variable_writes.empty()) {
    Heading(out, "Variables written (SetVariable, in order)");
    Table t;
    for (const sim::SetVariableCall& c : r.variable_writes) {
      const std::string name = sim::NarrowName(c.name);
      // A successful status becomes an empty cell, not a missing one, so the data stays in the
      // same column and failures stand out.
      t.Add({c.phase, "\"" + name + "\"", GuidText(c.guid), VariableAttributesText(c.attributes),
             std::to_string(c.size) + " B", c.status == EFI_SUCCESS ? "" : StatusName(c.status), HexView(c.data)});
    }
    t.Render(out);
  }
}

void RenderGcd(std::ostringstream& out, const Report& r) {
  if (r.gcd.empty()) return;
  Heading(out, "GCD changes");
  Table t;
  for (const sim::GcdChange& c : r.gcd) {
    std::string detail;
    // rfind with position 0 can match only at the start, which makes it a prefix test: the memory
    // and the I/O variants of a service share a branch, and c.io picks the type names.
    if (c.service.rfind("Add", 0) == 0) {
      detail = c.io ? sim::GcdIoTypeName(c.gcd_type) : sim::GcdMemoryTypeName(c.gcd_type);
      if (!c.io) detail += " caps " + Hex(c.capabilities);
    } else if (c.service.rfind("Allocate", 0) == 0) {
      detail = std::string(sim::GcdAllocateTypeName(c.allocate_type)) + " " +
               (c.io ? sim::GcdIoTypeName(c.gcd_type) : sim::GcdMemoryTypeName(c.gcd_type)) + " align 2^" +
               std::to_string(c.alignment);
      // The result base is shown only when the allocation did not fail. EFI_ERROR looks at the top
      // bit of the status, so a warning still counts as a result.
      if (!EFI_ERROR(c.status)) detail += " -> " + Hex(c.result_base, 8);
    } else if (c.service == "SetMemorySpaceAttributes") {
      detail = "attributes " + Hex(c.attributes);
    }
    t.Add({std::string(c.phase), std::string(c.service), Hex(c.base, 8), Hex(c.length), detail, StatusName(c.status)});
  }
  t.Render(out);
}

// Collects the rows per function before printing. The map puts the functions in ascending
// bus:device.function order, while the rows within a group keep the order in which the writes
// happened.
void RenderWrites(std::ostringstream& out, const Report& r) {
  std::map<uint32_t, std::vector<std::vector<std::string>>> groups;  // by function key; plain MMIO under 0x10000
  std::map<uint32_t, std::string> titles;
  size_t count = 0;
  for (const sim::TraceEvent& e : r.accesses) {
    if (e.kind != sim::TraceEvent::Kind::kWrite) continue;
    ++count;
    const Location loc = Locate(e.space, e.address);
    // 0x10000 is one above the largest 16-bit function key, so plain memory writes share a group
    // that sorts after every function and cannot collide with one.
    const uint32_t key = loc.config ? loc.key : 0x10000;
    titles[key] = loc.config ? loc.text.substr(0, 7) : "MMIO (outside configuration space)";
    const std::string where = loc.config ? "+" + Hex(loc.offset, 3) : Hex(e.address, 8);
    const std::string path = e.space == sim::AccessSpace::kPci ? "cfg" : (loc.config ? "mmcfg" : "mem");
    std::string change = Value(e.old_value, e.width) + " -> " + Value(e.value, e.width);
    // Tested before the unchanged case: a dropped write changed nothing, so it must not appear as
    // an old-to-new transition even when the two values differ.
    if (e.dropped) {
      change = Value(e.value, e.width) + " dropped (no function answers; reads " + Value(e.old_value, e.width) + ")";
    } else if (e.old_value == e.value) {
      change += " (unchanged)";
    }
    groups[key].push_back({where, std::to_string(e.width), path, change, std::string(e.phase)});
  }
  // Tests the number of writes, not the access list, which may hold nothing but reads.
  if (!count) return;
  Heading(out, "Register writes (" + std::to_string(count) + "), by bus:device.function; cfg = root bridge, "
               "mmcfg = enhanced configuration window");
  Table t;
  for (const auto& [key, rows] : groups) {
    // Both maps are filled in the same pass, so each group's title exists. All groups go into one
    // table, which keeps the columns aligned from one function to the next.
    t.AddHeading(titles[key]);
    for (const auto& row : rows) t.Add(row);
  }
  t.Render(out, "    ");
}

void RenderTraceLog(std::ostringstream& out, const Report& r) {
  Heading(out, "Hardware accesses in order (" + std::to_string(r.accesses.size()) + ")");
  Table t;
  for (const sim::TraceEvent& e : r.accesses) {
    const Location loc = Locate(e.space, e.address);
    const bool write = e.kind == sim::TraceEvent::Kind::kWrite;
    // The raw address is kept beside the decoded location, since the location alone does not say
    // which route the access took. The location cell is empty for plain memory.
    t.Add({std::string(e.phase), write ? "W" : "R", std::to_string(e.width), SpaceName(e.space), Hex(e.address, 8),
           loc.config ? loc.text : "", Value(e.value, e.width)});
  }
  t.Render(out);
}

void RenderBootScript(std::ostringstream& out, const Report& r) {
  if (r.boot_script.empty()) return;
  Heading(out, "S3 boot script (" + std::to_string(r.boot_script.size()) + " entries)");
  Table t;
  for (size_t i = 0; i < r.boot_script.size(); ++i) {
    const sim::BootScriptEntry& e = r.boot_script[i];
    // Decides how Locate reads the address: these two opcodes carry the root-bridge form, the
    // others are taken as memory addresses. A memory entry that falls inside the configuration
    // window is still named by its function.
    const bool pci = e.opcode == 4 || e.opcode == 5;
    const Location loc = Locate(pci ? sim::AccessSpace::kPci : sim::AccessSpace::kMmio, e.address);
    std::string operand;
    // A read-write entry is described by one data and mask pair, so its count is not printed. The
    // other branch lists values.
    if (e.is_read_write()) {
      operand = "data " + Value(e.data, e.width) + " mask " + Value(e.mask, e.width);
    } else {
      // At most four values are spelled out. An entry with 6 values shows four, then "... (6
      // values) count 6"; one with a single value shows just that, and one with none shows only
      // "count 0".
      for (size_t k = 0; k < e.count && k < 4; ++k) operand += (k ? " " : "") + Value(e.value(k), e.width);
      if (e.count > 4) operand += " ... (" + std::to_string(e.count) + " values)";
      if (e.count != 1) operand += " count " + std::to_string(e.count);
    }
    t.Add({std::to_string(i), std::string(e.phase), BootScriptOpcodeName(e.opcode), std::to_string(e.width), Hex(e.address, 8),
           loc.config ? loc.text : "", operand, e.form == "framework" ? "framework form" : ""});
  }
  t.Render(out);
}

void RenderDsdt(std::ostringstream& out, const Report& r) {
  if (r.dsdt_changes.empty()) return;
  Heading(out, "DSDT names patched (every name the patch looks for, and any other integer name that changed)");
  Table t;
  for (const DsdtNameChange& c : r.dsdt_changes) {
    // Without a match there is no value to show, so the row leads with the name that was searched
    // for instead of a matched path.
    if (!c.found) {
      t.Add({c.looked_for, "-", "not found (" + c.path + ")"});
    } else if (c.width == 0) {
      // A width of 0 marks a name whose value could not be read as an integer. It must be caught
      // before the last branch, which derives the number of hex digits from the width.
      t.Add({c.path, "-", "found, but its value is no integer constant"});
    } else {
      t.Add({c.path, std::to_string(c.width) + "-bit",
             c.changed ? Value(c.before, c.width) + " -> " + Value(c.after, c.width)
                       : Value(c.before, c.width) + " (unchanged)"});
    }
  }
  t.Render(out);
}

void RenderEvents(std::ostringstream& out, const Report& r) {
  if (r.events.empty()) return;
  Heading(out, "Events registered");
  Table t;
  for (const RegisteredEvent& e : r.events) {
    std::string group = "-";
    // The group is held as text and has to be parsed back into a GUID to look up its name. If the
    // lookup finds no name, the text itself is shown.
    if (!e.group.empty()) {
      EFI_GUID guid{};
      sim::ParseGuid(e.group, &guid);
      const std::string name = GuidName(guid);
      group = name.empty() ? e.group : name;
    }
    std::string state = e.closed ? "closed" : "open";
    if (e.notifies) state += ", ran " + std::to_string(e.notifies) + "x";
    t.Add({e.phase, e.notify, EventTypeText(e.type), TplText(e.tpl), group, state});
  }
  t.Render(out);
}

// TSEG placement and programming, and the SMM access state the entry point left.
void RenderSmram(std::ostringstream& out, const Report& r) {
  // The state is optional, and this return also guards the dereference on the next line.
  if (!r.smram) return;
  const SmramState& s = *r.smram;
  Heading(out, "SMRAM and SMM access (after the entry point)");
  // Without the protocols only the refusal reason, if there is one, is printed, and none of the
  // addresses below.
  if (!s.installed) {
    out << "  the SMM access protocols are not installed" << (s.tseg_refused.empty() ? "" : ": TSEG refused, " + s.tseg_refused)
        << "\n";
    return;
  }
  // Each block below is a table of its own, so the wide socket columns do not stretch the short
  // label and value pairs.
  Table head;
  head.Add({"LowMemoryTop", Hex(s.low_memory_top, 8)});
  head.Add({"TSEG", Hex(s.tseg_base, 8) + " size " + Hex(s.tseg_size, 8) + ", 16 MB below LowMemoryTop"});
  head.Add({"SMRAM control", std::string(s.control_at_d22 ? "D22:F0" : "D12:F6") + " +0x04C on the uncore bus" +
                                 (s.control_at_d22 ? " (socket 0's D12:F6 is absent)" : "")});
  head.Render(out);
  Table sockets;
  // The column titles are added as an ordinary row, not with AddHeading, so that they take part in
  // the column widths and line up with the values.
  sockets.Add({"socket", "valid", "TSEG base (D5:F0 +0x0A8)", "TSEG limit (D5:F0 +0x0AC)", "SMRAM control"});
  for (const SmramSocket& k : s.sockets) {
    sockets.Add({std::to_string(k.socket), std::to_string(k.valid), Hex(k.tseg_base, 8), Hex(k.tseg_limit, 8),
                 k.control_at + " = " + (k.control_present ? Hex(k.control, 2) : "absent")});
  }
  sockets.Render(out);
  Table map;
  for (size_t i = 0; i < 2; ++i) {
    const EFI_SMRAM_DESCRIPTOR& d = s.map[i];
    map.Add({"SmramMap[" + std::to_string(i) + "]", Hex(d.PhysicalStart, 8), "cpu " + Hex(d.CpuStart, 8),
             "size " + Hex(d.PhysicalSize, 8), "state " + Hex(d.RegionState, 2) + " " + RegionStateText(d.RegionState)});
  }
  map.Render(out);
  Table instances;
  instances.Add({"EFI_SMM_ACCESS2_PROTOCOL", std::string("OpenState ") + (s.pi_open ? "TRUE" : "FALSE"),
                 std::string("LockState ") + (s.pi_lock ? "TRUE" : "FALSE")});
  instances.Add({"EFI_SMM_ACCESS_PROTOCOL (framework)", std::string("OpenState ") + (s.framework_open ? "TRUE" : "FALSE"),
                 std::string("LockState ") + (s.framework_lock ? "TRUE" : "FALSE")});
  instances.Render(out);
}

void RenderActions(std::ostringstream& out, const Report& r) {
  if (r.actions.empty()) return;
  Heading(out, "Actions");
  for (const ActionResult& a : r.actions) {
    out << "  " << a.action << ": " << StatusText(a.status) << "\n";
    for (const std::string& note : a.notes) out << "    " << note << "\n";
    // Yields 0 for a counter the action did not record. The contains test is required: on a const
    // JSON object, operator[] with a missing key is undefined behaviour. A counter that is present
    // must be numeric, or get throws.
    const auto count = [&](const char* key) -> uint64_t {
      return a.produced.contains(key) ? a.produced[key].get<uint64_t>() : 0;
    };
    out << "    " << count("register_writes") << " register writes, " << count("boot_script_entries")
        << " boot-script entries, " << count("variable_writes") << " variable writes\n";
  }
}

void RenderS3(std::ostringstream& out, const Report& r) {
  // No value and an empty list differ: without a value the section is left out, while an empty
  // list means the comparison found nothing and is reported as such.
  if (!r.s3) return;
  Heading(out, "S3 resume: registers that differ after replay (" + std::to_string(r.s3->size()) + ")");
  if (r.s3->empty()) {
    out << "  none: the replayed script restores every register the boot left\n";
    return;
  }
  // Addresses as the write list and the boot script give them: "BB:DD.F +0xOOO" for a
  // configuration register by either path, else the memory address.
  Table t;
  for (const sim::RegisterDifference& d : *r.s3) {
    const Location loc = Locate(d.space, d.address);
    std::string where = loc.text;
    if (!d.note.empty()) where += " (" + d.note + ")";
    // The reason separates expected differences from open ones: an empty reason is printed as "not
    // accounted for", so those lines are the ones to look into.
    t.Add({where, std::to_string(d.width) + "-bit", "boot " + Value(d.boot_value, d.width),
           "replayed " + Value(d.replayed_value, d.width),
           d.reason.empty() ? "not accounted for" : "by design, not recorded: " + d.reason});
  }
  t.Render(out);
}

}  // namespace

// The call order below is the order of the sections. A section without content generally prints
// nothing, not even its title, so a quiet boot gives a short report.
std::string RenderHuman(const Report& r, const RenderOptions& options) {
  std::ostringstream out;
  out << "IioInitDriver on " << (r.board_name.empty() ? "an unnamed board" : "board \"" + r.board_name + "\"") << "\n";
  Table head;
  head.Add({"Entry point", StatusText(r.entry_status)});
  size_t writes = 0;
  // The comparison adds 1 for a write and 0 for a read, giving the same total that RenderWrites
  // puts in its title.
  for (const sim::TraceEvent& e : r.accesses) writes += e.kind == sim::TraceEvent::Kind::kWrite;
  head.Add({"Activity", std::to_string(writes) + " register writes, " + std::to_string(r.boot_script.size()) +
                            " boot-script entries, " + std::to_string(r.variable_writes.size()) +
                            " variable writes, " + std::to_string(r.gcd.size()) + " GCD calls"});
  head.Render(out, "");
  RenderStatusCodes(out, r);
  RenderProtocols(out, r);
  RenderVariables(out, r);
  // This one returns its text instead of writing to the stream, so the result has to be inserted
  // here.
  out << RenderMemoryVariablesHuman(r);
  RenderGcd(out, r);
  RenderResourcesHuman(out, r.resources);
  RenderWrites(out, r);
  // The ordered trace holds the accesses too; the access log stands in when it was not kept.
  if (options.trace && !r.trace.empty()) RenderTraceHuman(out, r);
  else if (options.trace) RenderTraceLog(out, r);
  RenderBootScript(out, r);
  RenderDsdt(out, r);
  RenderVtdHuman(out, r.vtd);
  RenderIoApicDevice4Human(out, r.ioapic_device4);
  RenderEvents(out, r);
  RenderSmram(out, r);
  RenderActions(out, r);
  RenderS3(out, r);
  if (!r.findings.empty()) {
    Heading(out, "Simulator findings");
    for (const std::string& f : r.findings) out << "  " << f << "\n";
  }
  return out.str();
}

std::string RegisterLocation(sim::AccessSpace space, uint64_t address) { return Locate(space, address).text; }

}  // namespace harness
