/*
 * Boots one board, collects its report and lists what an operating system would stumble over.
 * RunReview drives it: it runs the actions and an S3 replay, FindDsdtChecks works out which DSDT
 * names should hold which values, and EvaluateAml supplies the values they really have.
 * ReviewProblems then judges the report together with those checks and the replay differences, and
 * one of the two renderers prints the result. The AML helpers at the top scan the raw table bytes
 * for declarations and do not interpret the code. The order matters: the DSDT values must be
 * filled in before the problems are derived.
 */
#include "harness/commands/review.h"

#include "harness/commands/boot_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/boot/s3.h"
#include "harness/commands/acpiexec.h"
#include "harness/commands/cli.h"
#include "harness/commands/sweep.h"
#include "harness/machine/build_machine.h"
#include "harness/report/ioapic_report.h"
#include "harness/report/vtd_report.h"
#include "harness/report/format.h"
#include "harness/report/resource_report.h"
#include "harness/report/smram_state.h"
#include "sim/acpi_tables.h"
#include "sim/gcd.h"
#include "sim/mmio.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// AML starts after the ACPI table header, so all scans below begin at this offset.
constexpr size_t kAcpiHeaderSize = 36;
// The same size is used for the GCD reservation test and for the overlap test, so both speak of
// the same 8 KiB window.
constexpr uint64_t kVtdWindowSize = 0x2000;
constexpr uint8_t kSmramOpen = 0x40, kSmramLock = 0x10;
// The GCD type number for memory-mapped I/O; entries of other types do not count as device
// registers or as a reservation for them.
constexpr uint32_t kGcdMemoryMappedIo = 3;

// ---- AML: where the names the driver patches are declared ------------------------------------

bool LeadChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(uint8_t c) { return LeadChar(c) || (c >= '0' && c <= '9'); }
// The bounds test comes first, so the function may be called with any offset. The first character
// may not be a digit, which rejects much data that happens to look like text.
bool SegAt(const std::vector<uint8_t>& a, size_t i) {
  return i + 4 <= a.size() && LeadChar(a[i]) && NameChar(a[i + 1]) && NameChar(a[i + 2]) && NameChar(a[i + 3]);
}

// Decodes an AML package length. The top two bits of the first byte tell how many bytes follow;
// alone, its low six bits are the length, otherwise its low four bits are the lowest part. The
// bytes 0x4A 0x12 give 0xA + (0x12 << 4) = 0x12A with two bytes used. The length counts from its
// own first byte.
bool PkgLength(const std::vector<uint8_t>& a, size_t i, uint64_t* length, size_t* bytes) {
  if (i >= a.size()) return false;
  const unsigned follow = a[i] >> 6;
  // A length cut off by the end of the table fails, and both outputs keep their old values.
  if (i + follow >= a.size()) return false;
  uint64_t value = follow == 0 ? a[i] & 0x3F : a[i] & 0x0F;
  for (unsigned k = 0; k < follow; ++k) value |= uint64_t{a[i + 1 + k]} << (4 + 8 * k);
  *length = value;
  *bytes = 1 + follow;
  return true;
}

// A NameString at i: optional root or parent prefixes, then a segment, a dual or a multi path.
// Returns its text ("\_SB_", "UNC0", "_SB_.UNC0") and sets *end.
std::string NameStringAt(const std::vector<uint8_t>& a, size_t i, size_t* end) {
  // An empty result means that no name starts here, and *end is then left alone.
  std::string text;
  while (i < a.size() && (a[i] == '\\' || a[i] == '^')) text += static_cast<char>(a[i++]);
  unsigned segs = 1;
  // 0x2E announces two segments and 0x2F is followed by a byte with their number; without either
  // prefix there is one segment.
  if (i < a.size() && a[i] == 0x2E) segs = 2, ++i;
  else if (i + 1 < a.size() && a[i] == 0x2F) segs = a[i + 1], i += 2;
  for (unsigned s = 0; s < segs; ++s) {
    if (!SegAt(a, i)) return "";
    if (s) text += '.';
    text.append(a.begin() + i, a.begin() + i + 4);
    i += 4;
  }
  *end = i;
  return text;
}

// The begin offset points at the package length, not at the opcode, and the end is one past the
// last byte. FindDevice relies on this when it looks for the opcode just before the span.
struct Span {
  std::string name;  // as declared
  size_t begin, end;
};

