// The image's memory routines (firmware/runtime.cc), compiled here under other names so that they
// run on the host without displacing the C library's.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#define memset FirmwareMemset
#define memcpy FirmwareMemcpy
#define memmove FirmwareMemmove
#define memcmp FirmwareMemcmp
#define _fltused FirmwareFltused
#include "firmware/runtime.cc"
#undef memset
#undef memcpy
#undef memmove
#undef memcmp
#undef _fltused

namespace {

using Buffer = std::array<uint8_t, 16>;

Buffer Counting() {
  Buffer b;
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

TEST(FirmwareRuntime, SetAndCopyTouchExactlyTheirBytes) {
  Buffer b = Counting();
  EXPECT_EQ(FirmwareMemset(b.data() + 3, 0x1A5, 4), b.data() + 3);  // only the low byte counts
  EXPECT_EQ(b, (Buffer{1, 2, 3, 0xA5, 0xA5, 0xA5, 0xA5, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  Buffer d{};
  const Buffer s = Counting();
  EXPECT_EQ(FirmwareMemcpy(d.data() + 1, s.data(), 3), d.data() + 1);
  EXPECT_EQ(d, (Buffer{0, 1, 2, 3}));

  FirmwareMemset(b.data(), 0, 0);
  FirmwareMemcpy(b.data(), s.data(), 0);
  EXPECT_EQ(b[0], 1);
}

// Overlap in either direction, and the destination equal to the source.
TEST(FirmwareRuntime, MoveHandlesOverlap) {
  struct Case {
    size_t dest;
    size_t src;
    size_t count;
  };
  for (const Case c : {Case{2, 0, 10}, Case{0, 2, 10}, Case{5, 5, 8}, Case{1, 0, 15}, Case{0, 1, 15}, Case{8, 0, 8}}) {
    SCOPED_TRACE(testing::Message() << "dest " << c.dest << " src " << c.src << " count " << c.count);
    Buffer expected = Counting();
    std::memmove(expected.data() + c.dest, expected.data() + c.src, c.count);
    Buffer actual = Counting();
    EXPECT_EQ(FirmwareMemmove(actual.data() + c.dest, actual.data() + c.src, c.count), actual.data() + c.dest);
    EXPECT_EQ(actual, expected);
  }
}

// Bytes compare as unsigned char: 0x80 is greater than 0x7F.
TEST(FirmwareRuntime, CompareOrdersBytesAsUnsigned) {
  struct Case {
    std::array<uint8_t, 3> a;
    std::array<uint8_t, 3> b;
    size_t count;
    int sign;
  };
  for (const Case c : {Case{{1, 2, 3}, {1, 2, 3}, 3, 0}, Case{{1, 2, 3}, {1, 2, 4}, 3, -1}, Case{{1, 9, 0}, {1, 2, 9}, 3, 1},
                       Case{{0x80, 0, 0}, {0x7F, 0, 0}, 1, 1}, Case{{0x00, 0, 0}, {0xFF, 0, 0}, 1, -1},
                       Case{{1, 2, 3}, {1, 2, 4}, 2, 0}, Case{{5, 0, 0}, {6, 0, 0}, 0, 0}}) {
    const int result = FirmwareMemcmp(c.a.data(), c.b.data(), c.count);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << int{c.a[0]} << " vs " << int{c.b[0]} << " over " << c.count;
  }
}

}  // namespace
