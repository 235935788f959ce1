// PCI configuration space of the simulated platform: one 4 KB store per (bus, device, function).
//
// A function is present or absent. An absent function reads all ones at every width and drops
// writes, as a configuration read that nobody claims completes with all ones on PCI. A present
// function holds 4 KB of registers; a board can give a register read-only bits (a write mask) and
// write-one-to-clear bits (PCIe status registers). The values a board sets before boot form the
// power-on image that Reset() restores, which is what an S3 resume starts from.
//
// This store does not trace: the paths that reach it (the enhanced configuration window in
// sim/mmio.h, the root-bridge protocol in sim/pci_root_bridge.h) trace in their own address form.
//
// Function hiding: each socket's uncore holds eight FunctionHide registers (uncore bus U, D11:F3,
// offset 0xB0 + 4*F for function number F); bit d of register F takes function F of device d off
// the same socket's IIO bus. A hidden function answers configuration cycles as an absent one does
// (all ones, writes dropped) for as long as the bit is set; its registers are kept, and it answers
// again with them when the bit is cleared. Cycles arrive through CycleRead()/CycleWrite(), which
// both access paths use; Read()/Write() reach the store behind the decode, for the board's set-up
// and for inspection, so hiding never costs a register value the S3 comparison looks at.
#ifndef SIM_PCI_CONFIG_H_
#define SIM_PCI_CONFIG_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/register_file.h"

namespace sim {

class Machine;

// (bus, device, function) packed as bus << 8 | device << 3 | function, the usual BDF order.
struct PciFunction {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0..31
  uint8_t function = 0;  // 0..7
  uint16_t key() const { return static_cast<uint16_t>(bus << 8 | (device & 0x1F) << 3 | (function & 0x7)); }
  static PciFunction FromKey(uint16_t key) {
    return {static_cast<uint8_t>(key >> 8), static_cast<uint8_t>((key >> 3) & 0x1F), static_cast<uint8_t>(key & 0x7)};
  }
  bool operator==(const PciFunction&) const = default;
};

class PciConfig {
 public:
  static constexpr size_t kFunctionSize = 4096;
  using Registers = std::array<uint8_t, kFunctionSize>;
  // Current registers of every present function, by PciFunction::key().
  using Snapshot = std::map<uint16_t, Registers>;

  explicit PciConfig(Machine& machine);

  // Board set-up. A newly present function reads 0 everywhere until values are set. Presence is
  // part of the power-on state; making a function absent discards its registers.
  void SetPresent(PciFunction fn, bool present = true);
  bool IsPresent(PciFunction fn) const;

