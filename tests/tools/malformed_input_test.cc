// The malformed inputs the driver meets at start-up and in its notifications, one table per kind
// of input, each row one fault class, each run through the whole start-up on the simulated machine
// (the sanitizer build runs these too). Every row states what the driver does with that input, as
// a relation to a well-formed board where one exists: a HOB shorter than its fields reads as the
// same HOB with zeros there, a HOB the walk cannot step over hides everything behind it, a variable
// of an unexpected size is replaced by the driver's own size or left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acpi/setup_driven.h"
#include "core/platform_data.h"
#include "harness/boot/actions.h"
#include "harness/board/board.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "memory/memory_info.h"
#include "platform/hob.h"
#include "platform/status_code.h"
#include "sim/boot_services.h"
#include "sim/dmar_data.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace harness {
namespace {

const EFI_GUID kCspResetTypeGuid = kSetupChangeEventGroupGuid;

// A board whose stores take a 64 KiB variable (the largest size a row tries).
Board RoomyBoard(Board board = DefaultBoard()) {
  board.variable_store.max_variable_size = 0x20000;
  board.variable_store.volatile_store_size = 0x40000;
  board.variable_store.store_size = 0x80000;
  return board;
}

struct Booted {
  std::unique_ptr<sim::Machine> machine;
  EFI_STATUS status = 0;
};

Booted BootBoard(const Board& board) {
  Booted booted;
  std::string error;
  booted.machine = BuildMachine(board, &error);
  EXPECT_NE(booted.machine, nullptr) << error;
  if (booted.machine) booted.status = Boot(*booted.machine, board.socket_loop_count);
  return booted;
}

void Act(sim::Machine& machine, const char* option, const std::string& argument) {
  Action action;
  std::string error;
  ASSERT_TRUE(ParseAction(option, argument, &action, &error)) << error;
  (void)RunAction(machine, action);
}

std::optional<std::vector<uint8_t>> Stored(sim::Machine& machine, const std::u16string& name, const EFI_GUID& guid) {
  const sim::Variable* variable = machine.variables().Find(name, guid);
  if (variable == nullptr) return std::nullopt;
  return variable->data;
}

size_t Writes(sim::Machine& machine, const std::u16string& name) {
  size_t count = 0;
  for (const sim::SetVariableCall& call : machine.variables().set_log()) count += call.name == name ? 1 : 0;
  return count;
}

// What the sanitizers cannot see but the simulator can: pool freed that was not the driver's, or
// written past its end.
void ExpectNoSimulatorFinding(sim::Machine& machine) {
  EXPECT_TRUE(machine.boot().pool_faults().empty());
  EXPECT_EQ(machine.boot().CheckPoolGuards(), 0u);
  EXPECT_TRUE(machine.dmar_data().damaged_guards().empty());
}

std::vector<uint8_t> RawHob(uint16_t type, uint16_t length, size_t bytes) {
  std::vector<uint8_t> hob(bytes, 0x5A);
  hob[0] = static_cast<uint8_t>(type);
  hob[1] = static_cast<uint8_t>(type >> 8);
  hob[2] = static_cast<uint8_t>(length);
  hob[3] = static_cast<uint8_t>(length >> 8);
  return hob;
}

// ---- HOBs ---------------------------------------------------------------------------------------

// Malformed HOBs ahead of the board's own. A length the walk cannot step over (below the 8-byte
// header) ends the walk there, so the start-up finds no platform HOB and fails as without one; a
// GUID HOB too short for its name is stepped over; a HOB of a length that is no multiple of 8
// leaves every HOB after it misaligned, and they read exactly as aligned ones.
struct LeadingHobCase {
  const char* name;
  std::vector<uint8_t> hob;
  bool hides_the_rest;
};

class LeadingHobTest : public testing::TestWithParam<LeadingHobCase> {};

TEST_P(LeadingHobTest, EndsTheWalkOrReadsAsWithout) {
  Board board = DefaultBoard();
  board.hobs.push_back({kDevice4FeatureHobGuid, {1}});
  const Booted clean = BootBoard(board);
  ASSERT_EQ(clean.status, EFI_SUCCESS);

  board.leading_raw_hobs.push_back(GetParam().hob);
  const Booted booted = BootBoard(board);
  sim::Machine& machine = *booted.machine;
  ExpectNoSimulatorFinding(machine);
  if (GetParam().hides_the_rest) {
    EXPECT_EQ(booted.status, EFI_NOT_FOUND);
    EXPECT_FALSE(Stored(machine, u"MemoryInfo", kMemoryInfoHobGuid));
    EXPECT_FALSE(Stored(machine, u"SetupCpuFeatures", kSetupVariableGuid));
    return;
  }
  EXPECT_EQ(booted.status, EFI_SUCCESS);
  ASSERT_NE(gIioPlatformData, nullptr);
  const std::vector<uint8_t> record(gIioPlatformData, gIioPlatformData + kIioPlatformDataSize);
  EXPECT_EQ(record, BuildPlatformRecordBytes(*board.platform_record));
  EXPECT_EQ(Stored(machine, u"MemoryInfo", kMemoryInfoHobGuid), Stored(*clean.machine, u"MemoryInfo", kMemoryInfoHobGuid));
  EXPECT_EQ(Stored(machine, u"MrcNvramData", kMrcNvramDataGuid), Stored(*clean.machine, u"MrcNvramData", kMrcNvramDataGuid));
  // Setup byte 205 comes from the device-4 HOB, misaligned or not.
  const auto setup = Stored(machine, u"Setup", kSetupVariableGuid);
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)[kSetupDevice4FeatureSupported], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LeadingHobTest,
    testing::Values(LeadingHobCase{"ZeroLength", RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 0, 8), true},
                    LeadingHobCase{"ShorterThanItsHeader", RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 7, 8), true},
                    LeadingHobCase{"GuidHobWithoutRoomForItsName", RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 16, 16), false},
                    LeadingHobCase{"OddLengthMisalignsEveryHobAfterIt", RawHob(0x0003, 9, 9), false},
                    LeadingHobCase{"LengthOfFourMod8", RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 28, 28), false}),
    [](const testing::TestParamInfo<LeadingHobCase>& info) { return std::string(info.param.name); });

