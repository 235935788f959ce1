// Collects and renders the I/O APICs and the IIO device 4 functions: see ioapic_report.h.
#include "harness/report/ioapic_report.h"

#include <cstdio>
#include <utility>

#include "harness/report/format.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"
#include "sim/pci_io.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

constexpr uint8_t kDevice4 = 4;
// Low 14 bits of the BAR, the offset part of a 16 KB window. The constant is 64 bits wide so that
// its complement keeps the upper half of the address when it is used as a mask.
constexpr uint64_t kDevice4WindowMask = 0x3FFF;
// Registers inside a device 4 window that the ready-to-boot step programs.
constexpr struct {
  // Byte offset from the window base; width is in bits, as the register accessors take it.
  uint16_t offset;
  unsigned width;
} kDevice4WindowRegisters[] = {{0x10, 32}, {0x10C, 16}, {0x10E, 16}, {0x110, 32}, {0x114, 32}};

// Assembles a little-endian value of width bits from the raw register bytes. Bytes past the end of
// the file count as zero instead of being read, so a register that straddles the end comes back
// partly filled.
uint64_t LoadBytes(const sim::RegisterFile& r, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8 && offset + i < r.size(); ++i) value |= uint64_t{r[offset + i]} << (8 * i);
  return value;
}

// "0x0006 (was 0x0000)" when it changed, else the value alone.
std::string Field(uint64_t now, uint64_t was, int digits) {
  std::string text = Hex(now, digits);
  if (now != was) text += " (was " + Hex(was, digits) + ")";
  return text;
}

// Bus and device take two hex digits and the function one, so bus 0x14, device 5, function 4
// prints as "14:05.4".
std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", bus, device, function);
  return text;
}

}  // namespace

// Builds the whole report from the machine's current state and its power-on values; the two
// renderers below work from the report alone. Each register is stored as a pair, now and at
// power-on, so that they can show what changed.
IoApicDevice4Report CollectIoApicDevice4Report(sim::Machine& machine) {
  IoApicDevice4Report report;
  sim::Mmio& mmio = machine.mmio();
  sim::PciConfig& pci = machine.pci();
  const auto power_on_value = [&](sim::PciFunction fn, uint16_t offset, unsigned width) -> uint64_t {
    return pci.ReadPowerOn(fn, offset, width);
  };

  for (size_t i = 0; i < mmio.io_apic_count(); ++i) {
    const sim::Mmio::IoApic& apic = mmio.io_apic(i);
    IoApicReport r;
    r.iio_bus = apic.iio_bus;
    // An I/O APIC without an IIO bus has no D5:F4 to read, so its command and base registers keep
    // their zero defaults and the renderers leave them out.
    if (apic.iio_bus) {
      const sim::PciFunction fn{*apic.iio_bus, sim::Mmio::kIoApicDevice, sim::Mmio::kIoApicFunction};
      r.command = static_cast<uint16_t>(pci.Read(fn, 0x04, 16));
      r.command_power_on = static_cast<uint16_t>(power_on_value(fn, 0x04, 16));
      r.base_register = static_cast<uint16_t>(pci.Read(fn, sim::Mmio::kIoApicBaseOffset, 16));
      r.base_register_power_on = static_cast<uint16_t>(power_on_value(fn, sim::Mmio::kIoApicBaseOffset, 16));
      // The attributes stay empty when no PCI I/O instance exists at this address, which is
      // different from an instance whose attributes are zero.
      if (const sim::PciIoDevices::Device* d = machine.pci_io().Find(fn.bus, fn.device, fn.function)) {
        r.pci_io_attributes = d->current;
      }
    }
    r.window_base = mmio.IoApicWindowBase(i);
    r.id_register = apic.Register(0);
    const auto id = apic.power_on.find(0);
    // The power-on map may have no entry for register 0; the ID then counts as 0.
    r.id_register_power_on = id == apic.power_on.end() ? 0 : id->second;
    report.ioapics.push_back(r);
  }

  // Every present device 4 function, bus by bus.
  std::vector<size_t> windows(mmio.function_window_count());
  for (const uint16_t key : pci.present_keys()) {
    const sim::PciFunction fn = sim::PciFunction::FromKey(key);
    if (fn.device != kDevice4) continue;
    // Behind the decode, as the function holds them (a hidden function keeps its registers).
    const auto registers = [&](uint16_t offset, unsigned width) { return pci.Read(fn, offset, width); };
    Device4FunctionReport r;
    r.bus = fn.bus;
    r.function = fn.function;
    // Hiding is recorded as a flag and does not skip the function, so hidden functions are
    // reported with their registers too.
    r.hidden = pci.IsHidden(fn);
    r.command = static_cast<uint32_t>(registers(0x04, 32));
    r.command_power_on = static_cast<uint32_t>(power_on_value(fn, 0x04, 32));
    r.reg98 = static_cast<uint32_t>(registers(0x98, 32));
    r.reg98_power_on = static_cast<uint32_t>(power_on_value(fn, 0x98, 32));
    // The dword at 0x14 is the upper half of the address and the one at 0x10 the lower half.
    // Clearing the low 14 bits drops the BAR's flag bits as well: a low dword of 0xFBD0C004 gives
    // 0xFBD0C000.
    r.bar = ((registers(0x14, 32) << 32) | registers(0x10, 32)) & ~kDevice4WindowMask;
    const sim::Mmio::FunctionWindow* window = nullptr;
    // Matches a window to the function by its address. Without a match, window stays null,
    // window_base stays 0 and the register list stays empty.
    for (size_t w = 0; w < mmio.function_window_count(); ++w) {
      if (mmio.function_window(w).function == fn) {
        window = &mmio.function_window(w);
        r.window_base = mmio.FunctionWindowBase(w);
      }
    }
    r.modelled = window != nullptr;
    if (window != nullptr) {
      for (const auto& reg : kDevice4WindowRegisters) {
        // The current value comes from the window itself, the power-on value from its saved bytes,
        // both with the same offset and width so that they can be compared directly.
        r.window.push_back({reg.offset, reg.width, window->Register(reg.offset, reg.width),
                            LoadBytes(window->power_on, reg.offset, reg.width)});
      }
    }
    report.device4.push_back(r);
  }
  return report;
}

