// PCI configuration store: absent functions, widths, register behaviour, power-on reset.
#include "sim/pci_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/machine.h"

namespace sim {
namespace {

constexpr PciFunction kFn{3, 2, 1};

TEST(PciConfigTest, AbsentFunctionReadsAllOnesAndDropsWritesAtEveryWidth) {
  Machine machine;
  PciConfig& pci = machine.pci();
  const struct {
    unsigned width;
    uint16_t offset;
    uint64_t ones;
  } cases[] = {{8, 0x3D, 0xFF}, {16, 0x92, 0xFFFF}, {32, 0x00, 0xFFFFFFFF}, {64, 0x181, ~0ULL}, {32, 0xFFE, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(pci.Read(kFn, c.offset, c.width), c.ones);
    pci.Write(kFn, c.offset, c.width, 0);
    EXPECT_EQ(pci.Read(kFn, c.offset, c.width), c.ones);
    EXPECT_FALSE(pci.IsPresent(kFn));
  }
}

TEST(PciConfigTest, PresentFunctionIsLittleEndianAtAnyOffsetAndEndsAtFourKilobytes) {
  Machine machine;
  PciConfig& pci = machine.pci();
  pci.SetPresent(kFn);
  EXPECT_EQ(pci.Read(kFn, 0x40, 32), 0u);
  pci.Write(kFn, 0x41, 32, 0x44332211);  // unaligned
  EXPECT_EQ(pci.Read(kFn, 0x40, 8), 0x00u);
  EXPECT_EQ(pci.Read(kFn, 0x41, 8), 0x11u);
  EXPECT_EQ(pci.Read(kFn, 0x42, 16), 0x3322u);
  EXPECT_EQ(pci.Read(kFn, 0x40, 64), 0x0000004433221100ull);
  pci.Write(kFn, 0x100, 64, 0x8877665544332211ull);
  EXPECT_EQ(pci.Read(kFn, 0x104, 32), 0x88776655u);

  // The last dword is the end of the function: bytes beyond read as ones and writes there are lost.
  pci.Write(kFn, 0xFFC, 64, 0x0102030405060708ull);
  EXPECT_EQ(pci.Read(kFn, 0xFFC, 64), 0xFFFFFFFF05060708ull);
  // Other functions are not touched.
  EXPECT_EQ(pci.Read({3, 2, 2}, 0x41, 32), 0xFFFFFFFFu);
}

TEST(PciConfigTest, ReadOnlyAndWriteOneToClearBits) {
  const struct {
    const char* name;
    uint16_t initial, read_only, rw1c, written, expected;
  } cases[] = {
      {"plain", 0x1234, 0x0000, 0x0000, 0xABCD, 0xABCD},
      {"read-only high byte", 0x1234, 0xFF00, 0x0000, 0xABCD, 0x12CD},
      {"rw1c: ones clear", 0xF00F, 0x0000, 0xF000, 0x3000, 0xC000},
      {"rw1c: zeros keep, other bits plain", 0xF00F, 0x0000, 0xF000, 0x0000, 0xF000},
      {"rw1c bit that is read-only stays", 0x8001, 0x8000, 0x8000, 0x8000, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    PciConfig& pci = machine.pci();
    pci.SetPowerOnValue(kFn, 0x06, 16, c.initial);
    pci.SetReadOnlyBits(kFn, 0x06, 16, c.read_only);
    pci.SetWriteOneToClearBits(kFn, 0x06, 16, c.rw1c);
    pci.Write(kFn, 0x06, 16, c.written);
    EXPECT_EQ(pci.Read(kFn, 0x06, 16), c.expected);
  }
}

TEST(PciConfigTest, ResetRestoresPowerOnValuesAndSnapshotHoldsCurrentOnes) {
  Machine machine;
  PciConfig& pci = machine.pci();
  pci.SetPowerOnValue(kFn, 0x00, 32, 0x20208086);
  pci.SetPowerOnValue({0, 5, 4}, 0x04, 16, 0x0000);
  pci.Write(kFn, 0x00, 32, 0);  // a plain register in the model
  pci.Write({0, 5, 4}, 0x04, 16, 0x0006);
  pci.Write({0, 5, 4}, 0x40, 16, 0x8010);

  const PciConfig::Snapshot before = pci.snapshot();
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at(PciFunction{0, 5, 4}.key())[0x04], 0x06);
  EXPECT_EQ(before.at(PciFunction{0, 5, 4}.key())[0x41], 0x80);

  pci.Reset();
  EXPECT_EQ(pci.Read(kFn, 0x00, 32), 0x20208086u);
  EXPECT_EQ(pci.Read({0, 5, 4}, 0x04, 16), 0u);
  EXPECT_EQ(pci.Read({0, 5, 4}, 0x40, 16), 0u);
  EXPECT_TRUE(pci.IsPresent({0, 5, 4}));
  EXPECT_EQ(pci.snapshot(), pci.power_on());
  EXPECT_NE(pci.snapshot(), before);
}

// Masks and locks hold at their own bytes only: writes beside them, in the same dword or cache
// line of the store, are plain, and a write that reaches into one from either side is masked
// there. A function with more masked places than the store keeps ranges for behaves the same.
TEST(PciConfigTest, MasksApplyAtTheirBytesAndNotBesideThem) {
  const struct {
    const char* name;
    uint16_t offset;
    unsigned width;
    uint64_t written;
    uint16_t read_at;
    unsigned read_width;
    uint64_t expected;
  } cases[] = {
      {"plain dword after the status register", 0xA4, 32, 0x11223344, 0xA4, 32, 0x11223344},
      {"plain word before it", 0xA0, 16, 0xBEEF, 0xA0, 16, 0xBEEF},
      {"dword over it: ones clear the set bit", 0xA0, 32, 0xC000BEEF, 0xA0, 32, 0x0000BEEF},
      {"qword from below: zeros keep the set bit", 0x9C, 64, 0x0000000011111111, 0x9C, 64, 0x8000000011111111},
      {"read-only byte in the middle of a write", 0x1FE, 32, 0xFFFFFFFF, 0x1FC, 64, 0x0000FF5AFFFF0000},
      {"lock set: its held bits keep, the others take", 0x4B, 16, 0x0A00, 0x4C, 8, 0x5A},
      {"lock beside the write", 0x4D, 8, 0xFF, 0x4C, 16, 0xFF5F},
      {"sixth place, past the kept ranges", 0x804, 8, 0xFF, 0x804, 8, 0x0F},
      {"between the places", 0x600, 32, 0xFFFFFFFF, 0x600, 32, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    PciConfig& pci = machine.pci();
    pci.SetPowerOnValue(kFn, 0xA2, 16, 0x8000);
    pci.SetWriteOneToClearBits(kFn, 0xA2, 16, 0xC000);
    pci.SetPowerOnValue(kFn, 0x200, 8, 0x5A);
    pci.SetReadOnlyBits(kFn, 0x200, 8, 0xFF);
    pci.SetPowerOnValue(kFn, 0x4C, 8, 0x5F);  // locked, open
    pci.SetLockBits(kFn, 0x4C, 8, 0x10, 0x50);
    pci.SetReadOnlyBits(kFn, 0x400, 8, 0x01);
    pci.SetReadOnlyBits(kFn, 0x800, 8, 0xF0);
    pci.SetReadOnlyBits(kFn, 0x804, 8, 0xF0);
    pci.Write(kFn, c.offset, c.width, c.written);
    EXPECT_EQ(pci.Read(kFn, c.read_at, c.read_width), c.expected);
  }
}

// The SMRAM control register's lock: once the lock bit is set, the lock and open bits keep their
// value through every write until reset; the other bits stay writable.
TEST(PciConfigTest, ASetLockHoldsItsBitsUntilReset) {
  Machine machine;
  PciConfig& pci = machine.pci();
  pci.SetPowerOnValue(kFn, 0x4C, 8, 0x02);
  pci.SetLockBits(kFn, 0x4C, 8, 0x10, 0x50);
  pci.Write(kFn, 0x4C, 8, 0x4A);  // unlocked: open and bit 3 take
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x4Au);
  pci.Write(kFn, 0x4C, 8, 0x1A);  // lock, open cleared in the same write
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x1Au);
  pci.Write(kFn, 0x4C, 8, 0x4A);  // locked: neither the lock nor the open bit moves
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x1Au);
  pci.Write(kFn, 0x4C, 8, 0x20);  // bits outside the held ones still change
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x30u);
  pci.Write(kFn, 0x4C, 32, 0xFFFFFF00);  // a wider write over the register holds it too
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x10u);
  pci.Reset();
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x02u);
  pci.Write(kFn, 0x4C, 8, 0x4A);  // the power-on value was unlocked
  EXPECT_EQ(pci.Read(kFn, 0x4C, 8), 0x4Au);
}

