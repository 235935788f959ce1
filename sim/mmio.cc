// The simulated physical address space: see mmio.h.
#include "sim/mmio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/machine.h"

namespace sim {
namespace {

// Converts an access width in bits to bytes and doubles as the width check: 32 gives 4, while 24
// aborts the simulator. Access() calls it for the check alone, which lets the handlers below it
// divide by 8 directly.
unsigned BytesOf(unsigned width) {
  if (width != 8 && width != 16 && width != 32 && width != 64) {
    std::fprintf(stderr, "sim: MMIO access of %u bits\n", width);
    std::abort();
  }
  return width / 8;
}

// 64 is a case of its own because shifting a 64-bit value by 64 is undefined in C++. A width of 16
// gives 0xFFFF.
uint64_t WidthMask(unsigned width) { return width == 64 ? ~0ULL : (1ULL << width) - 1; }

// The function an offset into the enhanced configuration window addresses.
PciFunction EcamFunction(uint64_t offset_in_window) {
  // Offset 0x28180 gives bus 0, device 5, function 0; its low 12 bits, 0x180, are the register and
  // are left to the caller.
  return {static_cast<uint8_t>(offset_in_window >> 20), static_cast<uint8_t>((offset_in_window >> 15) & 0x1F),
          static_cast<uint8_t>((offset_in_window >> 12) & 0x7)};
}

// I/O APIC register indexes (standard I/O APIC programming model).
constexpr uint32_t kIoApicId = 0x00;
constexpr uint32_t kIoApicVersion = 0x01;
constexpr uint32_t kIoApicArbitration = 0x02;
// Entry i takes two indexes from here: 0x10 + 2 * i for its low dword and the next one for its
// high dword.
constexpr uint32_t kIoApicRedirectionTable = 0x10;
constexpr uint32_t kIoApicIdMask = 0x0F000000;  // bits 27:24
constexpr uint64_t kIoApicIndexOffset = 0x00;
constexpr uint64_t kIoApicDataOffset = 0x10;
constexpr uint32_t kRedirectionMasked = 0x00010000;  // bit 16 of an entry's low dword

// VT-d base register of the IIO: D5:F0 offset 0x180, bit 0 enables the window.
constexpr uint8_t kVtdDevice = 5;
constexpr uint8_t kVtdFunction = 0;
constexpr uint16_t kVtdBaseOffset = 0x180;
constexpr uint64_t kVtdBaseMask = 0xFFFFE000;  // bits 31:13: the window is 8 KB aligned
constexpr uint64_t kVtdCapabilityOffset = 0x08;
constexpr uint64_t kVtdExtendedCapabilityOffset = 0x10;

// The ranges are half open, so a window that starts exactly where another ends does not overlap
// it.
bool Overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

// Builds the whole register set from the two values. Version 0x00170020 has 0x17 in bits 23:16, so
// 24 entries are made, at indexes 0x10 to 0x3F. The arbitration register takes the ID here only;
// later guest writes to the ID do not carry over to it.
void InitIoApic(Mmio::IoApic& apic, uint32_t id_register, uint32_t version_register) {
  apic.registers.clear();
  apic.registers[kIoApicId] = id_register & kIoApicIdMask;
  apic.registers[kIoApicVersion] = version_register;
  apic.registers[kIoApicArbitration] = id_register & kIoApicIdMask;
  const uint32_t entries = ((version_register >> 16) & 0xFF) + 1;
  // In ascending index order, so that each register goes at the end.
  for (uint32_t i = 0; i < entries; ++i) {
    apic.registers[kIoApicRedirectionTable + 2 * i] = kRedirectionMasked;
    apic.registers[kIoApicRedirectionTable + 2 * i + 1] = 0;
  }
  // Copied once the table is complete, because Reset() restores the registers from this copy
  // alone.
  apic.power_on = apic.registers;
  apic.index = 0;
}

}  // namespace

// A binary search, which relies on entries_ staying in ascending index order. lower_bound yields
// the first entry not below the index, so the match still has to be checked: a search for 0x05 in
// a map holding 0x02 and 0x10 lands on 0x10 and must return end().
IoApicRegisterMap::iterator IoApicRegisterMap::find(uint32_t index) {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                   [](const value_type& entry, uint32_t i) { return entry.first < i; });
  return it != entries_.end() && it->first == index ? it : entries_.end();
}