// Writes the text sections. Each of the two is left out, heading included, when its list is empty.
void RenderIoApicDevice4Human(std::ostringstream& out, const IoApicDevice4Report& report) {
  if (!report.ioapics.empty()) {
    out << "\nI/O APICs (window where the IIO's D5:F4 +0x40 points: 0xFEC00000 + bits 11:0 << 8 while bit 15 is set)\n";
    for (size_t i = 0; i < report.ioapics.size(); ++i) {
      const IoApicReport& a = report.ioapics[i];
      out << "  I/O APIC " << i << "  ";
      if (a.iio_bus) {
        out << Bdf(*a.iio_bus, 5, 4) << "  command " << Field(a.command, a.command_power_on, 4) << "  +0x40 "
            << Field(a.base_register, a.base_register_power_on, 4) << "  ";
      } else {
        out << "fixed  ";
      }
      // The APIC ID is taken from bits 27:24 of the ID register, so 0x09000000 shows as 9. It is
      // printed in decimal.
      out << (a.window_base ? "window " + Hex(a.window_base, 8) : std::string("no window")) << "  ID register "
          << Field(a.id_register, a.id_register_power_on, 8) << " (APIC ID " << ((a.id_register >> 24) & 0xF) << ")";
      if (a.pci_io_attributes) out << "  PCI I/O attributes " << Hex(*a.pci_io_attributes);
      out << "\n";
    }
  }
  if (!report.device4.empty()) {
    out << "\nIIO device 4 functions (window = BAR AND NOT 0x3FFF; registers now, power-on in brackets)\n";
    for (const Device4FunctionReport& f : report.device4) {
      out << "  " << Bdf(f.bus, 4, f.function) << (f.hidden ? "  hidden " : "  visible") << "  command "
          << Field(f.command, f.command_power_on, 8) << "  +0x98 " << Field(f.reg98, f.reg98_power_on, 8) << "  window "
          << Hex(f.bar, 8);
      // Without a described window there is neither a decode state nor a register list, so the
      // line ends here.
      if (!f.modelled) {
        out << " (not described by the board)\n";
        continue;
      }
      out << (f.window_base ? " decoding" : " not decoding") << "\n";
      // The register row appears only if at least one value differs from power-on. It then lists
      // the full set, with the old value in brackets after those that changed.
      bool changed = false;
      for (const Device4WindowRegister& w : f.window) changed = changed || w.value != w.power_on;
      if (!changed) continue;
      out << "   ";
      for (const Device4WindowRegister& w : f.window) {
        // Four bits per hex digit: a 16-bit register is padded to 4 digits, a 32-bit one to 8.
        out << " +" << Hex(w.offset, 3) << " " << Hex(w.value, static_cast<int>(w.width / 4));
        if (w.value != w.power_on) out << " [" << Hex(w.power_on, static_cast<int>(w.width / 4)) << "]";
      }
      out << "\n";
    }
  }
}

// Adds the same data under "ioapics" and "device4". Both arrays are written even when empty, and
// unlike the text form, the window registers are listed whether or not they changed.
void AddIoApicDevice4Json(ojson& doc, const IoApicDevice4Report& report) {
  ojson apics = ojson::array();
  for (const IoApicReport& a : report.ioapics) {
    ojson j;
    // A null bus marks a fixed I/O APIC; the four D5:F4 members are then missing, not null.
    j["iio_bus"] = a.iio_bus ? ojson(Hex(*a.iio_bus)) : ojson(nullptr);
    if (a.iio_bus) {
      j["command"] = Hex(a.command);
      j["command_power_on"] = Hex(a.command_power_on);
      j["base_register"] = Hex(a.base_register);
      j["base_register_power_on"] = Hex(a.base_register_power_on);
    }
    j["window_base"] = Hex(a.window_base);
    j["id_register"] = Hex(a.id_register);
    j["id_register_power_on"] = Hex(a.id_register_power_on);
    j["pci_io_attributes"] = a.pci_io_attributes ? ojson(Hex(*a.pci_io_attributes)) : ojson(nullptr);
    apics.push_back(j);
  }
  doc["ioapics"] = std::move(apics);
  ojson functions = ojson::array();
  for (const Device4FunctionReport& f : report.device4) {
    ojson j = {{"bus", Hex(f.bus)},
               {"function", f.function},
               {"hidden", f.hidden},
               {"command", Hex(f.command)},
               {"command_power_on", Hex(f.command_power_on)},
               {"reg98", Hex(f.reg98)},
               {"reg98_power_on", Hex(f.reg98_power_on)},
               {"window", Hex(f.bar)},
               {"window_decoding", f.window_base != 0}};
    if (f.modelled) {
      ojson regs = ojson::object();
      for (const Device4WindowRegister& w : f.window) {
        // The offset in hex is the key, for example "0x10C", so two table entries with the same
        // offset would overwrite each other.
        regs[Hex(w.offset)] = {{"width", w.width}, {"value", Hex(w.value)}, {"power_on", Hex(w.power_on)}};
      }
      j["window_registers"] = regs;
    } else {
      // Null means the board does not describe the window, as opposed to an object with register
      // values.
      j["window_registers"] = nullptr;
    }
    functions.push_back(j);
  }
  doc["device4"] = std::move(functions);
}

}  // namespace harness