  // Sets a register (width 8, 16, 32 or 64 bits, little-endian) in both the current state and the
  // power-on image, bypassing write masks. Makes the function present.
  void SetPowerOnValue(PciFunction fn, uint16_t offset, unsigned width, uint64_t value);
  // Bits set in `read_only` keep their value on writes; bits set in `write_one_to_clear` are
  // cleared by writing 1 and unchanged by writing 0. Both apply to Write() only.
  void SetReadOnlyBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t read_only);
  void SetWriteOneToClearBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t write_one_to_clear);
  // A lock: once `lock_bit` of the register reads set, writes cannot change the bits of `holds` (give
  // the lock bit itself among them) until Reset() brings back the power-on image. This is how the
  // SMRAM control register's lock keeps its lock and open bits. Applies to Write() only.
  void SetLockBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t lock_bit, uint64_t holds);

  // A configuration access as the hardware sees it (masks and RW1C apply; absent: all ones, dropped).
  // Width 8, 16, 32 or 64 at any offset; bytes past the end of the 4 KB read as ones and are dropped.
  // No trace.
  inline uint64_t Read(PciFunction fn, uint16_t offset, unsigned width) const;
  inline void Write(PciFunction fn, uint16_t offset, unsigned width, uint64_t value);

  // A configuration cycle from the fabric: as Read()/Write(), except that a function hidden by a
  // FunctionHide unit reads all ones at every width and drops writes.
  inline uint64_t CycleRead(PciFunction fn, uint16_t offset, unsigned width) const;
  inline void CycleWrite(PciFunction fn, uint16_t offset, unsigned width, uint64_t value);
  // A write cycle as a traced access path sees it: what CycleRead() gave before the write, and
  // whether no function took it (absent, hidden, or past the 4 KB), then CycleWrite().
  struct Exchange {
    uint64_t old_value = 0;
    bool dropped = false;
  };
  inline Exchange CycleExchange(PciFunction fn, uint16_t offset, unsigned width, uint64_t value);

  // FunctionHide registers of one socket: the unit on `uncore_bus` D11:F3 hides functions of
  // `iio_bus`. Makes D11:F3 present (its registers keep any values already set; a fresh one starts
  // with every function visible). A board that later makes D11:F3 absent has no hide registers and
  // so hides nothing. The unit's own register function is never hidden, by it or by another unit.
  static constexpr uint8_t kFunctionHideDevice = 11;
  static constexpr uint8_t kFunctionHideFunction = 3;
  static constexpr uint16_t kFunctionHideOffset = 0xB0;  // register of function F at 0xB0 + 4*F
  void AddFunctionHideUnit(uint8_t iio_bus, uint8_t uncore_bus);
  bool IsHidden(PciFunction fn) const {
    const uint8_t slot = hidden_slot_[fn.bus];
    if (slot == 0) return false;  // no unit hides anything on this bus
    if (hidden_stale_) RefreshHidden();
    if (((hidden_[slot - 1][fn.function & 0x7] >> (fn.device & 0x1F)) & 1) == 0) return false;
    // A unit's own registers stay reachable.
    return !(fn.device == kFunctionHideDevice && fn.function == kFunctionHideFunction && hide_registers_bus_[fn.bus]);
  }
  // Whether a configuration cycle to the function is taken: present and not hidden.
  bool Claims(PciFunction fn) const { return IsPresent(fn) && !IsHidden(fn); }

  // Restores every function's registers to the power-on image.
  void Reset();
  // Every present function's registers, written out in full (for inspection and tests).
  Snapshot snapshot() const;
  Snapshot power_on() const;

  // A register of the power-on image; all ones for an absent function, as Read() gives.
  uint64_t ReadPowerOn(PciFunction fn, uint16_t offset, unsigned width) const;
  // Keys of the present functions, ascending.
  std::vector<uint16_t> present_keys() const;

  // What the S3 comparison needs without copying every function: the keys of the present
  // functions written since the last Reset(), ascending (every other function holds its power-on
  // image), and a present function's current registers and power-on image (null when absent).
  std::vector<uint16_t> changed_keys() const;
  // Calls f(key) for every function written since the last Reset(), in ascending key order, each
  // once: what changed_keys() is made from, with a function made absent since still given
  // (current_registers() gives null for it).
  template <typename F>
  void ForEachChanged(F f) const;
  const RegisterFile* current_registers(uint16_t key) const;
  const RegisterFile* power_on_registers(uint16_t key) const;

  // A model that decodes something from a function's registers (a window's base) watches the
  // function, present or not. Watch() gives the function's watch index (the same one every time;
  // WatchIndex() finds it, kNotWatched when there is none). watch_version(index) moves on whenever
  // the function's registers or its presence may have changed (a write, a power-on value, a reset,
  // SetPresent()), and watched_generation() whenever any watch_version() does, so that the model
  // can keep what it decoded until then. Writes to functions nobody watches move neither.
  static constexpr size_t kNotWatched = ~size_t{0};
  size_t Watch(PciFunction fn);
  size_t WatchIndex(PciFunction fn) const;
  uint64_t watch_version(size_t index) const { return watch_versions_[index] + resets_; }
  uint64_t watched_generation() const { return watched_generation_; }

 private:
  // Registers are sparse (register_file.h); the write masks exist only for functions a board sets
  // them on (null: no such bits). Until the function is first written after a reset its registers
  // are its power-on image, so `current` is only brought up to date then: a board's values are
  // stored once, and a reset copies nothing.
  //
  // What every cycle looks at comes first, so that it shares a cache line with the head of
  // `current`.
  struct Store {
    bool changed = false;  // written since the last Reset(); in the changed_ sets
    bool masked = false;   // read_only, write_one_to_clear or a lock is set
    uint16_t watch = 0;    // the function's watch index + 1 (Watch()); 0: nobody watches it
    // Where the masks and locks were set, as byte ranges [begin, end) of the 4 KB: a write that
    // meets none of them is a plain store. Past kMaskRanges ranges the last one grows to cover the
    // new one too, which only sends more writes the masked way.
    static constexpr size_t kMaskRanges = 4;
    struct ByteRange {
      uint16_t begin = 0;
      uint16_t end = 0;
    };
    uint8_t mask_range_count = 0;
    std::array<ByteRange, kMaskRanges> mask_ranges{};
    RegisterFile current{kFunctionSize};  // the registers while `changed`; stale otherwise
    RegisterFile power_on{kFunctionSize};
    std::unique_ptr<RegisterFile> read_only;
    std::unique_ptr<RegisterFile> write_one_to_clear;
    struct Lock {
      uint16_t offset;
      unsigned bytes;
      uint64_t lock_bit;
      uint64_t holds;
    };
    std::vector<Lock> locks;
    const RegisterFile& registers() const { return changed ? current : power_on; }
    void AddMaskRange(uint16_t offset, unsigned bytes);
    // Whether a write of `bytes` at `offset` meets a mask or a lock.
    bool MaskMeets(uint16_t offset, unsigned bytes) const {
      const uint32_t end = uint32_t{offset} + bytes;
      for (uint8_t i = 0; i < mask_range_count; ++i) {
        if (offset < mask_ranges[i].end && mask_ranges[i].begin < end) return true;
      }
      return false;
    }
  };
  Store& StoreFor(PciFunction fn) {
    Store* store = Find(fn.key());
    return store != nullptr ? *store : AddStore(fn);
  }
  // Any store may have moved or a function come or gone: the next Find() looks it up.
  void ForgetLastFound() const { last_key_ = kNoKey; }
  Store& AddStore(PciFunction fn);  // a function not present yet
  // The bytes of an access of `width` bits; any width but 8, 16, 32 and 64 stops the simulator.
  static unsigned BytesOf(unsigned width) {
    // 0x116: bits 1, 2, 4 and 8, the byte counts of the four widths.
    if ((width & 7) != 0 || width > 64 || ((0x116u >> (width / 8)) & 1) == 0) BadWidth(width);
    return width / 8;
  }
  [[noreturn]] static void BadWidth(unsigned width);
  static uint64_t AllOnes(unsigned bytes) { return bytes == 8 ? ~0ULL : (1ULL << (8 * bytes)) - 1; }
  // Read() and Write() of a present function, its store found. An access inside the 4 KB to a
  // function with no masks or locks is the usual one and is taken here; the rest out of line.
  static uint64_t LoadFrom(const Store& store, uint16_t offset, unsigned bytes) {
    if (static_cast<size_t>(offset) + bytes <= kFunctionSize) return store.registers().Load(offset, bytes);
    return LoadPastTheEnd(store, offset, bytes);
  }
  static uint64_t LoadPastTheEnd(const Store& store, uint16_t offset, unsigned bytes);
  void StoreInto(PciFunction fn, Store& store, uint16_t offset, unsigned bytes, uint64_t value) {
    if (!store.changed) MarkChanged(fn.key(), store);
    if (store.watch != 0) WatchedChanged(store.watch - 1);
    HideRegistersWritten(fn, offset, bytes);
    if (store.masked && store.MaskMeets(offset, bytes)) {
      StoreMasked(store, offset, bytes, value);
      return;
    }
    store.current.Store(offset, bytes, value);  // bytes past the 4 KB are dropped
  }
  // A write to a function with read-only or write-one-to-clear bits or a lock.
  static void StoreMasked(Store& store, uint16_t offset, unsigned bytes, uint64_t value);
  // Brings `current` up to the power-on image before the first write since the last reset.
  void MarkChanged(uint16_t key, Store& store);
  // The store of a present function, or null: every configuration cycle asks, so each bus with a
  // function has a table of slots in stores_, by device and function. Most cycles go to the
  // function the one before went to (a read, then the write of the same register), which is
  // answered without the tables.
  Store* Find(uint16_t key) const {
    if (key == last_key_) return last_store_;
    const BusTable* table = by_bus_[key >> 8].get();
    const uint32_t slot = table == nullptr ? 0 : (*table)[key & 0xFF];
    Store* store = slot == 0 ? nullptr : &stores_[slot - 1];
    last_key_ = key;
    last_store_ = store;
    return store;
  }
  // Reads every unit's hide registers into hidden_.
  void RefreshHidden() const;
  // A value of a hide register function may have changed.
  void HideRegistersWritten(PciFunction fn) {
    if (fn.device == kFunctionHideDevice && fn.function == kFunctionHideFunction) hidden_stale_ = true;
  }
  // A write of `bytes` at `offset` may have changed a hide register: D11:F3 of a unit's uncore bus,
  // at the eight registers' bytes.
  void HideRegistersWritten(PciFunction fn, uint16_t offset, unsigned bytes) {
    constexpr uint32_t kEnd = kFunctionHideOffset + 4 * 8;
    if (fn.device == kFunctionHideDevice && fn.function == kFunctionHideFunction && hide_registers_bus_[fn.bus] &&
        offset < kEnd && uint32_t{offset} + bytes > kFunctionHideOffset) {
      hidden_stale_ = true;
    }
  }
  void WatchedChanged(size_t index) {
    ++watch_versions_[index];
    ++watched_generation_;
  }
  // Calls f(key, store) for every present function, in ascending key order.
  template <typename F>
  void ForEachPresent(F f) const;

  struct HideUnit {
    uint8_t iio_bus = 0;
    uint8_t uncore_bus = 0;
  };

  Machine& machine_;
  // Slots of stores_; a function made absent leaves its slot empty for good (boards rarely do it).
  mutable std::vector<Store> stores_;
  using BusTable = std::array<uint32_t, 256>;  // by device << 3 | function: slot + 1, 0 for none
  std::array<std::unique_ptr<BusTable>, 256> by_bus_;
  // The functions whose current registers may differ from power-on (written since the last
  // Reset()), as sets: bit b of changed_buses_ for a bus with one, bit d << 3 | f of
  // changed_functions_[b] for each. Walked in ascending key order, and a function made absent and
  // present again is in them once. changed_count_ counts the marks, at least their size.
  std::array<uint64_t, 4> changed_buses_{};
  std::array<std::array<uint64_t, 4>, 256> changed_functions_{};
  size_t changed_count_ = 0;
  std::vector<HideUnit> hide_units_;
  // What the units hide, by IIO bus: for function number F, bit D of hidden_[slot - 1][F] hides
  // function F of device D, slot being hidden_slot_[bus] (0: no unit hides on that bus). Read from
  // the hide registers again once a register of theirs, a function's presence or a reset may have
  // moved it, rather than on every cycle.
  std::array<uint8_t, 256> hidden_slot_{};
  mutable std::vector<std::array<uint32_t, 8>> hidden_;
  mutable bool hidden_stale_ = false;
  std::array<bool, 256> hide_registers_bus_{};  // a unit's D11:F3 is on this bus
  std::vector<uint16_t> watched_keys_;     // by watch index
  std::vector<uint64_t> watch_versions_;   // by watch index: changes other than resets
  uint64_t resets_ = 0;
  uint64_t watched_generation_ = 0;
  // The last function Find() looked up and what it found (null: absent); kNoKey: none.
  static constexpr uint32_t kNoKey = 0x10000;
  mutable uint32_t last_key_ = kNoKey;
  mutable Store* last_store_ = nullptr;
};