IoApicRegisterMap::const_iterator IoApicRegisterMap::find(uint32_t index) const {
  // Shares the search above. The cast is sound because the non-const find() changes nothing.
  return const_cast<IoApicRegisterMap*>(this)->find(index);
}

uint32_t& IoApicRegisterMap::operator[](uint32_t index) {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                   [](const value_type& entry, uint32_t i) { return entry.first < i; });
  if (it != entries_.end() && it->first == index) return it->second;
  // Inserting at the lower_bound position keeps the array sorted. It may move the other entries,
  // so references and iterators obtained earlier do not survive adding a register.
  return entries_.insert(it, {index, 0})->second;
}

// An index without a register reads 0, and looking it up does not create it, unlike operator[].
uint32_t Mmio::IoApic::Register(uint32_t register_index) const {
  const auto it = registers.find(register_index);
  return it == registers.end() ? 0 : it->second;
}

uint64_t Mmio::VtdUnit::Register64(uint64_t offset) const { return registers.Load(offset, 8); }

uint64_t Mmio::FunctionWindow::Register(uint64_t offset, unsigned width) const {
  return registers.Load(offset, width / 8);
}

// Adding the I/O APIC registers a watch through machine_.pci(), so the machine's configuration
// store must be usable before this object is constructed.
Mmio::Mmio(Machine& machine) : machine_(machine) { (void)AddIioIoApic(0); }

Mmio::~Mmio() = default;

uint64_t Mmio::Read(uint64_t address, unsigned width) {
  const uint64_t value = Peek(address, width);
  machine_.trace().Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, width, address, value);
  return value;
}

void Mmio::Write(uint64_t address, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  // Outside the configuration window the old value is fetched through Access(), not Read(), so
  // that the trace shows one write and no extra read. For a callback window this means its read
  // callback runs before its write callback on each traced write.
  if (address < kEcamBase || address >= kEcamBase + kEcamSize) {
    const uint64_t old_value = Access(address, width, false, 0);
    (void)Access(address, width, true, value);
    machine_.trace().Access(TraceEvent::Kind::kWrite, AccessSpace::kMmio, width, address, value, old_value);
    return;
  }
  const unsigned bytes = BytesOf(width);
  const uint64_t rel = address - kEcamBase;
  const uint16_t reg = static_cast<uint16_t>(rel & 0xFFF);
  PciConfig& pci = machine_.pci();
  PciConfig::Exchange exchange;
  // The function is made at each call rather than kept in a local, which the compiler would store
  // byte by byte and reload whole for the call (a store-forwarding stall on every write).
  if (!ecam_fill_ && reg + bytes <= PciConfig::kFunctionSize) {
    // One decode of the function for the old value, the write and whether it was taken.
    exchange = pci.CycleExchange(EcamFunction(rel), reg, width, value);
  } else {
    // Taken when the window is undecoded or the access runs past the function's end: 4 bytes at
    // register 0xFFE would end at 0x1002. CycleExchange handles one function only, so the old
    // value and the write each go through the general path.
    exchange.old_value = Access(address, width, false, 0);
    (void)Access(address, width, true, value);
    // A configuration write that no function takes (absent, hidden, or past its 4 KB) is dropped.
    exchange.dropped = !pci.Claims(EcamFunction(rel)) || reg + bytes > PciConfig::kFunctionSize;
  }
  machine_.trace().Access(TraceEvent::Kind::kWrite, AccessSpace::kMmio, width, address, value, exchange.old_value,
                          exchange.dropped);
}

uint64_t Mmio::Peek(uint64_t address, unsigned width) {
  const uint64_t rel = address - kEcamBase;  // wraps past kEcamSize below the window
  // One unsigned comparison covers both bounds, since an address below the window wraps to a huge
  // offset. Accesses that fail any of these conditions get their width checked in Access()
  // instead.
  if (rel < kEcamSize && !ecam_fill_ && (rel & 0xFFF) + BytesOf(width) <= PciConfig::kFunctionSize) {
    // Within one function of the configuration window, the usual access: straight to the cycle.
    return machine_.pci().CycleRead(EcamFunction(rel), static_cast<uint16_t>(rel & 0xFFF), width);
  }
  return Access(address, width, false, 0);
}

