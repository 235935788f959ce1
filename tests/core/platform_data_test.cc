// The platform record's publication and readers, and the Setup copy with its per-socket option
// snapshot, on a simulated board.
#include "core/platform_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/firmware_services.h"
#include "tests/core/startup_fixture.h"

namespace core_test {
namespace {

// Setup byte bases of the ten per-socket options, as the Setup owner lays them out.
constexpr size_t kOptionBase[10] = {121, 125, 138, 142, 146, 150, 171, 175, 179, 183};

class PlatformDataTest : public StartupTest {
 protected:
  // Starts the board and points the service globals at it, as the entry point's first step does.
  void StartServices() {
    StartBoard();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
  }
};

// The snapshot holds option k of socket s at byte 4k + s: the Setup byte base(k) + s for a
// present socket, 1 for a present socket without a readable Setup, 0 for every other socket.
struct SnapshotCase {
  const char* name;
  std::array<uint8_t, 4> valid;
  enum { kStored, kMissing, kSecondReadFails } setup;
};

class SnapshotTest : public PlatformDataTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotTest, CopiesTheOptionsOfPresentSockets) {
  const SnapshotCase& c = GetParam();
  with_setup = c.setup != SnapshotCase::kMissing;
  with_platform_hob = false;
  StartServices();
  // The first read learns the size; the second, into the new buffer, fails.
  if (c.setup == SnapshotCase::kSecondReadFails) machine.faults().Add("GetVariable", "Setup", 1);
  std::memcpy(SocketValid, c.valid.data(), 4);
  // Stale bytes from before must not survive.
  std::memset(SocketOptionSnapshot, 0x77, sizeof SocketOptionSnapshot);

  LoadSetupAndSnapshot();

  const bool readable = c.setup == SnapshotCase::kStored;
  if (readable) {
    ASSERT_NE(SetupData, nullptr);
    EXPECT_EQ(SetupDataSize, setup.size());
    EXPECT_EQ(std::vector<uint8_t>(SetupData, SetupData + SetupDataSize), setup);
  } else {
    EXPECT_EQ(SetupData, nullptr);
    EXPECT_EQ(SetupDataSize, 0u);
  }
  for (size_t k = 0; k < 10; ++k) {
    for (size_t s = 0; s < 4; ++s) {
      const uint8_t expected = c.valid[s] != 1 ? 0 : readable ? SetupPattern(kOptionBase[k] + s) : 1;
      EXPECT_EQ(SocketOptionSnapshot[4 * k + s], expected) << "option " << k << " socket " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SnapshotTest,
    ::testing::Values(SnapshotCase{"TwoSocketsWithSetup", {1, 1, 0, 0}, SnapshotCase::kStored},
                      SnapshotCase{"TwoSocketsWithoutSetup", {1, 1, 0, 0}, SnapshotCase::kMissing},
                      SnapshotCase{"SecondReadFails", {1, 1, 0, 0}, SnapshotCase::kSecondReadFails},
                      SnapshotCase{"ValidTwoIsAbsent", {1, 2, 0, 1}, SnapshotCase::kStored},
                      SnapshotCase{"ValidTwoIsAbsentWithoutSetup", {2, 0, 1, 0}, SnapshotCase::kMissing}),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) { return std::string(info.param.name); });

// A stored Setup shorter than the option bytes: the bytes it has are copied, the ones past its
// end read as the no-Setup value, and SetupByte never reads past the buffer.
TEST_F(PlatformDataTest, ShortSetupIsReadWithinItsSize) {
  setup.resize(130);
  StartServices();
  SocketValid[0] = SocketValid[1] = 1;
  LoadSetupAndSnapshot();

  ASSERT_NE(SetupData, nullptr);
  ASSERT_EQ(SetupDataSize, 130u);
  EXPECT_EQ(SetupByte(129, 0x99), SetupPattern(129));
  EXPECT_EQ(SetupByte(130, 0x99), 0x99);
  EXPECT_EQ(SetupByte(293, 0x99), 0x99);
  for (size_t k = 0; k < 10; ++k) {
    for (size_t s = 0; s < 2; ++s) {
      const size_t byte = kOptionBase[k] + s;
      EXPECT_EQ(SocketOptionSnapshot[4 * k + s], byte < 130 ? SetupPattern(byte) : 1) << "option " << k;
    }
  }
  EXPECT_EQ(machine.boot().CheckPoolGuards(), 0u);
}

TEST_F(PlatformDataTest, SetupByteWithoutSetupIsTheDefault) {
  SetupData = nullptr;
  SetupDataSize = 1977;  // a size without a buffer must not be trusted
  EXPECT_EQ(SetupByte(0, 0x42), 0x42);
  EXPECT_EQ(SetupByte(206, 0), 0);
}

// Publication: the record is found through the protocol exactly as consumers find it, and its
// fields read little-endian at the producer's offsets.
TEST_F(PlatformDataTest, PublishedRecordIsFoundThroughTheProtocol) {
  auto put32 = [&](size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) record[at + i] = uint8_t(value >> (8 * i));
  };
  // Each field at its producer offset (socket entries at 343 + 52 s), with a value of its own.
  put32(306, 0x00A0B0C0);  // TsegSize
  for (size_t s = 0; s < 4; ++s) {
    record[343 + 52 * s] = uint8_t(0x30 + s);                 // Enabled
    record[345 + 52 * s] = uint8_t(0x20 + s);                 // BusBase
    put32(363 + 52 * s, 0x90000000u + uint32_t(s) * 0x100);  // LowMmioBase
    put32(367 + 52 * s, 0x9FFFFFFFu - uint32_t(s) * 0x100);  // LowMmioLimit
  }
  StartServices();
  EXPECT_EQ(LocateIioPlatformData(), nullptr);

  VOID* hob = nullptr;
  VOID* cursor = FindConfigurationTable(machine.system_table(), &kHobListGuid);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(FindNextGuidHob(&kIioPlatformDataHobGuid, &cursor), EFI_SUCCESS);
  hob = cursor;
  ASSERT_EQ(PublishIioPlatformData(hob), EFI_SUCCESS);

  const UINT8* located = LocateIioPlatformData();
  ASSERT_NE(located, nullptr);
  EXPECT_EQ(located, gIioPlatformData);
  EXPECT_EQ(RecordRead32(located, kRecordTsegSize), 0x00A0B0C0u);
  for (size_t s = 0; s < 4; ++s) {
    SCOPED_TRACE("socket " + std::to_string(s));
    EXPECT_EQ(RecordRead8(located, SocketEntryOffset(s, kSocketEntryEnabled)), 0x30 + s);
    EXPECT_EQ(RecordRead8(located, SocketEntryOffset(s, kSocketEntryBusBase)), 0x20 + s);
    EXPECT_EQ(RecordRead32(located, SocketEntryOffset(s, kSocketEntryLowMmioBase)), 0x90000000u + s * 0x100);
    EXPECT_EQ(RecordRead32(located, SocketEntryOffset(s, kSocketEntryLowMmioLimit)), 0x9FFFFFFFu - s * 0x100);
  }
  EXPECT_EQ(RecordRead8(located, kRecordFeatureLevel), 7);
}

}  // namespace
}  // namespace core_test
