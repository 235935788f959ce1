// Sparse register file: values across line boundaries, the end of the file, and the word walk
// the S3 comparison relies on.
#include "sim/register_file.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

TEST(RegisterFileTest, LoadsAndStoresAcrossLinesAndStopAtTheEnd) {
  RegisterFile file(0x1000);
  EXPECT_EQ(file.Load(0x7FC, 8), 0u) << "never-set bytes read 0";
  file.Store(0x3E, 4, 0xAABBCCDD);  // two bytes in each of lines 0 and 1
  EXPECT_EQ(file.Load(0x3E, 4), 0xAABBCCDDu);
  EXPECT_EQ(file.Load(0x3C, 8), 0x0000AABBCCDD0000ull);
  file.Store(0xFFE, 4, 0x11223344);  // the last two bytes are past the end and dropped
  EXPECT_EQ(file.Load(0xFFE, 4), 0x3344u);
  EXPECT_EQ(file[0x1000], 0u);
  file.Store(0x3E, 2, 0);
  EXPECT_EQ(file.Load(0x3C, 8), 0x0000AABB00000000ull);
  EXPECT_EQ(file.Bytes().size(), 0x1000u);
  EXPECT_EQ(file.Bytes()[0x41], 0xAAu);
}

TEST(RegisterFileTest, EqualityIgnoresWhichLinesHoldZeros) {
  RegisterFile a(0x100), b(0x100);
  a.Store(0x80, 4, 0x12345678);
  a.Store(0x80, 4, 0);  // a holds a line of zeros, b none
  EXPECT_TRUE(a == b);
  b.Store(0xFF, 1, 1);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(RegisterFile(0x100) == RegisterFile(0x200));
}

TEST(RegisterFileTest, DifferentWordsComeInOffsetOrderFromEitherSide) {
  RegisterFile boot(0x1000), replayed(0x1000);
  boot.Store(0x10, 4, 1);       // only boot holds line 0
  replayed.Store(0x804, 4, 2);  // only the replay holds line 32
  boot.Store(0x400, 4, 3);      // both hold line 16, one word differs
  replayed.Store(0x400, 4, 3);
  boot.Store(0x43C, 4, 4);
  std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> seen;
  boot.ForEachDifferentWord(replayed, [&](size_t offset, uint32_t b, uint32_t r) { seen.push_back({offset, {b, r}}); });
  const std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> expected = {
      {0x10, {1, 0}}, {0x43C, {4, 0}}, {0x804, {0, 2}}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace sim