void Mmio::Poke(uint64_t address, unsigned width, uint64_t value) {
  // Bits above the width are cleared once here, so neither the configuration store nor a window's
  // write callback sees them.
  value &= WidthMask(width);
  const uint64_t rel = address - kEcamBase;
  if (rel < kEcamSize && !ecam_fill_ && (rel & 0xFFF) + BytesOf(width) <= PciConfig::kFunctionSize) {
    machine_.pci().CycleWrite(EcamFunction(rel), static_cast<uint16_t>(rel & 0xFFF), width, value);
    return;
  }
  (void)Access(address, width, true, value);
}

uint64_t Mmio::Access(uint64_t address, unsigned width, bool write, uint64_t value) {
  (void)BytesOf(width);  // validates the width
  // The order of the tests is the priority when windows coincide: configuration space, VT-d units,
  // function windows, I/O APICs, callback windows, then memory. Windows placed by guest-programmed
  // registers can land on top of others, and the first match takes the access. Only the first
  // byte's address is tested, so an access that starts in a model's window goes to that model
  // whole.
  if (address >= kEcamBase && address < kEcamBase + kEcamSize) return EcamAccess(address, width, write, value);
  const Decode& decode = CurrentDecode();
  for (size_t i = 0; i < vtd_units_.size(); ++i) {
    const uint64_t base = decode.vtd_units[i].base;
    // Base 0 stands for "no window", so without this test a disabled unit would claim the lowest 8
    // KB of memory.
    if (base != 0 && address >= base && address < base + kVtdWindowSize) {
      return VtdAccess(vtd_units_[i], address - base, width, write, value);
    }
  }
  for (size_t i = 0; i < function_windows_.size(); ++i) {
    const uint64_t base = decode.function_windows[i].base;
    FunctionWindow& window = function_windows_[i];
    // The distance is compared rather than base + size because a 64-bit BAR can put a window at
    // the very top of the address space, where that sum would wrap to 0.
    if (base != 0 && address >= base && address - base < window.size) {
      const uint64_t offset = address - base;
      const unsigned bytes = width / 8;
      if (write) {
        window.registers.Store(offset, bytes, value);
        return 0;
      }
      return window.registers.Load(offset, bytes);
    }
  }
  for (size_t i = 0; i < io_apics_.size(); ++i) {
    const uint64_t base = decode.io_apics[i].base;
    if (base != 0 && address >= base && address < base + IoApic::kWindowSize) {
      return IoApicAccess(io_apics_[i], address - base, width, write, value);
    }
  }
  for (Window& window : windows_) {
    if (address >= window.base && address < window.base + window.size) {
      if (write) {
        // A window without a callback still claims its addresses: writes to it vanish and reads
        // give 0, and neither reaches the memory underneath.
        if (window.write) window.write(address - window.base, width, value);
        return 0;
      }
      return window.read ? window.read(address - window.base, width) & WidthMask(width) : 0;
    }
  }
  if (write) {
    WriteMemory(address, width, value);
    return 0;
  }
  return ReadMemory(address, width);
}

// The fill is kept at full width and narrowed at each load. Reset() leaves this setting in place.
void Mmio::SetEcamUndecoded(uint64_t fill) { ecam_fill_ = fill; }

