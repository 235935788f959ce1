// "MemoryInfo" and "MrcNvramData": the record's fields and DIMM table from the memory-info HOB, and
// the training data stored only when its compared bytes changed.
#include "tests/memory/memory_fixture.h"

#include <algorithm>

#include "core/entry_point.h"
#include "sim/boot_services.h"

namespace memory_test {
namespace {

constexpr size_t kImage = 12215;  // 532-byte header + one 11683-byte block

// A population with every field distinct: DIMM e = 2 n + m has size 0x80 + e units and per-DIMM
// bytes 0x10 + e (385) and 0x20 + e (386).
MemoryInfoHob Population() {
  MemoryInfoHob hob;
  hob.data[2] = 0x5A;
  Put(hob.data, 6, 0x0400, 2);  // 1024 x 64 MB
  hob.data[376] = 0x81;
  hob.data[378] = 1;
  hob.data[379] = 3;
  hob.data[441] = 5;
  for (unsigned n = 0; n < 4; ++n) {
    for (unsigned m = 0; m < 2; ++m) {
      const unsigned e = 2 * n + m;
      hob.Size(n, m, uint16_t(0x80 + e));
      hob.DimmBytes(n, m, uint8_t(0x10 + e), uint8_t(0x20 + e));
    }
  }
  return hob;
}

// The record as the format defines it for Population(), DIMM table included or not.
std::vector<uint8_t> ExpectedRecord(bool dimm_table, uint16_t speed = 5) {
  std::vector<uint8_t> r(137, 0);
  Put(r, 0, speed, 2);
  Put(r, 2, 0x81, 2);
  Put(r, 4, 65536, 4);
  r[8] = 0x5A;
  if (dimm_table) {
    for (unsigned e = 0; e < 8; ++e) {
      r[9 + 4 * e] = uint8_t(0x20 + e);
      r[10 + 4 * e] = uint8_t(0x10 + e);
      Put(r, 11 + 4 * e, (0x80 + e) * 64, 2);
    }
  }
  return r;
}

class MemoryInfoTest : public MemoryTest {};

struct RecordCase {
  const char* name;
  uint8_t byte_378, byte_379, byte_441;
  bool dimm_table;
  uint16_t speed;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
class RecordTest : public MemoryTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, FieldsAndDimmTable) {
  const RecordCase& c = GetParam();
  MemoryInfoHob hob = Population();
  hob.data[378] = c.byte_378;
  hob.data[379] = c.byte_379;
  hob.data[441] = c.byte_441;
  AddHob(kMemoryInfoGuid, hob.data);
  Start();

  PublishMemoryInfo(hob_list);