// Device and Scope spans of the table, outermost first.
std::vector<Span> Spans(const std::vector<uint8_t>& a) {
  // Each byte offset is tried as a possible opcode, so nested objects are found without parsing
  // what surrounds them. The price is false hits in data, which the tests on length, name and
  // scope below sort out.
  std::vector<Span> spans;
  for (size_t i = kAcpiHeaderSize; i + 2 < a.size(); ++i) {
    size_t pkg = 0;
    if (a[i] == 0x5B && a[i + 1] == 0x82) pkg = i + 2;       // DeviceOp
    else if (a[i] == 0x10) pkg = i + 1;                      // ScopeOp
    else continue;
    uint64_t length = 0;
    size_t bytes = 0, end = 0;
    if (!PkgLength(a, pkg, &length, &bytes)) continue;
    const std::string name = NameStringAt(a, pkg + bytes, &end);
    // A real object has a readable name and ends inside the table; a hit that fails either test is
    // taken for data.
    if (name.empty() || pkg + length > a.size()) continue;
    // A 0x10 byte is often data (a constant); a Scope is taken only when it names its place from
    // the root or opens the table body.
    if (a[i] == 0x10 && name[0] != '\\' && i != kAcpiHeaderSize) continue;
    spans.push_back({name, pkg, pkg + static_cast<size_t>(length)});
  }
  return spans;
}

// The absolute path of an object declared at `at` with segment `seg`.
std::string PathOf(const std::vector<Span>& spans, size_t at, const std::string& seg) {
  std::string path;
  for (const Span& s : spans) {  // outermost first: spans are in table order
    // Only spans that strictly enclose the position add to the path. A span's own begin is
    // excluded, so asking for the path at that offset gives the parents alone.
    if (at <= s.begin || at >= s.end) continue;
    // A name from the root replaces what was collected so far, and a relative one is appended.
    // Inside Scope "\_SB_" and Device "UNC0", the segment "UBN0" becomes "\_SB_.UNC0.UBN0".
    if (s.name[0] == '\\') path = s.name;
    else path += (path.empty() ? "\\" : ".") + s.name;
  }
  return path.empty() ? "\\" + seg : path + "." + seg;
}

// The width is the number of bits the declared constant can hold, which ReviewProblems compares
// with the value the name has to take.
struct Declared {
  size_t at = 0;  // the NameOp
  unsigned width = 0;
  std::string path;
};

// Integer Name declarations of `seg`, inside the span of `device` when it is given.
std::optional<Declared> FindName(const std::vector<uint8_t>& a, const std::vector<Span>& spans, const std::string& seg,
                                 const std::string& device) {
  // The bound leaves room for the opcode, four name characters and the opcode of the value, so the
  // reads below stay inside the table.
  for (size_t i = kAcpiHeaderSize; i + 5 < a.size(); ++i) {
    if (a[i] != 0x08 || !SegAt(a, i + 1) || std::string(a.begin() + i + 1, a.begin() + i + 5) != seg) continue;
    unsigned width = 0;
    // The value's opcode fixes the width. A Name holding something else, such as a string or a
    // package, is passed over and the search goes on.
    switch (a[i + 5]) {
      case 0x00: case 0x01: case 0xFF: width = 1; break;  // Zero, One, Ones: no room to patch
      case 0x0A: width = 8; break;
      case 0x0B: width = 16; break;
      case 0x0C: width = 32; break;
      case 0x0E: width = 64; break;
      default: continue;
    }
    if (!device.empty()) {
      // Only the last four characters of a span's name are compared, so a device declared as
      // "\_SB_.UNC0" matches "UNC0" as well as one declared by the bare segment.
      bool inside = false;
      for (const Span& s : spans) {
        const std::string last = s.name.size() >= 4 ? s.name.substr(s.name.size() - 4) : s.name;
        if (last == device && i > s.begin && i < s.end) inside = true;
      }
      if (!inside) continue;
    }
    // The first declaration that passes all tests wins; later ones of the same name are not looked
    // at.
    return Declared{i, width, PathOf(spans, i, seg)};
  }
  return std::nullopt;
}

// Returns the absolute path of the first Device whose last segment matches, or nothing. A Scope
// reopened on the same name is passed over, because the opcode before its span is another one.
std::optional<std::string> FindDevice(const std::vector<Span>& spans, const std::string& device,
                                      const std::vector<uint8_t>& a) {
  for (const Span& s : spans) {
    const std::string last = s.name.size() >= 4 ? s.name.substr(s.name.size() - 4) : s.name;
    // Only a Device, whose op sits two bytes before its package length.
    if (last == device && s.begin >= 2 && a[s.begin - 2] == 0x5B && a[s.begin - 1] == 0x82) {
      // Passing the span's own begin keeps PathOf from counting the device among its own parents,
      // which would put its name in the path twice.
      return s.name[0] == '\\' ? s.name : PathOf(spans, s.begin, s.name);
    }
  }
  return std::nullopt;
}