const Mmio::Decode& Mmio::CurrentDecode() const {
  const PciConfig& pci = machine_.pci();
  const uint64_t watched_generation = pci.watched_generation();
  // Two counters decide whether the cached bases still hold: one for the watched PCI functions,
  // one for the set of models. Both start as all ones in decode_, which makes the first call
  // decode everything. The cache is mutable so that const queries such as VtdWindowBase() can
  // refresh it.
  if (decode_.watched_generation == watched_generation && decode_.models_generation == models_generation_) {
    return decode_;
  }
  if (decode_.models_generation != models_generation_) {
    // Windows came or moved: every entry is made anew, with the function it now follows.
    decode_.vtd_units.assign(vtd_units_.size(), {});
    for (size_t i = 0; i < vtd_units_.size(); ++i) {
      // The watch itself is registered when the unit is added; its index is looked up once here so
      // that later refreshes can compare versions without searching for the function.
      decode_.vtd_units[i].watch = pci.WatchIndex({vtd_units_[i].bus, kVtdDevice, kVtdFunction});
    }
    decode_.function_windows.assign(function_windows_.size(), {});
    for (size_t i = 0; i < function_windows_.size(); ++i) {
      decode_.function_windows[i].watch = pci.WatchIndex(function_windows_[i].function);
    }
    decode_.io_apics.assign(io_apics_.size(), {});
    for (size_t i = 0; i < io_apics_.size(); ++i) {
      const IoApic& apic = io_apics_[i];
      // An I/O APIC at a fixed base keeps kNotWatched, so it is decoded once and then stays put
      // until models_generation_ moves.
      if (apic.iio_bus) decode_.io_apics[i].watch = pci.WatchIndex({*apic.iio_bus, kIoApicDevice, kIoApicFunction});
    }
    decode_.models_generation = models_generation_;
  }
  // An entry whose function moved on since its decode is decoded again.
  auto refresh = [&](Decode::Entry& entry, auto decode) {
    const uint64_t version = entry.watch == PciConfig::kNotWatched ? 0 : pci.watch_version(entry.watch);
    // The decoded flag is needed besides the version: a new entry and an unwatched function both
    // have version 0, and without the flag a fixed I/O APIC would keep base 0 and never appear.
    if (entry.decoded && entry.version == version) return;
    entry.base = decode();
    entry.version = version;
    entry.decoded = true;
  };
  for (size_t i = 0; i < decode_.vtd_units.size(); ++i) {
    refresh(decode_.vtd_units[i], [&] { return DecodeVtdWindow(i); });
  }
  for (size_t i = 0; i < decode_.function_windows.size(); ++i) {
    refresh(decode_.function_windows[i], [&] { return DecodeFunctionWindow(i); });
  }
  for (size_t i = 0; i < decode_.io_apics.size(); ++i) {
    refresh(decode_.io_apics[i], [&] { return DecodeIoApicWindow(i); });
  }
  // Recorded only after every entry has been brought up to date, so a match at the top vouches for
  // all of them.
  decode_.watched_generation = watched_generation;
  return decode_;
}

uint64_t Mmio::EcamAccess(uint64_t address, unsigned width, bool write, uint64_t value) {
  // This comes before any function is looked up, so the functions' contents play no part. A fill
  // of all ones reads 0xFFFF at 16 bits.
  if (ecam_fill_) return write ? 0 : *ecam_fill_ & WidthMask(width);
  const uint64_t offset_in_window = address - kEcamBase;
  const PciFunction fn = EcamFunction(offset_in_window);
  const uint16_t reg = static_cast<uint16_t>(offset_in_window & 0xFFF);
  const unsigned bytes = width / 8;
  PciConfig& pci = machine_.pci();
  if (reg + bytes <= PciConfig::kFunctionSize) {
    if (write) {
      pci.CycleWrite(fn, reg, width, value);
      return 0;
    }
    return pci.CycleRead(fn, reg, width);
  }
  // An access that runs past the function's 4 KB continues in the next function's space, byte by
  // byte, as the address decode would route it (and past the window's end into memory).
  uint64_t result = 0;
  // A 32-bit read at 0xE0000FFE takes bytes 0 and 1 from registers 0xFFE and 0xFFF of function 0,
  // and bytes 2 and 3 from registers 0 and 1 of function 1. A single byte always fits in its
  // function, so the recursion through Access() goes one level deep.
  for (unsigned i = 0; i < bytes; ++i) {
    const uint64_t byte = Access(address + i, 8, write, (value >> (8 * i)) & 0xFF);
    result |= byte << (8 * i);
  }
  return write ? 0 : result;
}

