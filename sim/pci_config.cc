// PCI configuration store: see pci_config.h.
#include "sim/pci_config.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

}  // namespace

// Reached through BytesOf() when a width is not 8, 16, 32 or 64: 24 gives byte count 3, whose bit
// in 0x116 is clear. It does not return, so code after BytesOf() can count on 1, 2, 4 or 8 bytes.
void PciConfig::BadWidth(unsigned width) {
  std::fprintf(stderr, "sim: PCI configuration access of %u bits\n", width);
  std::abort();
}

PciConfig::PciConfig(Machine& machine) : machine_(machine) {
  (void)machine_;
  // Room for a board's functions without moving them as they are added (the default board has 96).
  stores_.reserve(128);
}

// Watchers are told, and the hide bits marked stale, even when the presence turns out not to
// change. Adding a function that is already there keeps its registers, as StoreFor() returns the
// existing store.
void PciConfig::SetPresent(PciFunction fn, bool present) {
  if (const size_t watch = WatchIndex(fn); watch != kNotWatched) WatchedChanged(watch);
  hidden_stale_ = true;
  if (present) {
    (void)StoreFor(fn);
    return;
  }
  const uint16_t key = fn.key();
  BusTable* table = by_bus_[key >> 8].get();
  if (table == nullptr || (*table)[key & 0xFF] == 0) return;
  // The slot is emptied, not erased: the bus tables hold slot numbers plus one, and erasing would
  // shift every later store away from its number.
  stores_[(*table)[key & 0xFF] - 1] = Store{};  // its registers are discarded
  (*table)[key & 0xFF] = 0;
  // Find() may still hold this key with a pointer to the emptied store, and would go on reporting
  // the function as present.
  ForgetLastFound();
}

size_t PciConfig::Watch(PciFunction fn) {
  if (const size_t watch = WatchIndex(fn); watch != kNotWatched) return watch;
  watched_keys_.push_back(fn.key());
  watch_versions_.push_back(0);
  ++watched_generation_;
  // The size after the push is the new index plus 1, the form Store::watch keeps. An absent
  // function has no store yet; AddStore() picks the index up later.
  if (Store* store = Find(fn.key())) store->watch = static_cast<uint16_t>(watched_keys_.size());
  return watched_keys_.size() - 1;
}

size_t PciConfig::WatchIndex(PciFunction fn) const {
  const auto it = std::find(watched_keys_.begin(), watched_keys_.end(), fn.key());
  return it == watched_keys_.end() ? kNotWatched : static_cast<size_t>(it - watched_keys_.begin());
}

bool PciConfig::IsPresent(PciFunction fn) const { return Find(fn.key()) != nullptr; }

// Precondition: the function has no store yet. Bus 0x10, device 11, function 3 has key 0x105B, so
// its slot goes into entry 0x5B of that bus's table. The returned reference holds only until
// another store is added.
PciConfig::Store& PciConfig::AddStore(PciFunction fn) {
  const uint16_t key = fn.key();
  std::unique_ptr<BusTable>& table = by_bus_[key >> 8];
  if (!table) table = std::make_unique<BusTable>();  // value-initialised: every slot empty
  stores_.emplace_back();  // may move every store
  ForgetLastFound();
  (*table)[key & 0xFF] = static_cast<uint32_t>(stores_.size());
  Store& store = stores_.back();
  store.watch = static_cast<uint16_t>(WatchIndex(fn) + 1);  // kNotWatched + 1 is 0
  return store;
}

void PciConfig::Store::AddMaskRange(uint16_t offset, unsigned bytes) {
  masked = true;
  const ByteRange range{static_cast<uint16_t>(std::min<size_t>(offset, kFunctionSize)),
                        static_cast<uint16_t>(std::min<size_t>(size_t{offset} + bytes, kFunctionSize))};
  if (mask_range_count < kMaskRanges) {
    mask_ranges[mask_range_count++] = range;
    return;
  }
  // A fifth range joins the fourth: [0x88, 0x8A) and a new [0x40, 0x44) become [0x40, 0x8A).
  // StoreMasked() works from the mask bits themselves, so the wider range does not change what a
  // write gives.
  ByteRange& last = mask_ranges[kMaskRanges - 1];
  last = {std::min(last.begin, range.begin), std::max(last.end, range.end)};
}

template <typename F>
void PciConfig::ForEachPresent(F f) const {
  for (size_t bus = 0; bus < by_bus_.size(); ++bus) {
    const BusTable* table = by_bus_[bus].get();
    if (table == nullptr) continue;
    for (size_t i = 0; i < table->size(); ++i) {
      if ((*table)[i] != 0) f(static_cast<uint16_t>(bus << 8 | i), stores_[(*table)[i] - 1]);
    }
  }
}

