// The physical address space of the simulated platform behind the MMIO primitives of
// platform/hardware.h.
//
// 0xE0000000..0xEFFFFFFF is the PCIe enhanced configuration window (bus = address bits 27:20,
// device 19:15, function 14:12, register 11:0) onto the store of sim/pci_config.h. Device models
// claim windows of their own: the I/O APICs (index register at base + 0x00, data register at
// base + 0x10) and the VT-d remapping units, whose 8 KB window sits where bits 31:13 of the
// unit's IIO register D5:F0 offset 0x180 point while its bit 0 is set. Every other address is
// plain memory, 0 until written or set by the board.
//
// Read()/Write() are the processor's accesses and are traced; Peek()/Poke() are the same paths
// without a trace, for boot-script replay and inspection. Both are configuration cycles, so a
// function the IIO hides (sim/pci_config.h) reads all ones here; PciConfig::Read() shows what it
// holds.
#ifndef SIM_MMIO_H_
#define SIM_MMIO_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/pci_config.h"
#include "sim/register_file.h"

namespace sim {

class Machine;

// An I/O APIC's registers by index. There are a few dozen, fixed once the version register is
// set, and every snapshot copies them: one sorted array rather than a tree of nodes. Reads like the
// map it stands in for (find, end, ordered iteration over (index, value) pairs).
class IoApicRegisterMap {
 public:
  using value_type = std::pair<uint32_t, uint32_t>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  iterator find(uint32_t index);
  const_iterator find(uint32_t index) const;
  // The register's value, made 0 when it is not there yet.
  uint32_t& operator[](uint32_t index);
  bool operator==(const IoApicRegisterMap&) const = default;

 private:
  std::vector<value_type> entries_;  // ascending index
};

class Mmio {
 public:
  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint64_t kEcamSize = 0x10000000;  // 256 buses x 1 MB
  static constexpr uint64_t kIoApicDefaultBase = 0xFEC01000;
  static constexpr uint64_t kVtdWindowSize = 0x2000;

  // A device model's window. Offsets are relative to the window base; width in bits.
  struct Window {
    std::string name;
    uint64_t base = 0;
    uint64_t size = 0;
    std::function<uint64_t(uint64_t offset, unsigned width)> read;
    std::function<void(uint64_t offset, unsigned width, uint64_t value)> write;
    std::function<void()> reset;  // back to power-on values; optional
  };

  // An I/O APIC: indirect 32-bit registers selected by the index register (base + 0x00) and
  // reached through the data register (base + 0x10). Register 0 is the ID (bits 27:24 writable),
  // 1 the version (read-only), 2 the arbitration ID (read-only), 0x10.. the redirection table
  // (two registers per entry; the entry count comes from version bits 23:16).
  //
  // The I/O APIC of an IIO (`iio_bus` set) has its window where that bus's D5:F4 offset 0x40
  // places it: 0xFEC00000 + (bits 11:0 << 8), address bits 19:8, while bit 15 is set; with the bit
  // clear, or D5:F4 absent, it has no window. Any other I/O APIC sits at a fixed `base`.
  struct IoApic {
    static constexpr uint64_t kWindowSize = 0x100;  // the IIO places it at 256-byte granularity
    uint64_t base = kIoApicDefaultBase;  // fixed base; in a snapshot, where the window is (0: none)
    std::optional<uint8_t> iio_bus;
    uint32_t index = 0;
    IoApicRegisterMap registers;
    IoApicRegisterMap power_on;
    uint32_t Register(uint32_t index) const;
  };

  // A VT-d remapping unit of the IIO on `bus`: its 8 KB register window appears where bits 31:13
  // of D5:F0 offset 0x180 point while bit 0 of that register is set (bits 12:1 do not move it).
  // The window is a plain register file; the capability (0x08) and extended capability (0x10)
  // registers start with the board's values.
  struct VtdUnit {
    uint8_t bus = 0;
    RegisterFile registers{kVtdWindowSize};
    RegisterFile power_on{kVtdWindowSize};
    uint64_t Register64(uint64_t offset) const;
    uint64_t capability() const { return Register64(0x08); }
    uint64_t extended_capability() const { return Register64(0x10); }
  };

  // The memory window of a PCI function (the IIO's device 4 functions, for one): a register file
  // of `size` bytes (a power of two) that decodes at the function's 64-bit BAR, offsets 0x10 (low)
  // and 0x14 (high), AND NOT (size - 1), while memory space (command bit 1) is enabled and the BAR
  // is not 0. The BAR and command register are read behind the decode, so a hidden function keeps
  // decoding; an absent one does not.
  struct FunctionWindow {
    PciFunction function;
    uint64_t size = 0;
    RegisterFile registers;  // `size` bytes
    RegisterFile power_on;
    uint64_t Register(uint64_t offset, unsigned width) const;
  };

  // Plain memory and every model's registers at one moment.
  struct Snapshot {
    std::map<uint64_t, uint8_t> memory;  // bytes that are not 0
    PciConfig::Snapshot pci;
    std::vector<IoApic> io_apics;
    std::vector<VtdUnit> vtd_units;
    std::vector<FunctionWindow> function_windows;
  };

  explicit Mmio(Machine& machine);
  ~Mmio();

  // Traced accesses (width 8, 16, 32, 64; little-endian).
  uint64_t Read(uint64_t address, unsigned width);
  void Write(uint64_t address, unsigned width, uint64_t value);
  // The same paths without a trace.
  uint64_t Peek(uint64_t address, unsigned width);
  void Poke(uint64_t address, unsigned width, uint64_t value);