uint64_t Mmio::IoApicAccess(IoApic& apic, uint64_t offset, unsigned width, bool write, uint64_t value) {
  // Both registers are 32 bits wide; narrower accesses reach their low bytes, a 64-bit access
  // at one of them reads 0 in its upper half and drops it on writes.
  if (offset == kIoApicIndexOffset) {
    if (write) {
      // Only eight index bits are kept: writing 0x110 selects register 0x10. The selection is not
      // checked here; an index with no register reads 0 and ignores writes at the data register.
      apic.index = static_cast<uint32_t>(value) & 0xFF;
      return 0;
    }
    return apic.index & WidthMask(width);
  }
  if (offset == kIoApicDataOffset) {
    const uint32_t index = apic.index;
    if (write) {
      const auto it = apic.registers.find(index);
      if (it == apic.registers.end()) return 0;  // no such register
      // The width is capped at 32 because the register is that wide, which drops the upper half of
      // a 64-bit write.
      const uint32_t mask = static_cast<uint32_t>(WidthMask(width > 32 ? 32 : width));
      uint32_t writable = 0;
      if (index == kIoApicId) {
        writable = kIoApicIdMask;
      } else if (index >= kIoApicRedirectionTable) {
        writable = 0xFFFFFFFF;
      }  // version and arbitration registers are read-only
      writable &= mask;
      // Bits outside the writable mask keep their value. An 8-bit write of 0x31 to an entry
      // holding 0x00010000 leaves 0x00010031, still masked, and writing all ones to the ID
      // register stores 0x0F000000.
      it->second = (it->second & ~writable) | (static_cast<uint32_t>(value) & writable);
      return 0;
    }
    return apic.Register(index) & WidthMask(width);
  }
  return 0;  // unimplemented offsets of the window read 0 and ignore writes
}

uint64_t Mmio::VtdAccess(VtdUnit& unit, uint64_t offset, unsigned width, bool write, uint64_t value) {
  const unsigned bytes = width / 8;
  if (write) {
    // Every register in the window takes writes, the capability registers included; Reset() brings
    // the board's values back.
    unit.registers.Store(offset, bytes, value);
    return 0;
  }
  return unit.registers.Load(offset, bytes);
}

uint64_t Mmio::ReadMemory(uint64_t address, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    const auto it = memory_.find(address + i);
    // Little-endian assembly, in which a byte missing from the map counts as 0.
    if (it != memory_.end()) value |= static_cast<uint64_t>(it->second) << (8 * i);
  }
  return value;
}

void Mmio::WriteMemory(uint64_t address, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width / 8; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // Zero bytes are erased rather than stored, so memory_ holds only nonzero bytes and equal
    // contents give equal maps. Writing 0x1200 at 16 bits removes the first byte and stores 0x12
    // at the second.
    if (byte == 0) {
      memory_.erase(address + i);
    } else {
      memory_[address + i] = byte;
    }
  }
}

void Mmio::SetMemory(uint64_t address, unsigned width, uint64_t value) {
  (void)BytesOf(width);
  // Goes straight to plain memory without decoding, so a value set at an address that a window
  // covers lies beneath that window.
  WriteMemory(address, width, value);
  for (unsigned i = 0; i < width / 8; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // Erasing matters here too: setting a byte to 0 must remove a nonzero value set earlier, or
    // Reset() would bring that value back.
    if (byte == 0) {
      memory_power_on_.erase(address + i);
    } else {
      memory_power_on_[address + i] = byte;
    }
  }
}

// Aborts if the range is empty or meets the configuration window, a callback window or a fixed I/O
// APIC. VT-d and function windows are not compared, as their place depends on PCI registers that
// can change at run time. `moving` names the I/O APIC being relocated, whose old place must not
// count as a clash.
void Mmio::CheckFree(uint64_t base, uint64_t size, const std::string& name, const IoApic* moving) const {
  bool clash = size == 0 || Overlaps(base, size, kEcamBase, kEcamSize);
  for (const Window& window : windows_) clash = clash || Overlaps(base, size, window.base, window.size);
  // An IIO's I/O APIC moves with its register; only the fixed ones are checked.
  for (const IoApic& apic : io_apics_) {
    if (&apic != moving && !apic.iio_bus) clash = clash || Overlaps(base, size, apic.base, IoApic::kWindowSize);
  }
  if (clash) {
    std::fprintf(stderr, "sim: MMIO window %s at 0x%llX (0x%llX bytes) overlaps another\n", name.c_str(),
                 static_cast<unsigned long long>(base), static_cast<unsigned long long>(size));
    std::abort();
  }
}

void Mmio::AddWindow(Window window) {
  // Has to precede the push_back, since a window already in the list would clash with itself.
  CheckFree(window.base, window.size, window.name);
  windows_.push_back(std::move(window));
}