// A function's registers after a reset are its power-on image whatever the boot wrote, and the
// next boot's writes start from that image; a power-on value set between writes holds for both.
TEST(PciConfigTest, WritesAfterAResetStartFromThePowerOnImage) {
  Machine machine;
  PciConfig& pci = machine.pci();
  pci.SetPowerOnValue(kFn, 0x00, 32, 0x20208086);
  pci.SetPowerOnValue(kFn, 0x800, 32, 0x11223344);
  pci.Write(kFn, 0x10, 32, 0xAAAA0000);
  pci.Write(kFn, 0x00, 32, 0x12345678);
  pci.SetPowerOnValue(kFn, 0x30, 32, 0x0000C0DE);  // during the boot: now and after reset
  EXPECT_EQ(pci.Read(kFn, 0x30, 32), 0xC0DEu);
  EXPECT_EQ(pci.changed_keys(), std::vector<uint16_t>{kFn.key()});
  EXPECT_EQ(pci.current_registers(kFn.key())->Load(0x00, 4), 0x12345678u);

  pci.Reset();
  EXPECT_TRUE(pci.changed_keys().empty());
  pci.Write(kFn, 0x20, 32, 0x5A5A5A5A);
  EXPECT_EQ(pci.Read(kFn, 0x00, 32), 0x20208086u);
  EXPECT_EQ(pci.Read(kFn, 0x10, 32), 0u) << "the last boot's write is gone";
  EXPECT_EQ(pci.Read(kFn, 0x20, 32), 0x5A5A5A5Au);
  EXPECT_EQ(pci.Read(kFn, 0x30, 32), 0xC0DEu);
  EXPECT_EQ(pci.Read(kFn, 0x800, 32), 0x11223344u);
  EXPECT_EQ(pci.ReadPowerOn(kFn, 0x20, 32), 0u);
  EXPECT_EQ(pci.snapshot().at(kFn.key())[0x20], 0x5A);
  EXPECT_EQ(pci.power_on().at(kFn.key())[0x20], 0x00);

  // Made absent and present again, the function starts over with nothing set.
  pci.SetPresent(kFn, false);
  EXPECT_FALSE(pci.IsPresent(kFn));
  EXPECT_TRUE(pci.changed_keys().empty());
  pci.SetPresent(kFn);
  EXPECT_EQ(pci.Read(kFn, 0x00, 32), 0u);
  EXPECT_EQ(pci.present_keys(), std::vector<uint16_t>{kFn.key()});
  pci.Reset();
  EXPECT_EQ(pci.Read(kFn, 0x20, 32), 0u);
}