// The segment alone does not settle it, since many devices can have a method of the same name; the
// full path built from the enclosing spans must be that of the given device.
bool HasMethod(const std::vector<uint8_t>& a, const std::string& device_path, const std::vector<Span>& spans,
               const std::string& seg) {
  for (size_t i = kAcpiHeaderSize; i + 6 < a.size(); ++i) {
    if (a[i] != 0x14) continue;  // MethodOp
    uint64_t length = 0;
    size_t bytes = 0, end = 0;
    if (!PkgLength(a, i + 1, &length, &bytes)) continue;
    const std::string name = NameStringAt(a, i + 1 + bytes, &end);
    if (name != seg) continue;
    if (PathOf(spans, i, seg) == device_path + "." + seg) return true;
  }
  return false;
}

// The printed end is inclusive: base 0x1000 with length 0x1000 ends at 0x1FFF. The length must not
// be zero, or the end would come before the base.
std::string Range(uint64_t base, uint64_t length) { return Hex(base) + "-" + Hex(base + length - 1); }
// The ranges are half open, so neighbours that merely touch do not overlap: 0x1000 with length
// 0x1000 and a range starting at 0x2000 give false.
bool Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }
// Position of the highest set bit counted from one: 0xFF needs 8, 0x100 needs 9 and zero needs
// none, so zero fits a constant of any width.
unsigned BitsNeeded(uint64_t v) {
  unsigned n = 0;
  while (v) ++n, v >>= 1;
  return n;
}
std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%u", bus, device, function);
  return text;
}

}  // namespace

// The actions used when the caller gives none. The SMRAM lock comes last, and without it
// ReviewProblems would report SMRAM as left unlocked.
std::vector<Action> ReviewActions() {
  std::vector<Action> actions;
  std::string error;
  (void)ParseActions({{"signal", "dmar"}, {"signal", "ready-to-boot"}, {"install-pci-io", "00:05.4"}, {"smm", "lock"}},
                     &actions, &error);
  return actions;
}

// Lists what the DSDT should say for each socket, from the platform's own view of its sockets. The
// actual values stay empty here; RunReview fills them in by path after the table has been
// evaluated.
std::vector<DsdtCheck> FindDsdtChecks(const Report& report) {
  std::vector<DsdtCheck> checks;
  const std::vector<uint8_t>& a = report.platform.dsdt;
  if (a.size() <= kAcpiHeaderSize) return checks;
  const std::vector<Span> spans = Spans(a);
  for (const SocketView& s : report.platform.sockets) {
    const std::string n = std::to_string(s.socket);
    const std::string device = "UNC" + n;
    // The uncore bus name of socket 0 and of every present socket; the VT-d base wherever a window
    // was placed.
    DsdtCheck ubn;
    ubn.name = "UBN" + n;
    ubn.socket = s.socket;
    // The expected value stays unset for an absent socket other than 0. Its name is still listed
    // if the table declares it, but ReviewProblems passes over checks that expect nothing.
    if (s.socket == 0 || s.valid) ubn.expected = s.uncore_bus;
    if (std::optional<Declared> d = FindName(a, spans, ubn.name, device)) ubn.path = d->path, ubn.width = d->width;
    if (ubn.expected || !ubn.path.empty()) checks.push_back(ubn);
    DsdtCheck vtd;
    vtd.name = "VTD" + n;
    vtd.socket = s.socket;
    if (s.vtd_base != 0) vtd.expected = s.vtd_base;
    // The empty device name makes the search cover the whole table, while the bus name above
    // counts only inside its own uncore device.
    if (std::optional<Declared> d = FindName(a, spans, vtd.name, "")) vtd.path = d->path, vtd.width = d->width;
    if (vtd.expected || !vtd.path.empty()) checks.push_back(vtd);
    if (std::optional<std::string> path = FindDevice(spans, device, a)) {
      // A device without a _STA method gets no check here, so nothing is reported about its
      // presence.
      if (HasMethod(a, *path, spans, "_STA")) {
        DsdtCheck sta;
        sta.name = device + "._STA";
        sta.path = *path + "._STA";
        sta.sta = true;
        sta.socket = s.socket;
        sta.expected = s.valid ? 1 : 0;  // the present bit
        checks.push_back(sta);
      }
    }
  }
  return checks;
}