size_t Mmio::AddIoApic(uint64_t base, uint32_t id_register, uint32_t version_register) {
  ++models_generation_;
  CheckFree(base, IoApic::kWindowSize, "I/O APIC");
  IoApic apic;
  apic.base = base;
  InitIoApic(apic, id_register, version_register);
  io_apics_.push_back(std::move(apic));
  return io_apics_.size() - 1;
}

size_t Mmio::AddIioIoApic(uint8_t bus, uint32_t id_register, uint32_t version_register) {
  ++models_generation_;
  (void)machine_.pci().Watch({bus, kIoApicDevice, kIoApicFunction});
  IoApic apic;
  // Nothing is checked for overlap, because the place is not known yet. While iio_bus is set this
  // base is ignored, and the window comes from the PCI register.
  apic.base = 0;
  apic.iio_bus = bus;
  InitIoApic(apic, id_register, version_register);
  io_apics_.push_back(std::move(apic));
  return io_apics_.size() - 1;
}

void Mmio::SetIoApicBase(size_t index, uint64_t base) {
  ++models_generation_;
  IoApic& apic = io_apics_.at(index);
  CheckFree(base, IoApic::kWindowSize, "I/O APIC", &apic);
  apic.base = base;
  // Clearing the bus is what makes the fixed base count: DecodeIoApicWindow() returns apic.base
  // only when no bus is set. The register contents stay as they were.
  apic.iio_bus.reset();
}

// The reverse of SetIoApicBase(). The new function must be watched, or changes to its base
// register would not trigger a new decode.
void Mmio::SetIoApicBus(size_t index, uint8_t bus) {
  ++models_generation_;
  IoApic& apic = io_apics_.at(index);
  apic.base = 0;
  apic.iio_bus = bus;
  (void)machine_.pci().Watch({bus, kIoApicDevice, kIoApicFunction});
}

uint64_t Mmio::IoApicWindowBase(size_t index) const {
  (void)io_apics_.at(index);  // an index out of range throws, as for the other accessors
  return CurrentDecode().io_apics[index].base;
}

uint64_t Mmio::DecodeIoApicWindow(size_t index) const {
  const IoApic& apic = io_apics_[index];
  if (!apic.iio_bus) return apic.base;
  // Behind the decode: a hidden D5:F4 keeps decoding its window.
  const uint64_t value = machine_.pci().Read({*apic.iio_bus, kIoApicDevice, kIoApicFunction}, kIoApicBaseOffset, 16);
  constexpr uint64_t kEnable = 0x8000, kAddressBits = 0x0FFF;
  // The all-ones value needs its own test because it has the enable bit set and would otherwise
  // pass as an enabled window.
  if ((value & kEnable) == 0 || value == 0xFFFF) return 0;  // disabled, or the function is absent
  // A register value of 0x8010 gives 0xFEC00000 + (0x010 << 8) = 0xFEC01000. Bits 14:12 have no
  // effect.
  return kIoApicRangeBase + ((value & kAddressBits) << 8);
}

void Mmio::SetIoApicRegisters(size_t index, uint32_t id_register, uint32_t version_register) {
  // Also sets the index register to 0 and replaces the power-on copy. The window does not move, so
  // models_generation_ stays as it is.
  InitIoApic(io_apics_.at(index), id_register, version_register);
}

size_t Mmio::AddVtdUnit(uint8_t bus, uint64_t capability, uint64_t extended_capability) {
  ++models_generation_;
  VtdUnit unit;
  unit.bus = bus;
  unit.registers.Store(kVtdCapabilityOffset, 8, capability);
  unit.registers.Store(kVtdExtendedCapabilityOffset, 8, extended_capability);
  // Copied after both capability registers are stored, so that they survive Reset().
  unit.power_on = unit.registers;
  machine_.pci().SetPresent({bus, kVtdDevice, kVtdFunction});
  (void)machine_.pci().Watch({bus, kVtdDevice, kVtdFunction});
  vtd_units_.push_back(std::move(unit));
  return vtd_units_.size() - 1;
}

uint64_t Mmio::VtdWindowBase(size_t index) const {
  (void)vtd_units_.at(index);
  return CurrentDecode().vtd_units[index].base;
}

