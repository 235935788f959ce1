// PCI configuration store: see pci_config.h.
#include "sim/pci_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

unsigned BytesOf(unsigned width) {
  if (width != 8 && width != 16 && width != 32 && width != 64) {
    std::fprintf(stderr, "sim: PCI configuration access of %u bits\n", width);
    std::abort();
  }
  return width / 8;
}

}  // namespace

PciConfig::PciConfig(Machine& machine) : machine_(machine) { (void)machine_; }

void PciConfig::SetPresent(PciFunction fn, bool present) {
  ++generation_;
  if (present) {
    (void)StoreFor(fn);
  } else {
    const uint16_t key = fn.key();
    if (by_bus_[key >> 8]) (*by_bus_[key >> 8])[key & 0xFF] = nullptr;
    functions_.erase(key);
  }
}

bool PciConfig::IsPresent(PciFunction fn) const { return Find(fn.key()) != nullptr; }

PciConfig::Store* PciConfig::Find(uint16_t key) const {
  const BusTable* table = by_bus_[key >> 8].get();
  return table ? (*table)[key & 0xFF] : nullptr;
}

PciConfig::Store& PciConfig::StoreFor(PciFunction fn) {
  const uint16_t key = fn.key();
  if (Store* store = Find(key)) return *store;
  Store& store = functions_[key];
  std::unique_ptr<BusTable>& table = by_bus_[key >> 8];
  if (!table) table = std::make_unique<BusTable>();  // value-initialised: every slot null
  (*table)[key & 0xFF] = &store;
  return store;
}

void PciConfig::MarkChanged(uint16_t key, Store& store) {
  if (store.changed) return;
  store.changed = true;
  changed_.push_back(key);
}

void PciConfig::SetPowerOnValue(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  ++generation_;
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  store.current.Store(offset, bytes, value);
  store.power_on.Store(offset, bytes, value);
}

void PciConfig::SetReadOnlyBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t read_only) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.read_only) store.read_only = std::make_unique<RegisterFile>(kFunctionSize);
  store.read_only->Store(offset, bytes, read_only);
}

void PciConfig::SetWriteOneToClearBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t write_one_to_clear) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.write_one_to_clear) store.write_one_to_clear = std::make_unique<RegisterFile>(kFunctionSize);
  store.write_one_to_clear->Store(offset, bytes, write_one_to_clear);
}

void PciConfig::SetLockBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t lock_bit, uint64_t holds) {
  Store& store = StoreFor(fn);
  store.locks.push_back({offset, BytesOf(width), lock_bit, holds});
}