// Over many boots, whatever lines each one writes and whatever power-on values are set between
// writes or between boots, a function reads what a plain pair of arrays holds: resets bring back
// the power-on bytes, writes change the current ones, a power-on value changes both.
TEST(PciConfigTest, HoldsWhatAPlainPairOfArraysHoldsAcrossResets) {
  Machine machine;
  PciConfig& pci = machine.pci();
  pci.SetPresent(kFn);
  std::vector<uint8_t> power_on(PciConfig::kFunctionSize, 0), current = power_on;
  uint32_t seed = 2024;
  const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  // A few lines, so that boots write the same ones, other ones, and across two of them.
  static constexpr uint16_t kAround[] = {0x000, 0x0FC, 0x180, 0x7F8, 0xFF8};
  for (int step = 0; step < 6000; ++step) {
    const unsigned action = next() % 16;
    if (action == 0) {
      pci.Reset();
      current = power_on;
      continue;
    }
    const unsigned bytes = 1u << next() % 4;
    const uint16_t at = static_cast<uint16_t>(std::min<unsigned>(kAround[next() % 5] + next() % 0x10, 0x1000 - bytes));
    const uint64_t value = next() % 4 == 0 ? 0 : (uint64_t{next()} << 48 | uint64_t{next()} << 32 | next() << 16 | next());
    if (action == 1) {
      pci.SetPowerOnValue(kFn, at, 8 * bytes, value);
      for (unsigned i = 0; i < bytes; ++i) power_on[at + i] = current[at + i] = static_cast<uint8_t>(value >> (8 * i));
    } else {
      pci.Write(kFn, at, 8 * bytes, value);
      for (unsigned i = 0; i < bytes; ++i) current[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    const uint16_t probe = static_cast<uint16_t>(std::min<unsigned>(kAround[next() % 5] + next() % 0x10, 0xFF8));
    uint64_t expected = 0;
    for (unsigned i = 0; i < 8; ++i) expected |= uint64_t{current[probe + i]} << (8 * i);
    ASSERT_EQ(pci.Read(kFn, probe, 64), expected) << "step " << step << " at 0x" << std::hex << probe;
  }
  const PciConfig::Snapshot end = pci.snapshot();
  EXPECT_TRUE(std::equal(current.begin(), current.end(), end.at(kFn.key()).begin()));
  pci.Reset();
  const PciConfig::Snapshot reset = pci.snapshot();
  EXPECT_TRUE(std::equal(power_on.begin(), power_on.end(), reset.at(kFn.key()).begin()));
}

}  // namespace
}  // namespace sim