// A GUID HOB shorter than the fields the driver reads from it: the bytes it does not carry read as
// 0, never as the bytes of the HOB behind it. Each row compares with the same HOB carried at full
// length with those bytes zero.
struct ShortHobCase {
  const char* name;
  void (*shorten)(Board& board);        // the short HOB
  void (*zero_filled)(Board& board);    // the full-length HOB with zeros past the short one's end
  const char16_t* variable;             // what the driver makes of the HOB
  EFI_GUID guid;
};

class ShortHobTest : public testing::TestWithParam<ShortHobCase> {};

TEST_P(ShortHobTest, ReadsAsTheSameHobWithZerosPastItsEnd) {
  Board shortened = DefaultBoard();
  // A HOB full of ones behind the short one, whose bytes must not be read for it.
  shortened.hobs.push_back({{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}},
                            std::vector<uint8_t>(1024, 0xFF)});
  Board zero_filled = shortened;
  GetParam().shorten(shortened);
  GetParam().zero_filled(zero_filled);
  const Booted a = BootBoard(shortened);
  const Booted b = BootBoard(zero_filled);
  ASSERT_EQ(a.status, EFI_SUCCESS);
  ASSERT_EQ(b.status, EFI_SUCCESS);
  ExpectNoSimulatorFinding(*a.machine);
  const auto got = Stored(*a.machine, GetParam().variable, GetParam().guid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got, Stored(*b.machine, GetParam().variable, GetParam().guid));
}

INSTANTIATE_TEST_SUITE_P(
    Hobs, ShortHobTest,
    testing::Values(
        // The memory-info HOB cut after its size field (bytes 0 to 7 of 442).
        ShortHobCase{"MemoryInfoCutAfterItsSize", [](Board& b) { b.memory_info->length = 8; },
                     [](Board& b) {
                       const std::vector<uint8_t> full = BuildMemoryInfoBytes(*b.memory_info);
                       b.memory_info->dimms.clear();
                       b.memory_info->byte_376 = b.memory_info->byte_378 = 0;
                       b.memory_info->speed_code = b.memory_info->speed_code_2 = 0;
                       b.memory_info->bytes.clear();
                       for (uint32_t i = 0; i < 8; ++i) b.memory_info->bytes[i] = full[i];
                       for (uint32_t i = 8; i < full.size(); ++i) b.memory_info->bytes[i] = 0;
                     },
                     u"MemoryInfo", kMemoryInfoHobGuid},
        ShortHobCase{"MemoryInfoWithoutData", [](Board& b) { b.memory_info->length = 0; },
                     [](Board& b) {
                       const size_t size = BuildMemoryInfoBytes(*b.memory_info).size();
                       b.memory_info.emplace();
                       for (uint32_t i = 0; i < size; ++i) b.memory_info->bytes[i] = 0;
                     },
                     u"MemoryInfo", kMemoryInfoHobGuid},
        // The training HOB cut inside the first block the image compares.
        ShortHobCase{"TrainingDataCutInsideTheImage", [](Board& b) { b.training_data->size = 5000; },
                     [](Board& b) {
                       const std::vector<uint8_t> full = BuildTrainingDataBytes(*b.training_data);
                       for (uint32_t i = 5000; i < full.size(); ++i) b.training_data->bytes[i] = 0;
                     },
                     u"MrcNvramData", kMrcNvramDataGuid},
        // The device-4 HOB without its data byte reads as a 0 there.
        ShortHobCase{"Device4HobWithoutItsByte", [](Board& b) { b.hobs.insert(b.hobs.begin(), {kDevice4FeatureHobGuid, {}}); },
                     [](Board& b) { b.hobs.insert(b.hobs.begin(), {kDevice4FeatureHobGuid, {0}}); }, u"Setup",
                     kSetupVariableGuid}),
    [](const testing::TestParamInfo<ShortHobCase>& info) { return std::string(info.param.name); });