uint64_t PciConfig::Read(PciFunction fn, uint16_t offset, unsigned width) const {
  const unsigned bytes = BytesOf(width);
  const Store* store = Find(fn.key());
  if (store != nullptr && static_cast<size_t>(offset) + bytes <= kFunctionSize) {
    return store->current.Load(offset, bytes);
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    const uint8_t byte = (store == nullptr || at >= kFunctionSize) ? 0xFF : store->current[at];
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

void PciConfig::Write(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  const unsigned bytes = BytesOf(width);
  Store* found = Find(fn.key());
  if (found == nullptr) return;  // nobody claims the cycle
  Store& store = *found;
  MarkChanged(fn.key(), store);
  ++generation_;
  if (!store.read_only && !store.write_one_to_clear && store.locks.empty()) {
    store.current.Store(offset, bytes, value);  // bytes past the 4 KB are dropped
    return;
  }
  // Bits a set lock holds, by byte, as the register stood before this write.
  std::array<uint8_t, 8> held{};
  for (const Store::Lock& lock : store.locks) {
    uint64_t current = 0;
    for (unsigned k = 0; k < lock.bytes && lock.offset + k < kFunctionSize; ++k) {
      current |= static_cast<uint64_t>(store.current[lock.offset + k]) << (8 * k);
    }
    if ((current & lock.lock_bit) == 0) continue;
    for (unsigned k = 0; k < lock.bytes; ++k) {
      const size_t at = static_cast<size_t>(lock.offset) + k;
      if (at >= offset && at < static_cast<size_t>(offset) + bytes) held[at - offset] |= static_cast<uint8_t>(lock.holds >> (8 * k));
    }
  }
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    if (at >= kFunctionSize) break;
    const uint8_t written = static_cast<uint8_t>(value >> (8 * i));
    const uint8_t old = store.current[at];
    const uint8_t read_only = static_cast<uint8_t>((store.read_only ? (*store.read_only)[at] : 0) | held[i]);
    const uint8_t rw1c =
        (store.write_one_to_clear ? (*store.write_one_to_clear)[at] : 0) & static_cast<uint8_t>(~read_only);
    const uint8_t plain = static_cast<uint8_t>(~read_only & ~rw1c);
    uint8_t next = static_cast<uint8_t>((old & read_only) | (written & plain));
    next |= static_cast<uint8_t>(old & rw1c & ~written);  // RW1C: a 1 clears, a 0 keeps
    store.current.StoreByte(at, next);
  }
}

uint64_t PciConfig::CycleRead(PciFunction fn, uint16_t offset, unsigned width) const {
  if (IsHidden(fn)) {
    const unsigned bytes = BytesOf(width);
    return bytes == 8 ? ~0ULL : (1ULL << (8 * bytes)) - 1;
  }
  return Read(fn, offset, width);
}

void PciConfig::CycleWrite(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  if (IsHidden(fn)) {
    (void)BytesOf(width);  // validates the width as an unhidden access would
    return;
  }
  Write(fn, offset, width, value);
}

void PciConfig::AddFunctionHideUnit(uint8_t iio_bus, uint8_t uncore_bus) {
  SetPresent({uncore_bus, kFunctionHideDevice, kFunctionHideFunction});
  hide_units_.push_back({iio_bus, uncore_bus});
}

bool PciConfig::IsHidden(PciFunction fn) const {
  if (fn.device == kFunctionHideDevice && fn.function == kFunctionHideFunction) {
    for (const HideUnit& unit : hide_units_) {
      if (unit.uncore_bus == fn.bus) return false;  // a unit's own registers stay reachable
    }
  }
  for (const HideUnit& unit : hide_units_) {
    if (unit.iio_bus != fn.bus) continue;
    const PciFunction registers{unit.uncore_bus, kFunctionHideDevice, kFunctionHideFunction};
    if (!IsPresent(registers)) continue;  // no hide registers, nothing hidden
    const uint16_t offset = static_cast<uint16_t>(kFunctionHideOffset + 4 * (fn.function & 0x7));
    const uint64_t bits = Read(registers, offset, 32);
    if ((bits >> (fn.device & 0x1F)) & 1) return true;
  }
  return false;
}

void PciConfig::Reset() {
  ++generation_;
  // Only the functions written since the last reset can differ from their power-on image.
  for (const uint16_t key : changed_) {
    const auto it = functions_.find(key);
    if (it == functions_.end()) continue;  // made absent since
    it->second.current = it->second.power_on;
    it->second.changed = false;
  }
  changed_.clear();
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
  for (const auto& [key, store] : functions_) out.emplace(key, Written(store.current));
  return out;
}

PciConfig::Snapshot PciConfig::power_on() const {
  Snapshot out;
  for (const auto& [key, store] : functions_) out.emplace(key, Written(store.power_on));
  return out;
}

std::vector<uint16_t> PciConfig::present_keys() const {
  std::vector<uint16_t> keys;
  keys.reserve(functions_.size());
  for (const auto& [key, store] : functions_) keys.push_back(key);
  return keys;
}

std::vector<uint16_t> PciConfig::changed_keys() const {
  std::vector<uint16_t> keys;
  keys.reserve(changed_.size());
  for (const uint16_t key : changed_) {
    if (Find(key) != nullptr) keys.push_back(key);
  }
  // A function made absent and present again may be listed twice.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

const RegisterFile* PciConfig::current_registers(uint16_t key) const {
  const Store* store = Find(key);
  return store ? &store->current : nullptr;
}

const RegisterFile* PciConfig::power_on_registers(uint16_t key) const {
  const Store* store = Find(key);
  return store ? &store->power_on : nullptr;
}

}  // namespace sim
