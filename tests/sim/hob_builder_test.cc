// HOB list builder: PI layout, order, lengths, raw HOBs and buffer ownership.
#include "sim/hob_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hob.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr EFI_GUID kPlatformRecordGuid = {0x7FF396A1, 0xEE7D, 0x431E, {0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0}};
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Steps from header to header by HobLength, so it only works when the lengths chain exactly to the
// next HOB. The 64-step guard ends the walk on a list with no end HOB.
std::vector<const EFI_HOB_GENERIC_HEADER*> Walk(const void* list) {
  std::vector<const EFI_HOB_GENERIC_HEADER*> hobs;
  const auto* p = static_cast<const uint8_t*>(list);
  for (int guard = 0; guard < 64; ++guard) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    hobs.push_back(h);
    // The header was pushed before this check, so the end HOB is part of the result. A zero length
    // would leave p on the same header for good.
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength == 0) break;
    p += h->HobLength;
  }
  return hobs;
}

TEST(HobBuilderTest, HandOffFirstGuidHobsInOrderEndLast) {
  Machine machine;
  HobBuilder& hobs = machine.hobs();
  std::vector<uint8_t> record(851);
  // The values wrap at 256, so the last byte, index 850, is 0x52. A zero right after it can only
  // be padding, not more of the pattern.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(hobs.AddGuidHob(kPlatformRecordGuid, record.data(), record.size()));
  // Null data with length 0 is accepted and gives a GUID HOB that is only its 24-byte header.
  ASSERT_TRUE(hobs.AddGuidHob(kOtherGuid, nullptr, 0));
  // Eight bytes of body. AddHob puts the 8-byte generic header in front, which gives the length of
  // 16 expected below.
  const uint32_t cpu_body[2] = {0x2E, 0x10};
  ASSERT_TRUE(hobs.AddHob(EFI_HOB_TYPE_CPU, cpu_body, sizeof cpu_body));
  void* list = hobs.Finish();
  ASSERT_NE(list, nullptr);

  const auto walked = Walk(list);
  ASSERT_EQ(walked.size(), 5u);
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(walked[0]);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The 8-byte header, two 32-bit fields and five 64-bit addresses: 8 + 8 + 40 = 56.
  EXPECT_EQ(handoff->Header.HobLength, 56);
  EXPECT_EQ(handoff->Version, 9u);
  // The field holds the address of the end HOB itself, not the address just past it.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(walked[4]));

  // 851 bytes of data after a 24-byte GUID HOB header: 875, padded to 880.
  const auto* record_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(walked[1]);
  EXPECT_EQ(record_hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(record_hob->Header.HobLength, 880);
  EXPECT_EQ(std::memcmp(&record_hob->Name, &kPlatformRecordGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(record_hob + 1, record.data(), record.size()), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(record_hob + 1)[851], 0) << "padding is zero";

  EXPECT_EQ(walked[2]->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(walked[2]->HobLength, 24);
  EXPECT_EQ(walked[3]->HobType, EFI_HOB_TYPE_CPU);
  EXPECT_EQ(walked[3]->HobLength, 16);
  EXPECT_EQ(walked[4]->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(walked[4]->HobLength, 8);
  for (const auto* h : walked) EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 8, 0u);
  // The size counts the hand-off and end HOBs as well as the added ones, 984 bytes here.
  EXPECT_EQ(hobs.size(), 56u + 880 + 24 + 16 + 8);
}

TEST(HobBuilderTest, RawHobsAreCopiedExactlyAndTheListIsFixedOnceFinished) {
  Machine machine;
  HobBuilder& hobs = machine.hobs();
  // A GUID HOB whose length claims less than its own header: malformed on purpose.
  const uint8_t raw[12] = {0x04, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  ASSERT_TRUE(hobs.AddRaw(raw, sizeof raw));
  const auto* list = static_cast<const uint8_t*>(hobs.Finish());
  EXPECT_EQ(std::memcmp(list + 56, raw, sizeof raw), 0);
  // Raw bytes are not padded to 8, so the end HOB follows directly at offset 56 + 12 = 68.
  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list + 56 + sizeof raw);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);

  // A second Finish returns the same list and adds no second end HOB, so the size stays 76 after
  // the refused additions.
  EXPECT_EQ(hobs.Finish(), list);
  EXPECT_FALSE(hobs.AddGuidHob(kOtherGuid, raw, sizeof raw));
  EXPECT_FALSE(hobs.AddRaw(raw, sizeof raw));
  EXPECT_EQ(hobs.size(), 56u + sizeof raw + 8);
}

TEST(HobBuilderTest, RefusesHobsLongerThanTheSixteenBitLength) {
  Machine machine;
  std::vector<uint8_t> big(0x10000);
  EXPECT_FALSE(machine.hobs().AddGuidHob(kOtherGuid, big.data(), big.size()));
  // 0xFFF8 is the largest multiple of 8 that fits in 16 bits. One more data byte makes 0xFFF9,
  // which pads to 0x10000 and no longer fits.
  EXPECT_TRUE(machine.hobs().AddGuidHob(kOtherGuid, big.data(), 0xFFF8 - 24));
  EXPECT_FALSE(machine.hobs().AddGuidHob(kOtherGuid, big.data(), 0xFFF8 - 23));
}

TEST(HobBuilderTest, HandOffDescribesTheBoardsMemoryWhenGiven) {
  Machine machine;
  machine.hobs().SetBootMode(0x11);  // S3 resume
  // The arguments are bottom, top, free bottom and free top, while the structure stores each top
  // before its bottom. Four different values make a swap visible.
  machine.hobs().SetMemory(0x100000, 0x7F000000, 0x200000, 0x7E000000);
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(machine.hobs().Finish());
  EXPECT_EQ(handoff->BootMode, 0x11u);
  EXPECT_EQ(handoff->EfiMemoryBottom, 0x100000u);
  EXPECT_EQ(handoff->EfiMemoryTop, 0x7F000000u);
  EXPECT_EQ(handoff->EfiFreeMemoryBottom, 0x200000u);
  EXPECT_EQ(handoff->EfiFreeMemoryTop, 0x7E000000u);
}

// A reset builder lays its next list over the last one's bytes: what the new list holds must be
// exactly what it was given, whether the last list had other bytes there, was written into by its
// reader, or ran further.
TEST(HobBuilderTest, AListBuiltAfterAResetHoldsOnlyItsOwnBytes) {
  // One byte longer than the second record, yet both pad to 880. Its last 0xEE therefore lies
  // where the second list has padding, which must be cleared again.
  std::vector<uint8_t> first(851, 0xEE);
  std::vector<uint8_t> second(850);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
  const uint8_t raw[12] = {0x04, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  // Uses EXPECT because a failing ASSERT does a plain return, which does not compile in a lambda
  // that returns a value.
  auto lay_out = [&](HobBuilder& hobs) {
    EXPECT_TRUE(hobs.AddGuidHob(kPlatformRecordGuid, second.data(), second.size()));
    EXPECT_TRUE(hobs.AddRaw(raw, sizeof raw));
    return static_cast<const uint8_t*>(hobs.Finish());
  };
  Machine fresh;
  const uint8_t* expected = lay_out(fresh.hobs());
  const size_t size = fresh.hobs().size();

  Machine machine;
  HobBuilder& hobs = machine.hobs();
  ASSERT_TRUE(hobs.AddGuidHob(kPlatformRecordGuid, first.data(), first.size()));
  // With this second HOB the first list is 56 + 880 + 880 + 8 = 1824 bytes against 956 for the
  // next, so the raw HOB and the end HOB land on old data.
  ASSERT_TRUE(hobs.AddGuidHob(kOtherGuid, first.data(), first.size()));
  auto* written = static_cast<uint8_t*>(hobs.Finish());
  written[56 + 24 + 3] = 0x55;  // the reader wrote into the data
  hobs.Reset();
  EXPECT_FALSE(hobs.finished());
  EXPECT_EQ(hobs.size(), 0u);
  const uint8_t* list = lay_out(hobs);
  // Must stop the test on a mismatch, since the comparison below reads this many bytes from both
  // lists.
  ASSERT_EQ(hobs.size(), size);
  // The hand-off HOB names the list's own addresses; everything after it is the same bytes.
  EXPECT_EQ(std::memcmp(list + 56, expected + 56, size - 56), 0);
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(list + size - 8));
  // SetMemory was not called, so the memory top is the address just past the list.
  EXPECT_EQ(handoff->EfiMemoryTop, reinterpret_cast<uintptr_t>(list + size));
}

}  // namespace
}  // namespace sim
