// "MEMORY DATA": one 58-byte entry per DIMM position with size, speed and a KB address range laid
// out over the present DIMMs, from the memory-info HOB.
#include "tests/memory/memory_fixture.h"

namespace memory_test {
namespace {

// A DIMM position of a population: size and alternate in 64 MB units, the per-DIMM byte 385.
struct Dimm {
  // Channel n (0 to 3) and DIMM m (0 or 1) select record entry 2 * n + m, so {2, 1} is expected in
  // entry 5.
  unsigned n, m;
  // 128 units are 8192 MB; the largest value used here, 0x8000, is 2097152 MB.
  uint16_t units;
  uint16_t alternate = 0;
  // In the cases below, the alternate size counts only when this byte is 1 and bit 0 of HOB byte
  // 376 is set.
  uint8_t byte_385 = 0;
};

// An expected entry as the format defines it: present (64) with size, speed and range, or
// absent (72); bytes 37 to 39 are 0xFF in both.
struct Entry {
  bool present = false;
  // The KB range is inclusive: a 64 MB DIMM at address 0 ends at 65535.
  uint32_t size_mb = 0, speed = 0, start_kb = 0, end_kb = 0;
};

// Builds the record from the case's literal values instead of the driver's arithmetic, so an error
// in the driver's address layout cannot cancel out.
std::vector<uint8_t> ExpectedRecord(const Entry (&entries)[8], uint32_t last_kb) {
  // Starting from zeros makes every byte not set below an expected zero, including the 70 bytes
  // after the last entry, which ends at 48 + 8 * 58 = 512.
  std::vector<uint8_t> r(582, 0);
  r[3] = 6;
  Put(r, 25, last_kb, 4);
  r[29] = 1;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 48 + 58 * i;
    const Entry& e = entries[i];
    r[at + 37] = r[at + 38] = r[at + 39] = 0xFF;
    // An absent position keeps zeros for size, speed and range; only the 72 and the three 0xFF
    // bytes are set.
    if (!e.present) {
      Put(r, at, 72, 2);
      continue;
    }
    Put(r, at, 64, 2);
    // The 16-bit field holds sizes below 32768 MB. From there on it holds 32767 and the 32-bit
    // field at +8 carries the size: 8192 gives 8192 and 0, 32768 gives 32767 and 32768.
    Put(r, at + 2, e.size_mb >= 32768 ? 32767 : e.size_mb, 2);
    r[at + 5] = 24;
    Put(r, at + 6, e.speed, 2);
    Put(r, at + 8, e.size_mb >= 32768 ? e.size_mb : 0, 4);
    Put(r, at + 12, e.speed, 2);
    Put(r, at + 29, e.start_kb, 4);
    Put(r, at + 33, e.end_kb, 4);
  }
  return r;
}

struct PopulationCase {
  const char* name;
  std::vector<Dimm> dimms;
  uint8_t byte_376, speed_code;
  Entry entries[8];
  // One less than the address after the last DIMM, or 0 when that address is 0, either because no
  // DIMM is present or because the total wraps at exactly 4 TB.
  uint32_t last_kb;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a raw byte dump.
void PrintTo(const PopulationCase& c, std::ostream* os) { *os << c.name; }
class PopulationTest : public MemoryTest, public ::testing::WithParamInterface<PopulationCase> {};

TEST_P(PopulationTest, RecordAsTheFormatDefinesIt) {
  const PopulationCase& c = GetParam();
  MemoryInfoHob hob;
  hob.data[376] = c.byte_376;
  hob.data[379] = c.speed_code;
  for (const Dimm& d : c.dimms) {
    hob.Size(d.n, d.m, d.units);
    // A zero alternate must not be written: channel 1 DIMM 0's alternate is at 158 + 12 = 170,
    // where channel 0 DIMM 0's size lies, so in the first case it would erase the 128 stored just
    // before.
    if (d.alternate) hob.Alternate(d.n, d.m, d.alternate);
    hob.DimmBytes(d.n, d.m, d.byte_385, 0);
  }
  AddHob(kMemoryInfoGuid, hob.data);
  Start();

  PublishSmbiosMemoryData(machine.system_table());

  const sim::SetVariableCall* w = Write(u"MEMORY DATA");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(sim::GuidEquals(w->guid, kSmbiosGuid));
  // 0x2 is boot-service access alone: the variable is neither non-volatile nor visible at runtime.
  EXPECT_EQ(w->attributes, 0x2u);
  EXPECT_EQ(w->size, 582u);
  const std::vector<uint8_t> expected = ExpectedRecord(c.entries, c.last_kb);
  // Stops the test on a length mismatch, so the loop below cannot index past the end of the
  // written data.
  ASSERT_EQ(w->data.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The entry number in the message is meaningful for bytes 48 to 511; header bytes also show as
    // entry 0, and trailing bytes as 8 or 9.
    EXPECT_EQ(w->data[i], expected[i]) << "record byte " << i << " (entry " << (i >= 48 ? (i - 48) / 58 : 0) << ")";
  }
}

constexpr uint32_t k8Gb = 8u * 1024 * 1024;  // KB
const Entry kAbsent{};

INSTANTIATE_TEST_SUITE_P(
    Populations, PopulationTest,
    ::testing::Values(
        PopulationCase{"TwoDimmsOf8GbOnChannels0And1",
                       {{0, 0, 128}, {1, 0, 128}},
                       0, 3,
                       {{true, 8192, 1600, 0, k8Gb - 1}, kAbsent, {true, 8192, 1600, k8Gb, 2 * k8Gb - 1}, kAbsent, kAbsent,
                        kAbsent, kAbsent, kAbsent},
                       2 * k8Gb - 1},
        PopulationCase{"A32GbDimmUsesTheExtendedSize",
                       {{2, 1, 512}},
                       0, 0,
                       {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, {true, 32768, 800, 0, 32u * 1024 * 1024 - 1}, kAbsent,
                        kAbsent},
                       32u * 1024 * 1024 - 1},
        PopulationCase{"SpeedCode9",
                       {{0, 1, 1}},
                       0, 9,
                       {kAbsent, {true, 64, 3200, 0, 65535}, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
                       65535},
        PopulationCase{"SpeedCode10LeavesTheSpeedZero",
                       {{0, 1, 1}},
                       0, 10,
                       {kAbsent, {true, 64, 0, 0, 65535}, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
                       65535},
        PopulationCase{"AlternateSizeWithBit0Set",
                       {{0, 0, 0, 32, 1}, {0, 1, 0, 16, 0}},
                       0x01, 1,
                       {{true, 2048, 1066, 0, 2048u * 1024 - 1}, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
                       2048u * 1024 - 1},
        // The alternate sizes (158 + 12 n + 2 m) lie one channel below the sizes (170 + 12 n +
        // 2 m): channel 1 DIMM 0's alternate is channel 0 DIMM 0's size, and channel 2 DIMM 1's is
        // channel 1 DIMM 1's size, 0, so that position stays absent.
        PopulationCase{"AlternateSizeOfChannel1IsChannel0sSize",
                       {{0, 0, 32, 0, 1}, {1, 0, 0, 0, 1}, {2, 1, 0, 0, 1}},
                       0x01, 1,
                       {{true, 2048, 1066, 0, 2048u * 1024 - 1}, kAbsent, {true, 2048, 1066, 2048u * 1024, 4096u * 1024 - 1},
                        kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
                       4096u * 1024 - 1},
        PopulationCase{"AlternateSizeWithBit0Clear",
                       {{0, 0, 0, 32, 1}},
                       0xFE, 1,
                       {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
                       0},
        PopulationCase{"NoDimm", {}, 0x01, 3, {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}, 0},
        // The running address is 32 bits of KB: 4 TB wraps to 0.
        PopulationCase{"AddressWrapsAt4Tb",
                       {{0, 0, 0x8000}, {0, 1, 0x8000}, {3, 1, 1}},
                       0, 6,
                       {{true, 2097152, 2400, 0, 0x7FFFFFFF}, {true, 2097152, 2400, 0x80000000, 0xFFFFFFFF}, kAbsent, kAbsent,
                        kAbsent, kAbsent, kAbsent, {true, 64, 2400, 0, 0xFFFF}},
                       0xFFFF},
        PopulationCase{"Exactly4TbEndsAtAddressZero",
                       {{1, 0, 0x8000}, {1, 1, 0x8000}},
                       0, 2,
                       {kAbsent, kAbsent, {true, 2097152, 1333, 0, 0x7FFFFFFF}, {true, 2097152, 1333, 0x80000000, 0xFFFFFFFF},
                        kAbsent, kAbsent, kAbsent, kAbsent},
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs every listed speed code through a complete publish on its own machine, and checks both
// speed fields of entry 0.
TEST(SmbiosMemoryData, SpeedTable) {
  const uint32_t speeds[10] = {800, 1066, 1333, 1600, 1866, 2133, 2400, 2666, 2933, 3200};
  for (uint8_t code = 0; code < 10; ++code) {
    // The driver's globals still refer to the previous iteration's machine, which is already
    // destroyed, so they are reset before a new one is built.
    harness::ResetDriverState();
    sim::Machine machine;
    MemoryInfoHob hob;
    hob.data[379] = code;
    // One 64 MB DIMM makes entry 0 present; an absent entry would carry no speed to compare.
    hob.Size(0, 0, 1);
    ASSERT_TRUE(machine.hobs().AddGuidHob(kMemoryInfoGuid, hob.data.data(), hob.data.size()));
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
    PublishSmbiosMemoryData(machine.system_table());
    const sim::Variable* v = machine.variables().Find(u"MEMORY DATA", kSmbiosGuid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Get(v->data, 48 + 6, 2), speeds[code]) << "code " << int(code);
    EXPECT_EQ(Get(v->data, 48 + 12, 2), speeds[code]) << "code " << int(code);
  }
  // The last machine died with its loop iteration, so this keeps later tests from inheriting
  // globals that refer to it.
  harness::ResetDriverState();
}

class SmbiosTest : public MemoryTest {};

// The HOB list holds a HOB with another GUID, so the publisher has to match on the GUID and write
// no variable at all, not even a record of absent entries as in the NoDimm case.
TEST_F(SmbiosTest, WithoutTheMemoryInfoHobNothingIsWritten) {
  AddHob(kTrainingGuid, TrainingPattern(64));
  Start();
  PublishSmbiosMemoryData(machine.system_table());
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace memory_test