// ---- SRAT ---------------------------------------------------------------------------------------

// The DMAR completion reads each present socket's proximity domain from the SRAT entry its
// processor count places it at; an entry the table does not hold in full gives that socket, and
// every one after it, domain 0. Four sockets, two threads each: sockets 0 to 3 at entries 0, 2, 4
// and 6.
struct SratCase {
  const char* name;
  std::vector<uint32_t> domains;  // the SRAT's processor entries
  bool x2apic;
  std::vector<uint32_t> expected;  // RHSA domain of sockets 0 to 3
};

class SratTest : public testing::TestWithParam<SratCase> {};

TEST_P(SratTest, EntriesPastTheTableGiveDomainZero) {
  LoadResult loaded = LoadBoard(std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/four-socket.json");
  ASSERT_TRUE(loaded) << loaded.error;
  Board board = *loaded.board;
  board.acpi.srat = SratConfig{GetParam().domains, GetParam().x2apic};
  if (GetParam().x2apic) board.cpu.apic_base_msr |= 1u << 10;
  board.cpu_enumeration = {{0, 2}, {1, 2}, {2, 2}, {3, 2}};
  // Every socket's unit set up, so that every socket's structures are completed.
  board.socket_loop_count = 4;
  Booted booted = BootBoard(board);
  ASSERT_EQ(booted.status, EFI_SUCCESS);
  sim::Machine& machine = *booted.machine;
  machine.boot().SignalEventGroup(kVtdDmarEventGroupGuid);
  ExpectNoSimulatorFinding(machine);
  const sim::DmarData::Contents contents = machine.dmar_data().current();
  for (size_t socket = 0; socket < 4; ++socket) {
    EXPECT_EQ(contents.rhsa[3 - socket].domain, GetParam().expected[socket]) << "socket " << socket;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SratTest,
    testing::Values(SratCase{"EveryEntryInside", {10, 10, 11, 11, 12, 12, 13, 13}, false, {10, 11, 12, 13}},
                    SratCase{"LastSocketPastTheTable", {10, 10, 11, 11, 12, 12}, false, {10, 11, 12, 0}},
                    SratCase{"OnlySocketZeroInside", {10, 10}, false, {10, 0, 0, 0}},
                    SratCase{"NoEntries", {}, false, {0, 0, 0, 0}},
                    SratCase{"X2ApicEntriesPastTheTable", {20, 20, 21, 21, 22}, true, {20, 21, 22, 0}}),
    [](const testing::TestParamInfo<SratCase>& info) { return std::string(info.param.name); });

// ---- Variables ----------------------------------------------------------------------------------

// Sizes at and around what the driver reads, and the largest a variable can be.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// "Setup" of any size: the start-up succeeds and the write-back of byte 205 keeps the stored size
// and every other byte, and is not made for a Setup too short to hold byte 205. At a Setup-change
// signal a Setup of at most 1977 bytes is compared with the start-up snapshot: unchanged, it
// requests no reset; a changed per-port option it holds requests one. A larger Setup counts as
// unreadable at the signal, so its options compare as their default 1 with the snapshot the
// start-up took from the stored bytes: the default board's options are 0 there, and the first
// signal already requests the reset.
class SetupSizeTest : public testing::TestWithParam<uint32_t> {};

TEST_P(SetupSizeTest, KeepsItsSizeAndRequestsAResetOnlyForAReadableChange) {
  const uint32_t size = GetParam();
  Board board = RoomyBoard();
  board.hobs.push_back({kDevice4FeatureHobGuid, {1}});
  board.setup->size = size;
  const std::vector<uint8_t> stored = BuildSetupBytes(*board.setup);
  ASSERT_EQ(stored.size(), size);
  Booted booted = BootBoard(board);
  ASSERT_EQ(booted.status, EFI_SUCCESS);
  sim::Machine& machine = *booted.machine;

  std::vector<uint8_t> expected = stored;
  if (size > kSetupDevice4FeatureSupported) expected[kSetupDevice4FeatureSupported] = 1;
  EXPECT_EQ(Stored(machine, u"Setup", kSetupVariableGuid), expected);

  const bool readable_at_the_signal = size <= 1977;
  Act(machine, "signal", "setup-change");
  Act(machine, "signal", "ready-to-boot");
  EXPECT_EQ(Stored(machine, u"CspResetType", kCspResetTypeGuid).has_value(), !readable_at_the_signal);

  // Per-port option of socket 0 at byte 150.
  constexpr uint32_t kPortOption = 150;
  if (size > kPortOption && readable_at_the_signal) {
    Act(machine, "set-setup", std::to_string(kPortOption) + "=" + std::to_string((expected[kPortOption] ^ 1) & 0xFF));
    Act(machine, "signal", "setup-change");
    EXPECT_TRUE(Stored(machine, u"CspResetType", kCspResetTypeGuid));
  }
  ExpectNoSimulatorFinding(machine);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupSizeTest, testing::Values(0u, 1u, 150u, 206u, 1976u, 1977u, 1978u, 65536u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return "Bytes" + std::to_string(info.param); });

// The other variables the driver reads, at every size around the one it expects: after the step
// that uses it, each holds the driver's own size and content.
struct VariableCase {
  const char* name;
  const char16_t* variable;
  EFI_GUID guid;
  uint32_t attributes;  // those the driver writes it with, so that its write may replace it
  uint32_t size;
};

class VariableSizeTest : public testing::TestWithParam<VariableCase> {};

TEST_P(VariableSizeTest, EndsAtTheDriversOwnSizeAndContent) {
  const VariableCase& c = GetParam();
  Board board = RoomyBoard();
  const std::vector<uint8_t> stored = Pattern(c.size, 0x31);
  const std::string name(c.variable, c.variable + std::char_traits<char16_t>::length(c.variable));
  board.variables.push_back({name, c.guid, c.attributes, stored});
  Booted booted = BootBoard(board);
  ASSERT_EQ(booted.status, EFI_SUCCESS);
  sim::Machine& machine = *booted.machine;
  const std::u16string variable(c.variable);

  if (variable == u"SetupCpuFeatures") {
    // 32 bytes; bytes 0 to 30 kept from a stored variable of at most 32 bytes, zero otherwise; byte
    // 31 is VtdAvailable (the default board's feature level gives VT-d).
    std::vector<uint8_t> expected(32, 0);
    if (c.size <= 32) {
      for (size_t i = 0; i < 31 && i < stored.size(); ++i) expected[i] = stored[i];
    }
    expected[31] = 1;
    EXPECT_EQ(Stored(machine, variable, c.guid), expected);
  } else if (variable == u"MrcNvramData") {
    // The 12215-byte image of the training HOB replaces whatever was stored; an identical image
    // is not written again.
    Board fresh = RoomyBoard();
    const Booted reference = BootBoard(fresh);
    const auto image = Stored(*reference.machine, variable, c.guid);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), 12215u);
    EXPECT_EQ(Stored(machine, variable, c.guid), image);
    EXPECT_EQ(Writes(machine, variable), 1u);
  } else {
    // "CspResetType": a Setup change requests the reset as 4 bytes holding 128, whatever was stored
    // before.
    const auto setup = Stored(machine, u"Setup", kSetupVariableGuid);
    ASSERT_TRUE(setup);
    Act(machine, "set-setup", "150=" + std::to_string((*setup)[150] ^ 1));
    Act(machine, "signal", "setup-change");
    const std::vector<uint8_t> request = {128, 0, 0, 0};
    EXPECT_EQ(Stored(machine, variable, c.guid), request);
    EXPECT_EQ(Writes(machine, variable), 1u);
  }
  ExpectNoSimulatorFinding(machine);
}

std::vector<VariableCase> VariableCases() {
  std::vector<VariableCase> cases;
  for (uint32_t size : {0u, 1u, 31u, 32u, 33u, 1976u, 1977u, 1978u, 65536u}) {
    cases.push_back({"SetupCpuFeatures", u"SetupCpuFeatures", kSetupVariableGuid, 2, size});
  }
  for (uint32_t size : {0u, 1u, 1977u, 12214u, 12215u, 12216u, 65536u}) {
    cases.push_back({"MrcNvramData", u"MrcNvramData", kMrcNvramDataGuid, 7, size});
  }
  for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 1977u, 65536u}) {
    cases.push_back({"CspResetType", u"CspResetType", kCspResetTypeGuid, 2, size});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, VariableSizeTest, testing::ValuesIn(VariableCases()),
                         [](const testing::TestParamInfo<VariableCase>& info) {
                           return std::string(info.param.name) + "Bytes" + std::to_string(info.param.size);
                         });

}  // namespace
}  // namespace harness