// Turns the collected facts into problems, in the fixed order of the blocks below, and changes
// none of its inputs. Each problem names what it concerns and why it matters. A DSDT that could
// not be evaluated is itself one error, and the checks that need its values are then skipped.
std::vector<Problem> ReviewProblems(const Report& r, const std::vector<DsdtCheck>& dsdt, const std::string& dsdt_error,
                                    const std::vector<sim::RegisterDifference>& s3_unaccounted) {
  std::vector<Problem> p;
  // The severity is matched as text by RunReview: "error" decides the exit code, so a misspelt one
  // would be printed but not counted.
  auto add = [&](const char* severity, std::string concerns, std::string why) {
    p.push_back({severity, std::move(concerns), std::move(why)});
  };

  // SMRAM against memory and MMIO.
  if (r.smram && r.smram->tseg_size != 0) {
    const uint64_t base = r.smram->tseg_base, size = r.smram->tseg_size, top = r.smram->low_memory_top;
    const std::string tseg = "TSEG " + Range(base, size);
    // TSEG may end exactly at the top of low memory, and it must not pass 4 GiB even if the
    // recorded top would allow it.
    if (base + size > top || base + size > 0x100000000ull) {
      add("error", tseg,
          "SMRAM must lie in DRAM below the top of low memory (" + Hex(top) +
              ") where the SMRR and TSEG decode protect it; fix the memory top register or the TSEG size so "
              "that TSEG fits below it.");
    }
    auto mmio = [&](uint64_t b, uint64_t len, const std::string& what) {
      // The length test is needed because Overlap is also true for an empty range that starts
      // inside TSEG.
      if (len != 0 && Overlap(base, size, b, len)) {
        add("error", tseg,
            "TSEG overlaps " + what + " " + Range(b, len) +
                ", so SMRAM and device registers decode at the same addresses; move TSEG into DRAM below the "
                "top of low memory.");
      }
    };
    for (const GcdMapEntry& e : r.resources.memory_map) {
      if (!e.io && e.type == kGcdMemoryMappedIo) mmio(e.base, e.length, "GCD memory-mapped I/O" +
                                                                       (e.owner.empty() ? "" : " (" + e.owner + ")"));
    }
    // 256 MiB of configuration space from 0xE0000000, tested separately so that it counts even if
    // the GCD map has no entry for it.
    mmio(0xE0000000, 0x10000000, "the enhanced configuration window");
  } else if (r.smram) {
    add("error", "TSEG", "the platform record gives TSEG no size, so SMRAM has no protected home; set tseg_size.");
  }
  // SMRAM closed and locked after the actions.
  if (r.smram_final) {
    const SmramState& s = *r.smram_final;
    // Without the interfaces nothing can have been locked, so one error is given in place of one
    // for each socket.
    if (!s.installed) {
      add("error", "SMM access",
          "the SMM access interfaces were not installed, so nothing can close and lock SMRAM; see why the "
          "SMRAM set-up stopped (status codes, TSEG placement).");
    } else {
      if (!s.pi_lock) {
        add("error", "SMM access",
            "SMRAM is not locked after the boot's actions, so code outside SMM can still open it; run Lock "
            "(`--smm lock`) at the end of the DXE phase.");
      }
      for (const SmramSocket& k : s.sockets) {
        if (k.valid != 1) continue;
        // A control value of 0x10 passes. 0x50 is locked but still open, 0x00 is closed but not
        // locked, and a register that is absent proves neither, so these three are errors.
        if (!k.control_present || (k.control & kSmramLock) == 0 || (k.control & kSmramOpen) != 0) {
          add("error", "SMRAM control of socket " + std::to_string(k.socket) + " (" + k.control_at + ")",
              std::string("the register reads ") + (k.control_present ? Hex(k.control) : "as absent") +
                  " after Lock: SMRAM must end closed (open bit 6 clear) and locked (bit 4 set) on every "
                  "valid socket, or the socket's SMRAM stays reachable from outside SMM.");
        }
      }
    }
  }

  // DMAR units.
  if (r.platform.dmar) {
    for (const DmarTableView::Unit& u : r.platform.dmar->units) {
      const std::string unit = "DMAR unit of socket " + std::to_string(u.socket);
      // A unit at base 0 has no window that could be reserved, so the GCD test is skipped and the
      // unit is reported once.
      if (u.base == 0) {
        add("error", unit,
            "the table lists a remapping unit at base 0, so the OS programs DMA remapping through low "
            "memory; give the socket a VT-d window (its low MMIO range) or leave the unit out.");
        continue;
      }
      bool reserved = false;
      for (const GcdMapEntry& e : r.resources.memory_map) {
        // One owned entry has to cover the whole window; a window spread over two entries counts
        // as not reserved.
        if (e.type == kGcdMemoryMappedIo && !e.owner.empty() && e.base <= u.base &&
            u.base + kVtdWindowSize <= e.base + e.length) {
          reserved = true;
        }
      }
      if (!reserved) {
        add("error", unit + " at " + Hex(u.base),
            "the unit's 8 KiB register window is not reserved memory-mapped I/O in the GCD, so another "
            "driver may be given the same addresses; reserve the window before publishing the unit.");
      }
    }
  }

  // DSDT names and _STA.
  if (!dsdt_error.empty()) {
    add("error", "DSDT", "the patched DSDT could not be evaluated (" + dsdt_error +
                             "), so what the OS reads is unchecked; install acpica-tools.");
  }
  for (const DsdtCheck& c : dsdt) {
    if (!c.expected) continue;
    // Only the present bit is compared, so a _STA result of 0xF agrees with a present socket. With
    // an expected 0 the same result is an error, since the system would enumerate a missing
    // device.
    if (c.sta) {
      // The failed evaluation is already in the list, and a missing value would otherwise be
      // blamed on each method.
      if (!dsdt_error.empty()) continue;
      if (!c.value) {
        add("error", c.path, "_STA did not evaluate to an integer, so the OS cannot tell whether the device is there.");
      } else if (((*c.value & 1) != 0) != (*c.expected != 0)) {
        add("error", c.path,
            "_STA returns " + Hex(*c.value) + " but socket " + std::to_string(c.socket) + " is " +
                (*c.expected ? "present" : "absent") +
                ", so the OS " + (*c.expected ? "ignores a present" : "enumerates a missing") +
                " uncore device; make _STA follow the socket's presence.");
      }
      continue;
    }
    const std::string name = "DSDT name " + c.name;
    // The three tests on a name run from cause to effect: not declared, too narrow, wrong value.
    // Each ends the turn, so a name yields one error at most, the one that explains the others.
    if (c.path.empty()) {
      add("error", name,
          "the driver patches " + c.name + " with " + Hex(*c.expected) +
              " but the DSDT declares no integer Name of that name, so the OS never gets the value; declare it.");
      continue;
    }
    // This needs only the declaration and works without an evaluated table. A 16-bit constant that
    // is to receive 0x80000000 fails, as 32 bits are needed; one declared as Zero has one bit and
    // can take just 0 or 1.
    if (c.width < BitsNeeded(*c.expected)) {
      add("error", name,
          c.name + " is a " + std::to_string(c.width) + "-bit constant but receives " + Hex(*c.expected) +
              " (" + std::to_string(BitsNeeded(*c.expected)) + " bits), so the OS reads a cut value; declare it "
              "with room for the value (a DWord such as 0xFFFFFFFF in a revision-2 table).");
      continue;
    }
    if (!dsdt_error.empty()) continue;
    if (!c.value || *c.value != *c.expected) {
      add("error", name,
          c.path + " evaluates to " + (c.value ? Hex(*c.value) : std::string("nothing")) + " but the board says " +
              Hex(*c.expected) + ", so the OS is told the wrong value; check the name's declaration.");
    }
  }

  // Root ports.
  for (const RootPortView& port : r.platform.root_ports) {
    // Hiding a port is normal when it is empty, absent or has no slot, so all of these conditions
    // must hold before it counts against the board.
    if (port.hidden && port.present && port.slot != 0 && port.slot_implemented && port.card_present) {
      add("error", "root port " + Bdf(port.bus, port.device, port.function) + " (socket " +
                       std::to_string(port.socket) + ", slot " + std::to_string(port.slot) + ")",
          "a slotted port with a card present ends hidden (" + port.reason +
              "), so the OS never sees the card; change the bifurcation or the Setup option that hides it.");
    }
  }

  // Overlapping windows.
  struct Window {
    std::string what;
    uint64_t base, length;
  };
  // I/O APIC and VT-d windows go into one list, so that the two kinds are also tested against each
  // other. A base of zero means that no window was placed.
  std::vector<Window> windows;
  for (const IoApicReport& a : r.ioapic_device4.ioapics) {
    if (a.window_base != 0) windows.push_back({"I/O APIC window", a.window_base, sim::Mmio::IoApic::kWindowSize});
  }
  for (const VtdUnitReport& u : r.vtd.units) {
    if (u.window_base != 0) windows.push_back({"VT-d window of bus " + Hex(u.bus), u.window_base, kVtdWindowSize});
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    // Starting after i tests each pair once and never a window against itself.
    for (size_t j = i + 1; j < windows.size(); ++j) {
      if (Overlap(windows[i].base, windows[i].length, windows[j].base, windows[j].length)) {
        add("error", windows[i].what + " " + Range(windows[i].base, windows[i].length),
            "it overlaps the " + windows[j].what + " " + Range(windows[j].base, windows[j].length) +
                ", so one device's registers shadow the other's; give each its own range.");
      }
    }
  }

  // Writes to absent functions, one problem per function. The driver writes some registers of
  // every root-port function without a presence test, so a missing function of a device that is
  // there (a depopulated port) is a warning; a write to a device that does not exist at all means
  // the driver aims at the wrong bus or device, an error.
  std::vector<std::string> seen;
  for (const sim::TraceEvent& e : r.platform.absent_function_writes) {
    const bool cfg = e.space == sim::AccessSpace::kPci;
    // The two address forms are brought to bus, device and function. For PCI the fields start at
    // bits 24, 16 and 8, so 0x00050400 is 00:05.4; in the configuration window they start at bits
    // 20, 15 and 12, so 0xE002C000 is the same function. A memory-mapped event must lie at or
    // above the window's base for the subtraction to hold.
    const uint64_t at = cfg ? e.address : e.address - 0xE0000000;
    const unsigned bus = cfg ? (at >> 24) & 0xFF : (at >> 20) & 0xFF;
    const unsigned device = cfg ? (at >> 16) & 0x1F : (at >> 15) & 0x1F;
    const unsigned function = cfg ? (at >> 8) & 7 : (at >> 12) & 7;
    const std::string fn = Bdf(bus, device, function);
    // The first write to a function stands for all of them, which is why the messages below say
    // "first at".
    if (std::find(seen.begin(), seen.end(), fn) != seen.end()) continue;
    seen.push_back(fn);
    bool device_there = false;
    for (const sim::PciFunction& present : r.platform.present_functions) {
      // One present function with the same bus and device is enough to show that the device
      // exists, and that lowers the problem to a warning.
      if (present.bus == bus && present.device == device) device_there = true;
    }
    if (device_there) {
      add("warning", "function " + fn,
          "the driver writes to a function the board does not have (first at " + Hex(e.address) + " in " + std::string(e.phase) +
              "), which hardware drops; harmless for a depopulated port, but describe the function if the "
              "silicon has it.");
    } else {
      add("error", "function " + fn,
          "the driver writes to a device that does not exist (first at " + Hex(e.address) + " in " + std::string(e.phase) +
              "), so the settings meant for it land nowhere; check the socket's bus numbers in the platform "
              "record.");
    }
  }

  // S3 replay.
  {
    // The caller has already dropped the differences the design explains, so each one that arrives
    // here is an error.
    for (const sim::RegisterDifference& d : s3_unaccounted) {
      add("error", std::string("S3 replay at ") + (!d.note.empty() ? d.note
                                                           : (d.space == sim::AccessSpace::kPci ? "pci " : "mmio ") +
                                                                 Hex(d.address)),
          "resume leaves " + Hex(d.replayed_value) + " where the boot left " + Hex(d.boot_value) +
              ", a difference the design does not account for; record the write in the boot script.");
    }
  }

  for (const std::string& finding : r.findings) {
    add("error", "simulator", finding + "; the driver did something real firmware would not tolerate.");
  }
  return p;
}