// Runs before the first write since a reset. Once `changed` is set, registers() returns `current`,
// which without the refill would show values from before that reset.
void PciConfig::MarkChanged(uint16_t key, Store& store) {
  if (store.changed) return;
  store.current.RefillFrom(store.power_on);  // keeps the lines the last boot wrote
  store.changed = true;
  const unsigned bus = key >> 8, function = key & 0xFF;
  changed_buses_[bus / 64] |= uint64_t{1} << (bus % 64);
  changed_functions_[bus][function / 64] |= uint64_t{1} << (function % 64);
  ++changed_count_;
}

void PciConfig::SetPowerOnValue(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  HideRegistersWritten(fn);
  Store& store = StoreFor(fn);
  if (store.watch != 0) WatchedChanged(store.watch - 1);
  const unsigned bytes = BytesOf(width);
  // An unchanged function reads from `power_on`, and MarkChanged() will refill `current` from it,
  // so only a changed one needs the value stored twice.
  if (store.changed) store.current.Store(offset, bytes, value);
  store.power_on.Store(offset, bytes, value);
}

void PciConfig::SetReadOnlyBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t read_only) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.read_only) store.read_only = std::make_unique<RegisterFile>(kFunctionSize);
  store.AddMaskRange(offset, bytes);
  store.read_only->Store(offset, bytes, read_only);
}

void PciConfig::SetWriteOneToClearBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t write_one_to_clear) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.write_one_to_clear) store.write_one_to_clear = std::make_unique<RegisterFile>(kFunctionSize);
  store.AddMaskRange(offset, bytes);
  store.write_one_to_clear->Store(offset, bytes, write_one_to_clear);
}

void PciConfig::SetLockBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t lock_bit, uint64_t holds) {
  Store& store = StoreFor(fn);
  store.locks.push_back({offset, BytesOf(width), lock_bit, holds});
  store.AddMaskRange(offset, BytesOf(width));
}

