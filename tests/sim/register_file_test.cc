// Sparse register file: values across line boundaries, the end of the file, and the word walk
// the S3 comparison relies on.
#include "sim/register_file.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(RegisterFileTest, RefillGivesTheImageWhateverLinesEitherSideHolds) {
  RegisterFile image(0x1000);
  image.Store(0x00, 4, 0x80861234);
  image.Store(0x400, 2, 0xBEEF);
  // Refilled with lines of its own the image lacks (0x80, 0xFC0), with a line both hold (0x00),
  // with one only the image holds (0x400), and for a file of another size.
  RegisterFile used(0x1000);
  used.Store(0x04, 4, 0xFFFFFFFF);
  used.Store(0x80, 4, 0x11);
  used.Store(0xFC0, 8, ~0ULL);
  RegisterFile superset(0x1000);
  superset.Store(0x00, 1, 0xAA);
  superset.Store(0x400, 1, 0xAA);
  superset.Store(0xA00, 1, 0xAA);
  RegisterFile other_size(0x2000);
  other_size.Store(0x1800, 4, 7);
  for (RegisterFile* file : {&used, &superset, &other_size}) {
    file->RefillFrom(image);
    EXPECT_TRUE(*file == image);
    EXPECT_EQ(file->Load(0x00, 4), 0x80861234u);
    EXPECT_EQ(file->Load(0x400, 2), 0xBEEFu);
    EXPECT_EQ(file->Load(0x80, 4), 0u);
    EXPECT_EQ(file->Load(0xA00, 1), 0u);
    EXPECT_EQ(file->Load(0xFC0, 8), 0u);
    EXPECT_EQ(file->size(), 0x1000u);
  }
  // A refilled file still takes stores, on its kept lines and on new ones.
  superset.Store(0xA00, 4, 0x55);
  superset.Store(0x200, 4, 0x66);
  EXPECT_EQ(superset.Load(0xA00, 4), 0x55u);
  EXPECT_EQ(superset.Load(0x200, 4), 0x66u);
  EXPECT_EQ(superset.Load(0x00, 4), 0x80861234u);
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

// Lines past the first 64 are kept apart from those below (found by search rather than by the
// bitmap); a file of both, with a partial last line, against a plain byte array.
TEST(RegisterFileTest, HoldsWhatAPlainArrayHoldsOverLowAndHighLines) {
  constexpr size_t kSize = 0x2010;
  RegisterFile file(kSize);
  std::vector<uint8_t> plain(kSize, 0);
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 4000; ++step) {
    const unsigned bytes = 1u << (next() >> 16) % 4;
    // Offsets cluster on a few lines on either side of line 64 and at the end, so that lines are
    // made in every order, rewritten, and cleared back to zero.
    static constexpr size_t kAround[] = {0x0, 0x7C0, 0xFF8, 0x1000, 0x1040, 0x1FC0, 0x2000, 0x200C};
    const size_t at = kAround[(next() >> 16) % 8] + (next() >> 16) % 0x48;
    const uint64_t value = (next() >> 16) % 3 == 0 ? 0 : (uint64_t{next()} << 32 | next());
    if ((next() >> 16) % 5 == 0) {
      file.StoreByte(at, static_cast<uint8_t>(value));
      if (at < kSize) plain[at] = static_cast<uint8_t>(value);
    } else {
      file.Store(at, bytes, value);
      for (unsigned i = 0; i < bytes && at + i < kSize; ++i) plain[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    const size_t probe = kAround[(next() >> 16) % 8] + (next() >> 16) % 0x48;
    const unsigned width = 1u << (next() >> 16) % 4;
    uint64_t expected = 0;
    for (unsigned i = 0; i < width && probe + i < kSize; ++i) expected |= uint64_t{plain[probe + i]} << (8 * i);
    ASSERT_EQ(file.Load(probe, width), expected) << "step " << step << " at 0x" << std::hex << probe;
  }
  EXPECT_EQ(file.Bytes(), plain);
  RegisterFile copy = file;
  EXPECT_TRUE(copy == file);
  copy.Store(0x1FFC, 4, ~file.Load(0x1FFC, 4));
  EXPECT_FALSE(copy == file);

  // A file of one line copied over one of many and back, and a moved-from file left empty.
  RegisterFile small(kSize);
  small.Store(0x1010, 4, 7);
  copy = small;
  EXPECT_EQ(copy.Bytes(), small.Bytes());
  RegisterFile moved = std::move(file);
  EXPECT_EQ(moved.Bytes(), plain);
  EXPECT_TRUE(file == RegisterFile(kSize));
  small = moved;
  EXPECT_EQ(small.Bytes(), plain);
  moved = std::move(copy);
  EXPECT_EQ(moved.Load(0x1010, 4), 7u);
  EXPECT_EQ(moved.Load(0x0, 8), 0u);
}

}  // namespace
}  // namespace sim