// Writes the facts the problems were derived from next to the problems themselves. Values that may
// be missing appear as null, while the SMRAM members and the DSDT error are left out altogether
// when there is nothing to show.
std::string RenderReviewJson(const Review& v) {
  const Report& r = v.report;
  ojson doc;
  doc["board"] = r.board_name;
  doc["entry_status"] = Hex(r.entry_status);
  doc["entry_status_name"] = StatusName(r.entry_status);
  doc["root_ports"] = RootPortsJson(r.platform.root_ports);
  doc["dmar"] = r.platform.dmar ? DmarTableJson(*r.platform.dmar) : ojson(nullptr);
  ojson dsdt = ojson::array();
  for (const DsdtCheck& c : v.dsdt) {
    ojson j = {{"name", c.name}, {"path", c.path}};
    // A method has no constant and so no width; the member exists only for the declared names.
    if (!c.sta) j["width"] = c.width;
    j["expected"] = c.expected ? ojson(Hex(*c.expected)) : ojson(nullptr);
    j["value"] = c.value ? ojson(Hex(*c.value)) : ojson(nullptr);
    dsdt.push_back(j);
  }
  doc["dsdt"] = dsdt;
  if (!v.dsdt_error.empty()) doc["dsdt_error"] = v.dsdt_error;
  ojson ioapics = ojson::array();
  for (const IoApicReport& a : r.ioapic_device4.ioapics) {
    ioapics.push_back({{"iio_bus", a.iio_bus ? ojson(Hex(*a.iio_bus)) : ojson(nullptr)},
                       {"window_base", Hex(a.window_base)},
                       {"id", (a.id_register >> 24) & 0xFF}});
  }
  doc["ioapics"] = ioapics;
  ojson gcd = ojson::array();
  for (const GcdMapEntry& e : r.resources.memory_map) {
    // The map also holds ranges of other owners; only the driver's reservations belong in this
    // list, and the owner is matched by its exact text.
    if (e.owner != "IioInitDriver") continue;
    gcd.push_back({{"space", "memory"}, {"base", Hex(e.base)}, {"length", Hex(e.length)},
                   {"type", sim::GcdMemoryTypeName(e.type)}});
  }
  for (const GcdMapEntry& e : r.resources.io_map) {
    if (e.owner != "IioInitDriver") continue;
    gcd.push_back({{"space", "io"}, {"base", Hex(e.base)}, {"length", Hex(e.length)}, {"type", sim::GcdIoTypeName(e.type)}});
  }
  doc["gcd_reservations"] = gcd;
  if (r.smram) doc["smram"] = SmramStateJson(*r.smram);
  if (r.smram_final) doc["smram_after_actions"] = SmramStateJson(*r.smram_final);
  ojson problems = ojson::array();
  for (const Problem& p : v.problems) problems.push_back({{"severity", p.severity}, {"concerns", p.concerns}, {"why", p.why}});
  doc["problems"] = problems;
  return doc.dump(2) + "\n";
}