  // Board set-up. Plain memory set here is part of the power-on state.
  void SetMemory(uint64_t address, unsigned width, uint64_t value);
  // Adds a model window; windows must not overlap each other or the configuration window.
  void AddWindow(Window window);
  // The machine's first I/O APIC is the IIO's on bus 0, with ID 0 and version 0x00170020
  // (24 entries, version 0x20); a board gives it a fixed base or another IIO, or adds more
  // (returns the index).
  static constexpr uint8_t kIoApicDevice = 5;
  static constexpr uint8_t kIoApicFunction = 4;
  static constexpr uint16_t kIoApicBaseOffset = 0x40;  // 16-bit
  static constexpr uint64_t kIoApicRangeBase = 0xFEC00000;
  size_t AddIoApic(uint64_t base, uint32_t id_register = 0, uint32_t version_register = 0x00170020);
  size_t AddIioIoApic(uint8_t bus, uint32_t id_register = 0, uint32_t version_register = 0x00170020);
  // A fixed base (the I/O APIC no longer follows an IIO), or the IIO on `bus`.
  void SetIoApicBase(size_t index, uint64_t base);
  void SetIoApicBus(size_t index, uint8_t bus);
  // Where I/O APIC `index` decodes now; 0 when an IIO's I/O APIC has no window.
  uint64_t IoApicWindowBase(size_t index) const;
  // Gives an I/O APIC new power-on ID and version registers (its redirection table follows the
  // entry count of the version register, all entries masked).
  void SetIoApicRegisters(size_t index, uint32_t id_register, uint32_t version_register);
  const IoApic& io_apic(size_t index) const { return io_apics_.at(index); }
  size_t io_apic_count() const { return io_apics_.size(); }
  // Adds the VT-d unit of the IIO on `bus` (and makes that bus's D5:F0 present); returns its index.
  size_t AddVtdUnit(uint8_t bus, uint64_t capability, uint64_t extended_capability);
  const VtdUnit& vtd_unit(size_t index) const { return vtd_units_.at(index); }
  size_t vtd_unit_count() const { return vtd_units_.size(); }
  // Base of unit `index`'s window, or 0 when D5:F0 0x180 does not enable it.
  uint64_t VtdWindowBase(size_t index) const;

  // Adds the memory window of `fn` (size a power of two, at least 16 bytes); returns its index.
  size_t AddFunctionWindow(PciFunction fn, uint64_t size);
  // A power-on register value inside window `index` (width 8, 16, 32 or 64; little-endian).
  void SetFunctionWindowValue(size_t index, uint64_t offset, unsigned width, uint64_t value);
  const FunctionWindow& function_window(size_t index) const { return function_windows_.at(index); }
  size_t function_window_count() const { return function_windows_.size(); }
  // Where window `index` decodes now, 0 when it does not.
  uint64_t FunctionWindowBase(size_t index) const;

  // Leaves the enhanced configuration window undecoded, as on a platform whose window lies
  // elsewhere: loads in it read Fill (at their width) and stores are dropped. The functions stay
  // reachable through root-bridge configuration cycles (sim/pci_root_bridge.h).
  void SetEcamUndecoded(uint64_t fill);
  bool ecam_decoded() const { return !ecam_fill_; }

  // Restores plain memory, the configuration space and every model to power-on values.
  void Reset();
  Snapshot snapshot() const;
  // As snapshot(), but with `pci` left empty.
  Snapshot ModelSnapshot() const;
  // Plain memory as it stands: the bytes written or set, by address.
  const std::map<uint64_t, uint8_t>& memory() const { return memory_; }

 private:
  uint64_t Access(uint64_t address, unsigned width, bool write, uint64_t value);
  uint64_t ReadMemory(uint64_t address, unsigned width) const;
  void WriteMemory(uint64_t address, unsigned width, uint64_t value);
  uint64_t EcamAccess(uint64_t address, unsigned width, bool write, uint64_t value);
  static uint64_t IoApicAccess(IoApic& apic, uint64_t offset, unsigned width, bool write, uint64_t value);
  static uint64_t VtdAccess(VtdUnit& unit, uint64_t offset, unsigned width, bool write, uint64_t value);
  void CheckFree(uint64_t base, uint64_t size, const std::string& name, const IoApic* moving = nullptr) const;

  // Where every model window decodes, kept until the models change or the function a window is
  // decoded from does (Mmio watches those functions in PciConfig), and then decoded again for
  // those windows only: the decode of an access would otherwise read several registers of each
  // of a board's dozen or so windows.
  struct Decode {
    uint64_t watched_generation = ~uint64_t{0};
    uint64_t models_generation = ~uint64_t{0};
    struct Entry {
      uint64_t base = 0;  // 0: no window
      size_t watch = PciConfig::kNotWatched;  // the function it is decoded from
      uint64_t version = 0;                   // that function's watch version at the decode
      bool decoded = false;
    };
    std::vector<Entry> vtd_units, function_windows, io_apics;
  };
  const Decode& CurrentDecode() const;
  // Where each window decodes, read from the registers.
  uint64_t DecodeIoApicWindow(size_t index) const;
  uint64_t DecodeVtdWindow(size_t index) const;
  uint64_t DecodeFunctionWindow(size_t index) const;

  Machine& machine_;
  mutable Decode decode_;
  uint64_t models_generation_ = 0;  // moves on when a window is added or an I/O APIC moves
  std::map<uint64_t, uint8_t> memory_;
  std::map<uint64_t, uint8_t> memory_power_on_;
  std::vector<Window> windows_;
  std::vector<IoApic> io_apics_;
  std::vector<VtdUnit> vtd_units_;
  std::vector<FunctionWindow> function_windows_;
  std::optional<uint64_t> ecam_fill_;  // set: the window is not decoded, loads read this
};

}  // namespace sim

#endif  // SIM_MMIO_H_