uint64_t Mmio::DecodeVtdWindow(size_t index) const {
  const VtdUnit& unit = vtd_units_[index];
  const uint64_t value = machine_.pci().Read({unit.bus, kVtdDevice, kVtdFunction}, kVtdBaseOffset, 32);
  // All ones has bit 0 set, hence the second test. A value of 0xFBFFE001 passes both and gives the
  // base 0xFBFFE000.
  if ((value & 1) == 0 || value == 0xFFFFFFFF) return 0;  // disabled, or the function is absent
  return value & kVtdBaseMask;
}

size_t Mmio::AddFunctionWindow(PciFunction fn, uint64_t size) {
  ++models_generation_;
  // A power of two shares no bits with itself minus one. DecodeFunctionWindow() depends on this to
  // turn the size into an alignment mask, and the minimum of 16 makes that mask clear the BAR's
  // four low flag bits.
  if (size < 16 || (size & (size - 1)) != 0) {
    std::fprintf(stderr, "sim: function window of 0x%llX bytes is not a power of two of at least 16\n",
                 static_cast<unsigned long long>(size));
    std::abort();
  }
  (void)machine_.pci().Watch(fn);
  FunctionWindow window;
  window.function = fn;
  window.size = size;
  window.registers = RegisterFile(size);
  window.power_on = window.registers;
  function_windows_.push_back(std::move(window));
  return function_windows_.size() - 1;
}

void Mmio::SetFunctionWindowValue(size_t index, uint64_t offset, unsigned width, uint64_t value) {
  FunctionWindow& window = function_windows_.at(index);
  // Stored in both register files, so the value is visible at once and also returns after Reset().
  // A Poke() into the window would change only the live registers.
  window.registers.Store(offset, BytesOf(width), value);
  window.power_on.Store(offset, BytesOf(width), value);
}

uint64_t Mmio::FunctionWindowBase(size_t index) const {
  (void)function_windows_.at(index);
  return CurrentDecode().function_windows[index].base;
}

uint64_t Mmio::DecodeFunctionWindow(size_t index) const {
  const FunctionWindow& window = function_windows_[index];
  // Behind the decode, as the other windows: the function's registers, hidden or not.
  const RegisterFile* registers = machine_.pci().current_registers(window.function.key());
  if (registers == nullptr) return 0;  // absent
  constexpr uint16_t kCommand = 0x04, kBarLow = 0x10, kBarHigh = 0x14;
  constexpr uint64_t kMemorySpace = 0x2;
  // With memory space disabled the window vanishes whatever the BAR holds, and its addresses fall
  // through to the later windows or to memory.
  if ((registers->Load(kCommand, 2) & kMemorySpace) == 0) return 0;
  const uint64_t bar = registers->Load(kBarHigh, 4) << 32 | registers->Load(kBarLow, 4);
  // For a 0x4000-byte window, a high dword of 0x1 and a low dword of 0xF0004004 give 0x1F0004000.
  // An address part of 0 gives base 0, which means no window.
  return bar & ~(window.size - 1);
}

// Restores contents, not configuration: added models, fixed I/O APIC bases and the undecoded
// setting all stay. The callbacks run last, when memory, configuration space and the other models
// already hold their power-on values.
void Mmio::Reset() {
  memory_ = memory_power_on_;
  machine_.pci().Reset();
  for (IoApic& apic : io_apics_) {
    apic.registers = apic.power_on;
    apic.index = 0;
  }
  for (VtdUnit& unit : vtd_units_) unit.registers = unit.power_on;
  for (FunctionWindow& window : function_windows_) window.registers = window.power_on;
  for (Window& window : windows_) {
    if (window.reset) window.reset();
  }
}

Mmio::Snapshot Mmio::snapshot() const {
  Snapshot out = ModelSnapshot();
  out.pci = machine_.pci().snapshot();
  return out;
}

Mmio::Snapshot Mmio::ModelSnapshot() const {
  Snapshot out;
  out.memory = memory_;
  out.io_apics = io_apics_;
  // The copied base of an IIO's I/O APIC is only a placeholder, so each copy gets the address
  // where the window decodes at this moment, or 0 for none. The live objects are untouched. State
  // kept behind the callbacks of windows_ is not part of a snapshot.
  for (size_t i = 0; i < out.io_apics.size(); ++i) out.io_apics[i].base = IoApicWindowBase(i);
  out.vtd_units = vtd_units_;
  out.function_windows = function_windows_;
  return out;
}

}  // namespace sim