// Shows the same collected facts as the JSON form, as tables for reading, and puts the problems
// last. It decides nothing itself: the findings come ready from ReviewProblems.
std::string RenderReviewHuman(const Review& v) {
  const Report& r = v.report;
  std::ostringstream out;
  out << "Review of " << r.board_name << " (entry point: " << StatusText(r.entry_status) << ")\n";
  out << "\nRoot ports\n";
  out << "    socket port address  bif   width slot power impl card  visibility\n";
  for (const RootPortView& p : r.platform.root_ports) {
    char line[160];
    // The strings made inside the argument list are temporaries that live until this call ends, so
    // their c_str() pointers are valid while the line is formatted.
    std::snprintf(line, sizeof line, "    %-6u %-4u %-8s %-5s x%-4u %-4s %-5s %-4s %-5s %s (%s)\n", p.socket, p.port,
                  Bdf(p.bus, p.device, p.function).c_str(), p.bifurcation ? Hex(*p.bifurcation).c_str() : "-",
                  p.link_width, p.slot == 0 ? "-" : p.slot == 0xFF ? "fixed" : std::to_string(p.slot).c_str(),
                  p.power_watts ? (std::to_string(p.power_watts) + "W").c_str() : "-", p.slot_implemented ? "yes" : "no",
                  p.card_present ? "yes" : "no", p.hidden ? "hidden" : "visible", p.reason.c_str());
    out << line;
  }
  out << "\nDMAR as the OS gets it\n";
  if (!r.platform.dmar) {
    out << "    (no DMAR data interface)\n";
  } else {
    const DmarTableView& d = *r.platform.dmar;
    // The table stores the address width minus one, so a stored 45 prints as 46. The cast makes
    // the field print as a number even if it is a single byte, which a stream would show as a
    // character.
    out << "    " << d.bytes.size() << " bytes, host address width " << unsigned(d.host_address_width) + 1 << "\n";
    for (const DmarTableView::Unit& u : d.units) {
      out << "    DRHD socket " << u.socket << " base " << Hex(u.base) << ((u.flags & 1) ? " INCLUDE_PCI_ALL" : "") << "\n";
      for (const DmarTableView::Scope& s : u.scopes) {
        out << "        scope " << (s.type == 3 ? "I/O APIC" : s.type == 4 ? "HPET" : Hex(s.type)) << " id "
            << unsigned(s.enumeration_id) << " at " << Bdf(s.bus, s.device, s.function) << "\n";
      }
    }
    for (const DmarTableView::Affinity& a : d.rhsa) out << "    RHSA base " << Hex(a.base) << " domain " << a.domain << "\n";
    if (d.atsr) out << "    ATSR flags " << Hex(d.atsr_flags) << " segment " << d.atsr_segment << "\n";
  }
  out << "\nDSDT, evaluated with acpiexec\n";
  if (!v.dsdt_error.empty()) out << "    not evaluated: " << v.dsdt_error << "\n";
  for (const DsdtCheck& c : v.dsdt) {
    out << "    " << (c.path.empty() ? c.name + " (not declared)" : c.path);
    if (!c.sta) out << " (" << c.width << "-bit)";
    // A _STA check prints the expected side as present or absent and a name prints it in hex; a
    // dash stands for a value that is not known or not expected.
    out << " = " << (c.value ? Hex(*c.value) : std::string("-")) << ", board says "
        << (c.expected ? (c.sta ? (*c.expected ? "present" : "absent") : Hex(*c.expected)) : std::string("-")) << "\n";
  }
  out << "\nI/O APICs\n";
  for (const IoApicReport& a : r.ioapic_device4.ioapics) {
    // An I/O APIC without an IIO bus is shown as "fixed". Its ID sits in the top byte of the
    // 32-bit register, so 0x09000000 prints as 9.
    out << "    " << (a.iio_bus ? "IIO bus " + Hex(*a.iio_bus) : std::string("fixed")) << ": window "
        << (a.window_base ? Hex(a.window_base) : std::string("none")) << ", ID " << ((a.id_register >> 24) & 0xFF) << "\n";
  }
  out << "\nGCD reservations of the driver\n";
  for (const GcdMapEntry& e : r.resources.memory_map) {
    if (e.owner == "IioInitDriver") out << "    memory " << Range(e.base, e.length) << " " << sim::GcdMemoryTypeName(e.type) << "\n";
  }
  for (const GcdMapEntry& e : r.resources.io_map) {
    if (e.owner == "IioInitDriver") out << "    io     " << Range(e.base, e.length) << " " << sim::GcdIoTypeName(e.type) << "\n";
  }
  out << "\nSMRAM\n";
  if (r.smram) {
    out << "    TSEG " << Hex(r.smram->tseg_base) << " size " << Hex(r.smram->tseg_size) << ", low memory top "
        << Hex(r.smram->low_memory_top) << "\n";
  }
  if (r.smram_final) {
    for (const SmramSocket& k : r.smram_final->sockets) {
      out << "    socket " << k.socket << " control " << k.control_at << " = "
          << (k.control_present ? Hex(k.control) : std::string("absent")) << " after the actions\n";
    }
  }
  out << "\nProblems (" << v.problems.size() << ")\n";
  if (v.problems.empty()) out << "    none\n";
  for (const Problem& p : v.problems) out << "    " << p.severity << ": " << p.concerns << ": " << p.why << "\n";
  return out.str();
}