inline uint64_t PciConfig::Read(PciFunction fn, uint16_t offset, unsigned width) const {
  const unsigned bytes = BytesOf(width);
  const Store* store = Find(fn.key());
  return store == nullptr ? AllOnes(bytes) : LoadFrom(*store, offset, bytes);
}

inline void PciConfig::Write(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  const unsigned bytes = BytesOf(width);
  Store* store = Find(fn.key());
  if (store == nullptr) return;  // nobody claims the cycle
  StoreInto(fn, *store, offset, bytes, value);
}

inline uint64_t PciConfig::CycleRead(PciFunction fn, uint16_t offset, unsigned width) const {
  const unsigned bytes = BytesOf(width);
  const Store* store = Find(fn.key());
  return store == nullptr || IsHidden(fn) ? AllOnes(bytes) : LoadFrom(*store, offset, bytes);
}

inline void PciConfig::CycleWrite(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  const unsigned bytes = BytesOf(width);
  Store* store = Find(fn.key());
  if (store == nullptr || IsHidden(fn)) return;
  StoreInto(fn, *store, offset, bytes, value);
}

inline PciConfig::Exchange PciConfig::CycleExchange(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  const unsigned bytes = BytesOf(width);
  // Whether the function is hidden is decided once, before the write, as each of the three
  // separate calls would decide it.
  Store* store = Find(fn.key());
  if (store == nullptr || IsHidden(fn)) return {AllOnes(bytes), true};
  Exchange out;
  out.old_value = LoadFrom(*store, offset, bytes);
  out.dropped = static_cast<size_t>(offset) + bytes > kFunctionSize;
  StoreInto(fn, *store, offset, bytes, value);
  return out;
}

template <typename F>
void PciConfig::ForEachChanged(F f) const {
  for (unsigned w = 0; w < changed_buses_.size(); ++w) {
    for (uint64_t buses = changed_buses_[w]; buses != 0; buses &= buses - 1) {
      const unsigned bus = 64 * w + static_cast<unsigned>(std::countr_zero(buses));
      for (unsigned v = 0; v < changed_functions_[bus].size(); ++v) {
        for (uint64_t functions = changed_functions_[bus][v]; functions != 0; functions &= functions - 1) {
          f(static_cast<uint16_t>(bus << 8 | (64 * v + static_cast<unsigned>(std::countr_zero(functions)))));
        }
      }
    }
  }
}

}  // namespace sim

#endif  // SIM_PCI_CONFIG_H_