// Assembles the value byte by byte: a 32-bit read at 0xFFE takes two register bytes for the low
// half and gives 0xFFFF in the high half.
uint64_t PciConfig::LoadPastTheEnd(const Store& store, uint16_t offset, unsigned bytes) {
  const RegisterFile& registers = store.registers();
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    const uint8_t byte = at >= kFunctionSize ? 0xFF : registers[at];
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

uint64_t PciConfig::ReadPowerOn(PciFunction fn, uint16_t offset, unsigned width) const {
  const unsigned bytes = BytesOf(width);
  const Store* store = Find(fn.key());
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    const uint8_t byte = (store == nullptr || at >= kFunctionSize) ? 0xFF : store->power_on[at];
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void PciConfig::StoreMasked(Store& store, uint16_t offset, unsigned bytes, uint64_t value) {
  // Bits a set lock holds, as the register stood before this write, placed at their bytes of the
  // write (a lock's bytes outside the write hold nothing in it).
  uint64_t held = 0;
  for (const Store::Lock& lock : store.locks) {
    if (lock.offset >= offset + bytes || offset >= lock.offset + lock.bytes) continue;
    // Tested before the update, so the write that sets a lock bit is not itself held by that lock;
    // the next one is.
    if ((store.current.Load(lock.offset, lock.bytes) & lock.lock_bit) == 0) continue;
    // A lock on byte 0x88 holding 0x50 meets a 32-bit write at 0x86 as 0x50 << 16. Without the
    // trim, bits of `holds` above the lock's own bytes would hold neighbouring registers.
    const uint64_t holds = lock.holds & AllOnes(lock.bytes);
    // Both distances are under 8 bytes, as the two overlap.
    held |= lock.offset >= offset ? holds << (8 * (lock.offset - offset)) : holds >> (8 * (offset - lock.offset));
  }
  held &= AllOnes(bytes);
  const uint64_t read_only = (store.read_only ? store.read_only->Load(offset, bytes) : 0) | held;
  // Read-only and held bits win over RW1C, which keeps the three masks disjoint: each bit of the
  // result comes from one term. With read_only 0xF0, rw1c 0x03, an old byte 0xA3 and a written
  // 0x59, the terms are 0xA0, 0x08 and 0x02, giving 0xAA.
  const uint64_t rw1c = (store.write_one_to_clear ? store.write_one_to_clear->Load(offset, bytes) : 0) & ~read_only;
  const uint64_t plain = ~read_only & ~rw1c;
  // Bytes past the 4 KB read 0 here and are dropped by the store.
  store.current.Update(offset, bytes, [&](uint64_t old) {
    return (old & read_only) | (value & plain) | (old & rw1c & ~value);  // RW1C: a 1 clears, a 0 keeps
  });
}

void PciConfig::AddFunctionHideUnit(uint8_t iio_bus, uint8_t uncore_bus) {
  SetPresent({uncore_bus, kFunctionHideDevice, kFunctionHideFunction});
  hide_units_.push_back({iio_bus, uncore_bus});
  // Units on the same IIO bus share one entry, and slots count from 1 because 0 marks a bus
  // without a unit.
  if (hidden_slot_[iio_bus] == 0) {
    hidden_.emplace_back();
    hidden_slot_[iio_bus] = static_cast<uint8_t>(hidden_.size());
  }
  hide_registers_bus_[uncore_bus] = true;
  hidden_stale_ = true;
}

void PciConfig::RefreshHidden() const {
  // Cleared once before the loop over units, as several of them may OR their bits into one entry.
  // Register 2, at 0xB8, with bit 5 set hides function 2 of device 5.
  for (std::array<uint32_t, 8>& devices : hidden_) devices.fill(0);
  for (const HideUnit& unit : hide_units_) {
    const Store* registers = Find(PciFunction{unit.uncore_bus, kFunctionHideDevice, kFunctionHideFunction}.key());
    if (registers == nullptr) continue;  // no hide registers, nothing hidden
    std::array<uint32_t, 8>& devices = hidden_[hidden_slot_[unit.iio_bus] - 1];
    for (size_t f = 0; f < devices.size(); ++f) {
      devices[f] |= static_cast<uint32_t>(registers->registers().Load(kFunctionHideOffset + 4 * f, 4));
    }
  }
  hidden_stale_ = false;
}

void PciConfig::Reset() {
  ++resets_;
  ++watched_generation_;
  hidden_stale_ = true;
  // Only the functions written since the last reset can differ from their power-on image; their
  // `current` is left as it is, to be brought up to date (in its own storage) on the next write.
  ForEachChanged([&](uint16_t key) {
    if (Store* store = Find(key)) store->changed = false;  // null: made absent since
  });
  // The marks go only after ForEachChanged() has walked them, and the bus words after the rows,
  // since they say which rows to clear. `buses &= buses - 1` drops the lowest set bit.
  for (unsigned w = 0; w < changed_buses_.size(); ++w) {
    for (uint64_t buses = changed_buses_[w]; buses != 0; buses &= buses - 1) {
      changed_functions_[64 * w + static_cast<unsigned>(std::countr_zero(buses))] = {};
    }
  }
  changed_buses_ = {};
  changed_count_ = 0;
}

namespace {

PciConfig::Registers Written(const RegisterFile& file) {
  PciConfig::Registers out{};
  const std::vector<uint8_t> bytes = file.Bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

PciConfig::Snapshot PciConfig::snapshot() const {
  Snapshot out;
  ForEachPresent([&](uint16_t key, const Store& store) { out.emplace_hint(out.end(), key, Written(store.registers())); });
  return out;
}

PciConfig::Snapshot PciConfig::power_on() const {
  Snapshot out;
  ForEachPresent([&](uint16_t key, const Store& store) { out.emplace_hint(out.end(), key, Written(store.power_on)); });
  return out;
}

std::vector<uint16_t> PciConfig::present_keys() const {
  std::vector<uint16_t> keys;
  keys.reserve(stores_.size());
  ForEachPresent([&](uint16_t key, const Store&) { keys.push_back(key); });
  return keys;
}

std::vector<uint16_t> PciConfig::changed_keys() const {
  std::vector<uint16_t> keys;
  keys.reserve(changed_count_);
  ForEachChanged([&](uint16_t key) {
    if (Find(key) != nullptr) keys.push_back(key);
  });
  return keys;
}

// Hands out `power_on` until the first write after a reset and `current` from then on, so a
// pointer kept across a write or a Reset() can show the wrong image. Adding a function may move
// the stores and leave it dangling.
const RegisterFile* PciConfig::current_registers(uint16_t key) const {
  const Store* store = Find(key);
  return store == nullptr ? nullptr : &store->registers();
}

const RegisterFile* PciConfig::power_on_registers(uint16_t key) const {
  const Store* store = Find(key);
  return store == nullptr ? nullptr : &store->power_on;
}

}  // namespace sim