  const sim::Variable* v = machine.variables().Find(u"MemoryInfo", kMemoryInfoGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 0x6u);
  EXPECT_EQ(v->data, ExpectedRecord(c.dimm_table, c.speed));
}

INSTANTIATE_TEST_SUITE_P(
    Populations, RecordTest,
    ::testing::Values(RecordCase{"SecondSpeedLarger", 1, 3, 5, true, 5}, RecordCase{"FirstSpeedLarger", 1, 5, 3, true, 5},
                      RecordCase{"Byte378Zero", 0, 3, 5, false, 5}, RecordCase{"AnyNonZero378", 0x80, 9, 0, true, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// A DIMM of 64 GB or more does not fit the 16-bit size of the shared format: it wraps.
TEST_F(MemoryInfoTest, DimmSizeWrapsAt64Gb) {
  MemoryInfoHob hob = Population();
  hob.Size(0, 0, 0x0400);  // 65536 MB
  hob.Size(3, 1, 0x0401);  // 65600 MB
  AddHob(kMemoryInfoGuid, hob.data);
  Start();
  PublishMemoryInfo(hob_list);
  const sim::Variable* v = machine.variables().Find(u"MemoryInfo", kMemoryInfoGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Get(v->data, 11, 2), 0u);
  EXPECT_EQ(Get(v->data, 11 + 4 * 7, 2), 64u);
}

// A memory-info HOB shorter than the offsets read gives 0 for what it does not carry, never the
// bytes of the HOB behind it.
TEST_F(MemoryInfoTest, ShortMemoryInfoHobIsNotReadPastItsEnd) {
  MemoryInfoHob hob = Population();
  hob.data.resize(16);  // bytes 2 and 6 only
  AddHob(kMemoryInfoGuid, hob.data);
  AddHob(Guid("11111111-2222-3333-4444-555555555555"), std::vector<uint8_t>(512, 0xFF));
  Start();
  PublishMemoryInfo(hob_list);
  const sim::Variable* v = machine.variables().Find(u"MemoryInfo", kMemoryInfoGuid);
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> expected(137, 0);
  Put(expected, 4, 65536, 4);
  expected[8] = 0x5A;
  EXPECT_EQ(v->data, expected);
}

// The training data's compared bytes against "MrcNvramData" as stored.
struct StoredCase {
  const char* name;
  size_t stored_size;           // 0: nothing stored
  std::vector<size_t> changed;  // stored bytes that differ from the HOB's
  bool written;
};
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }
class TrainingTest : public MemoryTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(TrainingTest, WrittenOnlyWhenTheComparedBytesDiffer) {
  const StoredCase& c = GetParam();
  const std::vector<uint8_t> training = TrainingPattern();
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, training);
  if (c.stored_size) {
    std::vector<uint8_t> stored(training.begin(), training.begin() + std::min(c.stored_size, kImage));
    stored.resize(c.stored_size, 0x5C);
    for (size_t i : c.changed) stored[i] ^= 0xFF;
    machine.variables().Put(u"MrcNvramData", kTrainingGuid, 0x7, stored);
  }
  Start();

  PublishMemoryInfo(hob_list);

  if (!c.written) {
    EXPECT_EQ(Writes(), std::vector<std::string>{"MemoryInfo"});
    return;
  }
  // The training data first, "MemoryInfo" last; always the 12215-byte image, attributes 7.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"MrcNvramData", "MemoryInfo"}));
  const sim::SetVariableCall* w = Write(u"MrcNvramData");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(sim::GuidEquals(w->guid, kTrainingGuid));
  EXPECT_EQ(w->attributes, 0x7u);
  EXPECT_EQ(w->size, kImage);
  EXPECT_EQ(w->data, std::vector<uint8_t>(training.begin(), training.begin() + kImage));
  EXPECT_EQ(w->status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, TrainingTest,
    ::testing::Values(StoredCase{"FirstBoot", 0, {}, true}, StoredCase{"Identical", kImage, {}, false},
                      StoredCase{"LastFourBytesOfTheBlock", kImage, {12211, 12212, 12213, 12214}, false},
                      StoredCase{"LastComparedByte", kImage, {12210}, true},
                      StoredCase{"FirstHeaderByte", kImage, {0}, true}, StoredCase{"LastHeaderByte", kImage, {531}, true},
                      StoredCase{"FirstBlockByte", kImage, {532}, true},
                      // Another size is not this image: rewritten as 12215 bytes, never more.
                      StoredCase{"ShorterByItsUncomparedTail", kImage - 4, {}, true},
                      StoredCase{"Short", 100, {}, true}, StoredCase{"Longer", 20000, {}, true},
                      StoredCase{"LongerThanTheBuffer", 50000, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A second boot sees what the first stored and writes nothing.
TEST_F(MemoryInfoTest, SecondBootWritesNoTrainingData) {
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, TrainingPattern());
  Start();
  PublishMemoryInfo(hob_list);
  PublishMemoryInfo(hob_list);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"MrcNvramData", "MemoryInfo", "MemoryInfo"}));
}

// A training HOB shorter than the 47264 bytes: only what it carries is taken, the rest is zero.
TEST_F(MemoryInfoTest, ShortTrainingHobIsNotReadPastItsEnd) {
  const std::vector<uint8_t> training = TrainingPattern(1000);
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, training);
  AddHob(Guid("11111111-2222-3333-4444-555555555555"), std::vector<uint8_t>(16384, 0xAB));
  Start();
  PublishMemoryInfo(hob_list);
  const sim::SetVariableCall* w = Write(u"MrcNvramData");
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> expected = training;  // 1000 is a multiple of 8: the HOB carries no padding
  expected.resize(kImage, 0);
  EXPECT_EQ(w->data, expected);
}

// Each HOB is searched from the first HOB of the list: a training HOB placed before the
// memory-info HOB is found all the same.
TEST_F(MemoryInfoTest, ATrainingHobBeforeTheMemoryInfoHobIsFound) {
  const std::vector<uint8_t> training = TrainingPattern();
  AddHob(kTrainingGuid, training);
  AddHob(kMemoryInfoGuid, Population().data);
  Start();
  PublishMemoryInfo(hob_list);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"MrcNvramData", "MemoryInfo"}));
  const sim::SetVariableCall* w = Write(u"MrcNvramData");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->data, std::vector<uint8_t>(training.begin(), training.begin() + kImage));
}