// Runs the whole command and returns its exit code: a usage error if the board cannot be loaded or
// built, an output failure if writing fails, 1 if any problem is an error, and otherwise 0. The
// output is written in full before the problems decide the code.
int RunReview(const std::string& path, const std::vector<Action>& given, bool json, std::ostream& out,
              std::ostream& err) {
  Board board;
  if (!LoadBoardArgumentOrDefault(path, &board, err)) return kExitUsage;
  std::string error;
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    err << (path.empty() ? std::string("built-in board") : path) << ": " << error << "\n";
    return kExitUsage;
  }
  // Actions given by the caller replace the default list and are not added to it, so a run without
  // an SMRAM lock among them will report SMRAM as unlocked.
  const std::vector<Action> actions = given.empty() ? ReviewActions() : given;
  BootRunOptions run_options;
  // The replay must be switched on, because its result is dereferenced below without a test.
  run_options.s3 = true;
  BootRun run = RunBoard(*machine, board, actions, run_options);
  std::vector<sim::RegisterDifference> s3_unaccounted;
  for (const sim::RegisterDifference& d : *run.s3) {
    // An empty text means that the design has no explanation for the difference, so only those are
    // kept as problems.
    if (UnrecordedByDesign(*machine, d).empty()) s3_unaccounted.push_back(d);
  }

  Review review;
  review.report = CollectReport(*machine, run);
  review.dsdt = FindDsdtChecks(review.report);
  std::vector<std::string> paths;
  for (const DsdtCheck& c : review.dsdt) {
    // A name that is not declared has no path to evaluate; ReviewProblems reports it from the
    // missing path alone.
    if (!c.path.empty()) paths.push_back(c.path);
  }
  // With nothing declared the evaluator is not called and the error text stays empty, so a table
  // without these names does not count as a failed evaluation.
  if (!paths.empty()) {
    std::vector<AmlEvaluation> results;
    if (EvaluateAml(review.report.platform.dsdt, paths, &results, &error)) {
      for (DsdtCheck& c : review.dsdt) {
        for (const AmlEvaluation& e : results) {
          // Results are matched by path text and not by position, so the order in which they come
          // back does not matter.
          if (!c.path.empty() && e.path == c.path) c.value = e.integer;
        }
      }
    } else {
      // A failed evaluation does not end the command: the error is kept, and the problems that
      // need no DSDT values are still found.
      review.dsdt_error = error;
    }
  }
  // This must follow the evaluation above, or each declared name would be reported as evaluating
  // to nothing.
  review.problems = ReviewProblems(review.report, review.dsdt, review.dsdt_error, s3_unaccounted);
  out << (json ? RenderReviewJson(review) : RenderReviewHuman(review));
  // Flushing first brings a failed write to light in the stream's state before the exit code is
  // chosen.
  out.flush();
  if (!out) {
    err << "iioinit-sim: the review could not be written\n";
    return kExitOutputFailed;
  }
  // Warnings are shown; an error fails the review.
  for (const Problem& p : review.problems) {
    if (p.severity == "error") return 1;
  }
  return 0;
}

}  // namespace harness
