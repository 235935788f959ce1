// PCI configuration store: see pci_config.h.
#include "sim/pci_config.h"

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
  if (present) {
    (void)StoreFor(fn);
  } else {
    functions_.erase(fn.key());
  }
}

bool PciConfig::IsPresent(PciFunction fn) const { return functions_.count(fn.key()) != 0; }

PciConfig::Store& PciConfig::StoreFor(PciFunction fn) { return functions_[fn.key()]; }

void PciConfig::SetPowerOnValue(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  for (unsigned i = 0; i < bytes && offset + i < kFunctionSize; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    store.current[offset + i] = byte;
    store.power_on[offset + i] = byte;
  }
}

void PciConfig::SetReadOnlyBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t read_only) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.read_only) store.read_only = std::make_unique<Registers>();
  for (unsigned i = 0; i < bytes && offset + i < kFunctionSize; ++i) {
    (*store.read_only)[offset + i] = static_cast<uint8_t>(read_only >> (8 * i));
  }
}

void PciConfig::SetWriteOneToClearBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t write_one_to_clear) {
  Store& store = StoreFor(fn);
  const unsigned bytes = BytesOf(width);
  if (!store.write_one_to_clear) store.write_one_to_clear = std::make_unique<Registers>();
  for (unsigned i = 0; i < bytes && offset + i < kFunctionSize; ++i) {
    (*store.write_one_to_clear)[offset + i] = static_cast<uint8_t>(write_one_to_clear >> (8 * i));
  }
}

void PciConfig::SetLockBits(PciFunction fn, uint16_t offset, unsigned width, uint64_t lock_bit, uint64_t holds) {
  Store& store = StoreFor(fn);
  store.locks.push_back({offset, BytesOf(width), lock_bit, holds});
}

uint64_t PciConfig::Read(PciFunction fn, uint16_t offset, unsigned width) const {
  const unsigned bytes = BytesOf(width);
  const auto it = functions_.find(fn.key());
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    const uint8_t byte = (it == functions_.end() || at >= kFunctionSize) ? 0xFF : it->second.current[at];
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void PciConfig::Write(PciFunction fn, uint16_t offset, unsigned width, uint64_t value) {
  const unsigned bytes = BytesOf(width);
  const auto it = functions_.find(fn.key());
  if (it == functions_.end()) return;  // nobody claims the cycle
  Store& store = it->second;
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
    store.current[at] = next;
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
  for (auto& [key, store] : functions_) store.current = store.power_on;
}

PciConfig::Snapshot PciConfig::snapshot() const {
  Snapshot out;
  for (const auto& [key, store] : functions_) out.emplace(key, store.current);
  return out;
}

PciConfig::Snapshot PciConfig::power_on() const {
  Snapshot out;
  for (const auto& [key, store] : functions_) out.emplace(key, store.power_on);
  return out;
}

}  // namespace sim