// Nothing stored reads as the zero-filled buffer: all-zero training data equals it and is not
// written on a first boot.
TEST_F(MemoryInfoTest, AllZeroTrainingDataOnAnEmptyStoreIsNotWritten) {
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, std::vector<uint8_t>(47264, 0));
  Start();
  PublishMemoryInfo(hob_list);
  EXPECT_EQ(Writes(), std::vector<std::string>{"MemoryInfo"});
}

// A training HOB longer than the 47264-byte buffers: only the buffer's worth is copied, and the
// image is its first 12215 bytes.
TEST_F(MemoryInfoTest, ATrainingHobLongerThanTheBufferIsCutToIt) {
  const std::vector<uint8_t> training = TrainingPattern(47264 + 800);
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, training);
  Start();
  PublishMemoryInfo(hob_list);
  const sim::SetVariableCall* w = Write(u"MrcNvramData");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->data, std::vector<uint8_t>(training.begin(), training.begin() + kImage));
  EXPECT_EQ(machine.boot().CheckPoolGuards(), 0u);
}

TEST_F(MemoryInfoTest, WithoutTheMemoryInfoHobNothingIsWritten) {
  AddHob(kTrainingGuid, TrainingPattern());
  Start();
  PublishMemoryInfo(hob_list);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(MemoryInfoTest, WithoutTheTrainingHobOnlyMemoryInfo) {
  AddHob(kMemoryInfoGuid, Population().data);
  Start();
  PublishMemoryInfo(hob_list);
  EXPECT_EQ(Writes(), std::vector<std::string>{"MemoryInfo"});
}

// The start-up publishes the memory information before it looks for the platform record, so a
// HOB list without that record still gets "MemoryInfo" and "MrcNvramData" written.
TEST_F(MemoryInfoTest, StartupWithoutThePlatformRecordStillPublishesMemoryInfo) {
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, TrainingPattern());
  machine.Start();
  EXPECT_EQ(IioInitEntryPoint(machine.image_handle(), machine.system_table()), EFI_NOT_FOUND);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"MrcNvramData", "MemoryInfo"}));
}

// Pool exhausted after N allocations (record, training copy, stored copy): without the record no
// "MemoryInfo"; without both training buffers no comparison and no "MrcNvramData".
struct PoolCase {
  uint64_t allowed;
  std::vector<std::string> writes;
};
class PoolTest : public MemoryTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolTest, WritesWhatItHasBuffersFor) {
  AddHob(kMemoryInfoGuid, Population().data);
  AddHob(kTrainingGuid, TrainingPattern());
  Start();
  machine.faults().Add("AllocatePool", "", GetParam().allowed);
  PublishMemoryInfo(hob_list);
  EXPECT_EQ(Writes(), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Allocations, PoolTest,
                         ::testing::Values(PoolCase{0, {}}, PoolCase{1, {"MemoryInfo"}}, PoolCase{2, {"MemoryInfo"}},
                                           PoolCase{3, {"MrcNvramData", "MemoryInfo"}}),
                         [](const auto& info) { return "After" + std::to_string(info.param.allowed); });

}  // namespace
}  // namespace memory_test
