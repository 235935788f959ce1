// The start-up sequence on a simulated board: what a successful boot leaves behind, how each
// failure ends it, the hook list and the socket loops, "SetupCpuFeatures" and the bit-25 step.
#include "core/entry_point.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/firmware_services.h"
#include "pcie/root_ports.h"
#include "platform/hob.h"
#include "platform/pci_root_bridge_io.h"
#include "sim/boot_script.h"
#include "tests/core/startup_fixture.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;

TEST_F(StartupTest, BootPublishesTheRecordAndRegistersSetupChange) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  EXPECT_EQ(Codes(), (std::vector<std::pair<uint32_t, uint32_t>>{kProgress, kSmmProgress}));
  EXPECT_TRUE(CodesArePlain());

  // The interface is the variable holding the record's address; the record is an exact
  // 851-byte boot-services pool copy of the HOB data.
  ASSERT_EQ(PublishedInterface(), static_cast<void*>(&gIioPlatformData));
  ASSERT_NE(gIioPlatformData, nullptr);
  EXPECT_EQ(std::memcmp(gIioPlatformData, record.data(), kRecordBytes), 0);
  const sim::PoolBlock* block = machine.boot().FindBlock(gIioPlatformData);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, kRecordBytes);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(machine.boot().CheckPoolGuards(), 0u);

  EXPECT_THAT(SocketValid, ElementsAre(1, 1, 0, 0));
  EXPECT_THAT(IioBus, ElementsAre(0x00, 0x40, 0x80, 0xC0));
  EXPECT_THAT(UncoreBus, ElementsAre(0x3F, 0x7F, 0xBF, 0xFF));
  EXPECT_EQ(SocketLoopCount, 1);
  EXPECT_EQ(gPciRootBridgeIo, machine.root_bridge().protocol());
  EXPECT_EQ(gS3SaveState, machine.boot_script().save_state_protocol());

  int setup_change_events = 0;
  for (const auto& e : machine.boot().events()) {
    if (e.has_group && sim::GuidEquals(e.group, kSetupChangeEventGroupGuid)) {
      ++setup_change_events;
      EXPECT_EQ(e.type, 0x200u);
      EXPECT_EQ(e.tpl, 8u);
      EXPECT_EQ(e.notify, &SetupChangeNotify);
      EXPECT_EQ(e.context, nullptr);
      EXPECT_FALSE(e.closed);
    }
  }
  EXPECT_EQ(setup_change_events, 1);
}

// The steps that leave a mark run in their fixed order: the progress code, the two protocol
// lookups, "MemoryInfo" (before the platform record is looked for), the record's publication, the
// Setup load (before any register step, since the root ports' link step reads Setup), the root
// ports, "SetupCpuFeatures", the Setup write-back of the Setup-driven step, the I/O APICs, the SMM
// access interfaces, "MEMORY DATA", the bit-25 step, and last the Setup-change registration, after
// which the sequence touches no register.
TEST_F(StartupTest, StepsRunInTheirFixedOrder) {
  // A memory-info HOB (one 64 MB DIMM) so that both memory steps leave a variable write.
  std::vector<uint8_t> memory_info(442, 0);
  memory_info[170] = 1;
  const EFI_GUID memory_info_guid = {0x7EE396A1, 0xFF7D, 0x431B, {0xFA, 0x53, 0x8C, 0xCD, 0x12, 0x7C, 0x44, 0xC5}};
  ASSERT_TRUE(machine.hobs().AddGuidHob(memory_info_guid, memory_info.data(), memory_info.size()));
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  const auto& events = machine.trace().events();
  auto is_service = [](const sim::TraceEvent& e, const char* name, const std::string& detail_start) {
    return e.kind == sim::TraceEvent::Kind::kService && e.service == name && e.Detail().find(detail_start) != std::string::npos;
  };
  auto is_access = [](const sim::TraceEvent& e) {
    return e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite;
  };
  struct Milestone {
    const char* name;
    std::function<bool(const sim::TraceEvent&)> matches;
  };
  const std::vector<Milestone> milestones = {
      {"progress code",
       [](const sim::TraceEvent& e) { return e.kind == sim::TraceEvent::Kind::kStatusCode && e.value == 0x00068005; }},
      {"root-bridge lookup",
       [&](const sim::TraceEvent& e) { return is_service(e, "LocateProtocol", "2F707EBB-4A1A-11D4-9A38-0090273FC14D"); }},
      {"S3 save-state lookup",
       [&](const sim::TraceEvent& e) { return is_service(e, "LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887"); }},
      {"MemoryInfo write", [&](const sim::TraceEvent& e) { return is_service(e, "SetVariable", "\"MemoryInfo\""); }},
      {"record published",
       [](const sim::TraceEvent& e) {
         return e.kind == sim::TraceEvent::Kind::kService && e.service == "InstallMultipleProtocolInterfaces" &&
                e.Detail().find("B980C346-4A52-4A3B-9AE3-2871EFE451B5") != std::string::npos;
       }},
      {"Setup read", [&](const sim::TraceEvent& e) { return is_service(e, "GetVariable", "\"Setup\""); }},
      {"first register access", is_access},
      {"SetupCpuFeatures read",
       [&](const sim::TraceEvent& e) { return is_service(e, "GetVariable", "\"SetupCpuFeatures\""); }},
      {"SetupCpuFeatures write",
       [&](const sim::TraceEvent& e) { return is_service(e, "SetVariable", "\"SetupCpuFeatures\""); }},
      {"Setup write-back", [&](const sim::TraceEvent& e) { return is_service(e, "SetVariable", "\"Setup\""); }},
      {"I/O APIC command write",
       [](const sim::TraceEvent& e) { return e.kind == sim::TraceEvent::Kind::kWrite && e.address == Ecam(0, 5, 4, 0x04); }},
      {"SMM access installed",
       [](const sim::TraceEvent& e) {
         return e.kind == sim::TraceEvent::Kind::kService && e.service == "InstallMultipleProtocolInterfaces" &&
                e.Detail().find("C2702B74-800C-4131-8746-8FB5B89CE4AC") != std::string::npos;
       }},
      {"MEMORY DATA write", [&](const sim::TraceEvent& e) { return is_service(e, "SetVariable", "\"MEMORY DATA\""); }},
      {"bit-25 write",
       [](const sim::TraceEvent& e) {
         return e.kind == sim::TraceEvent::Kind::kWrite && e.address == Ecam(kIioBuses[0], 6, 7, 0x450);
       }},
      {"Setup-change registration",
       [](const sim::TraceEvent& e) {
         return e.kind == sim::TraceEvent::Kind::kService && e.service == "CreateEventEx" &&
                e.Detail().find("group=308DD02C-092B-4123-A2AF-3EF4440A6B4A") != std::string::npos;
       }},
  };

  // The first occurrence of each milestone comes after the first occurrence of the one before.
  size_t previous = 0;
  for (size_t k = 0; k < milestones.size(); ++k) {
    size_t at = 0;
    while (at < events.size() && !milestones[k].matches(events[at])) ++at;
    ASSERT_LT(at, events.size()) << milestones[k].name << " missing";
    if (k != 0) {
      EXPECT_GT(at, previous) << milestones[k].name << " before " << milestones[k - 1].name;
    }
    previous = at;
  }
  for (size_t i = previous + 1; i < events.size(); ++i) {
    EXPECT_FALSE(is_access(events[i])) << "register access after the Setup-change registration";
  }
}

// How each failure ends the sequence. Every one reports the progress code, then the error code
// once, and returns the failing step's status; later steps do not run, earlier ones stay done.
struct FailureCase {
  const char* name;
  void (*before_start)(StartupTest& test, sim::Machine& machine);  // board description
  void (*after_start)(sim::Machine& machine);                       // faults and table changes
  EFI_STATUS expected;
  bool record_published;
};

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, ReportsOnceAndReturnsTheStatus) {
  const FailureCase& c = GetParam();
  if (c.before_start != nullptr) c.before_start(*this, machine);
  StartBoard();
  if (c.after_start != nullptr) c.after_start(machine);
  EXPECT_EQ(IioInitEntryPoint(machine.image_handle(), machine.system_table()), c.expected);

  // A sequence that got past the record reaches the SMRAM set-up, which reports its own progress.
  std::vector<std::pair<uint32_t, uint32_t>> codes = {kProgress};
  if (c.record_published) codes.push_back(kSmmProgress);
  codes.push_back(kError);
  EXPECT_EQ(Codes(), codes);
  EXPECT_TRUE(CodesArePlain());
  EXPECT_EQ(PublishedInterface() != nullptr, c.record_published);
  // "SetupCpuFeatures" is written only by a sequence that got past the record.
  EXPECT_EQ(CpuFeatures() != nullptr, c.record_published);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    ::testing::Values(
        FailureCase{"RootBridgeMissing", [](StartupTest&, sim::Machine& m) { m.providers().root_bridge_io = false; },
                    nullptr, EFI_NOT_FOUND, false},
        FailureCase{"RootBridgeLookupError", nullptr,
                    [](sim::Machine& m) {
                      m.faults().Add("LocateProtocol", sim::GuidToString(kPciRootBridgeIoProtocolGuid), 0,
                                     EFI_DEVICE_ERROR);
                    },
                    EFI_DEVICE_ERROR, false},
        FailureCase{"S3SaveStateMissing", [](StartupTest&, sim::Machine& m) { m.providers().s3_save_state = false; },
                    nullptr, EFI_NOT_FOUND, false},
        FailureCase{"NoHobList", nullptr,
                    [](sim::Machine& m) {
                      // Installing a null table under a GUID deletes its configuration-table entry.
                      ASSERT_EQ(m.boot().InstallConfigurationTable(&kHobListGuid, nullptr), EFI_SUCCESS);
                    },
                    EFI_NOT_FOUND, false},
        FailureCase{"NoPlatformHob",
                    [](StartupTest& t, sim::Machine& m) {
                      // A GUID HOB of another name carrying the same bytes is not the record.
                      t.with_platform_hob = false;
                      const EFI_GUID other = {0x7FF396A1, 0xEE7D, 0x431E, {0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC1}};
                      m.hobs().AddGuidHob(other, t.record.data(), t.record.size());
                    },
                    nullptr, EFI_NOT_FOUND, false},
        FailureCase{"RecordCopyAllocationFails", nullptr, [](sim::Machine& m) { m.faults().Add("AllocatePool", "", 0); },
                    EFI_OUT_OF_RESOURCES, false},
        FailureCase{"SetupChangeEventFails", nullptr,
                    [](sim::Machine& m) { m.faults().Add("CreateEventEx", "", 0, EFI_OUT_OF_RESOURCES); },
                    EFI_OUT_OF_RESOURCES, true},
        FailureCase{"SetupChangeEventWarning", nullptr,
                    [](sim::Machine& m) { m.faults().Add("CreateEventEx", "", 0, EFI_WARN_WRITE_FAILURE); },
                    EFI_WARN_WRITE_FAILURE, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The hook list decides how many sockets the root-port loop visits; only enabled sockets are
// set up, and the loop never leaves the four socket slots whatever a hook returns.
UINT8 ReturnThree() { return 3; }
UINT8 ReturnTwo() { return 2; }
UINT8 ReturnZero() { return 0; }
UINT8 ReturnNine() { return 9; }
UINT8 ReturnFour() { return 4; }
constexpr INIT_HOOK kThreeThenTwo[] = {ReturnThree, ReturnTwo, nullptr};
constexpr INIT_HOOK kZero[] = {ReturnZero, nullptr};
constexpr INIT_HOOK kNine[] = {ReturnNine, nullptr};
constexpr INIT_HOOK kFour[] = {ReturnFour, nullptr};

struct HookCase {
  const char* name;
  const INIT_HOOK* hooks;  // null: the image's list
  std::array<uint8_t, 4> enabled;
  uint8_t loop_count;
  std::set<unsigned> root_port_buses;
};

class HookListTest : public StartupTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookListTest, BoundsTheRootPortLoop) {
  const HookCase& c = GetParam();
  SetSockets({1, 1, 1, 1}, c.enabled);
  if (c.hooks != nullptr) gInitHookList = c.hooks;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(SocketLoopCount, c.loop_count);
  EXPECT_EQ(RootPortBuses(), c.root_port_buses);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HookListTest,
    ::testing::Values(HookCase{"ImageListVisitsSocketZeroOnly", nullptr, {1, 1, 1, 1}, 1, {0x00}},
                      HookCase{"LastHookStands", kThreeThenTwo, {1, 1, 1, 1}, 2, {0x00, 0x40}},
                      HookCase{"ZeroSockets", kZero, {1, 1, 1, 1}, 0, {}},
                      HookCase{"DisabledSocketsSkipped", kFour, {1, 0, 1, 0}, 4, {0x00, 0x80}},
                      HookCase{"CountBeyondTheSocketSlots", kNine, {1, 1, 1, 1}, 9, {0x00, 0x40, 0x80, 0xC0}}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

// The hook index is 8 bits wide: it reaches 256 hooks and stops there instead of wrapping back to
// the first hook, which would call the list forever.
int g_hook_calls = 0;
UINT8 CountingHook() {
  ++g_hook_calls;
  return 1;
}

TEST_F(StartupTest, HookListLongerThanTheIndexIsCutAfter256Hooks) {
  std::vector<INIT_HOOK> hooks(300, CountingHook);
  hooks.push_back(nullptr);
  gInitHookList = hooks.data();
  g_hook_calls = 0;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(g_hook_calls, 256);
  EXPECT_EQ(SocketLoopCount, 1);
}

TEST(InitHookListTest, ImageListIsTheDefaultHookAlone) {
  EXPECT_EQ(InitHookList[0], &DefaultSocketCountHook);
  EXPECT_EQ(InitHookList[1], nullptr);
  EXPECT_EQ(DefaultSocketCountHook(), 1);
}

// "SetupCpuFeatures" is rewritten as 32 boot-services bytes whose last byte is VtdAvailable. A
// failed read (missing, unreadable, or stored larger than 32 bytes) leaves bytes 0 to 30 zero.
struct CpuFeaturesCase {
  const char* name;
  size_t stored_size;  // 0: no variable
  bool read_fault;
  uint8_t feature_level;
  bool keeps_stored_bytes;  // bytes 0..min(stored, 31) come from the stored variable
};

class CpuFeaturesTest : public StartupTest, public ::testing::WithParamInterface<CpuFeaturesCase> {};

TEST_P(CpuFeaturesTest, WritesThirtyTwoBytesEndingInVtdAvailable) {
  const CpuFeaturesCase& c = GetParam();
  std::vector<uint8_t> stored(c.stored_size);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint8_t(0xC0 + i);
  if (c.stored_size != 0) machine.variables().Put(u"SetupCpuFeatures", kSetupVariableGuid, 0x3, stored);
  if (c.read_fault) machine.faults().Add("GetVariable", "SetupCpuFeatures");
  record[kFeatureLevelAt] = c.feature_level;
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  std::vector<uint8_t> expected(32, 0);
  if (c.keeps_stored_bytes) {
    for (size_t i = 0; i < 31 && i < stored.size(); ++i) expected[i] = stored[i];
  }
  expected[31] = c.feature_level >= 7 ? 1 : 0;

  const auto& log = machine.variables().set_log();
  const sim::SetVariableCall* write = nullptr;
  for (const auto& call : log) {
    if (call.name == u"SetupCpuFeatures") {
      EXPECT_EQ(write, nullptr) << "written more than once";
      write = &call;
    }
  }
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(sim::GuidEquals(write->guid, kSetupVariableGuid));
  EXPECT_EQ(write->attributes, 0x2u);
  EXPECT_EQ(write->size, 32u);
  EXPECT_EQ(write->data, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CpuFeaturesTest,
    ::testing::Values(CpuFeaturesCase{"Missing", 0, false, 7, false},
                      CpuFeaturesCase{"Stored32KeepsItsBytes", 32, false, 7, true},
                      CpuFeaturesCase{"Stored8KeepsItsBytes", 8, false, 255, true},
                      CpuFeaturesCase{"Stored40IsTooLargeToRead", 40, false, 7, false},
                      CpuFeaturesCase{"Unreadable", 32, true, 7, false},
                      CpuFeaturesCase{"FeatureLevel6", 32, false, 6, true}),
    [](const ::testing::TestParamInfo<CpuFeaturesCase>& info) { return std::string(info.param.name); });

// Bit 25 of IIO-bus D6:F7 0x450 is set on every socket with SocketValid 1 (all four slots, not
// bounded by SocketLoopCount) when FeatureLevel gives VT-d and Setup bytes 293 and 206 are set;
// the write keeps the other bits and is not recorded. The VT-d set-up follows the same gate.
struct Bit25Case {
  const char* name;
  std::array<uint8_t, 4> valid;
  uint8_t feature_level;
  bool with_setup;
  uint8_t setup293;
  uint8_t setup206;
  std::array<bool, 4> set;
  size_t setup_size = 0;  // the stored Setup's size; 0: all 1977 bytes
};

class Bit25Test : public StartupTest, public ::testing::WithParamInterface<Bit25Case> {};

TEST_P(Bit25Test, SetOnlyWhenEveryConditionHolds) {
  const Bit25Case& c = GetParam();
  SetSockets(c.valid, {1, 0, 0, 0});
  record[kFeatureLevelAt] = c.feature_level;
  with_setup = c.with_setup;
  setup[293] = c.setup293;
  setup[206] = c.setup206;
  if (c.setup_size != 0) setup.resize(c.setup_size);
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  // The IIO programming later in the sequence sets bit 26 of every valid socket's register and
  // records that write (bit 25 included, as it then stands); the bit-25 step records nothing.
  for (size_t s = 0; s < 4; ++s) {
    const uint32_t bit26 = c.valid[s] == 1 ? 0x04000000u : 0u;
    EXPECT_EQ(Reg450(s), (c.set[s] ? 0x02000101u : 0x00000101u) | bit26) << "socket " << s;
    size_t recorded = 0;
    for (const auto& entry : machine.boot_script().entries()) {
      if (entry.address != Ecam(kIioBuses[s], 6, 7, 0x450)) continue;
      ++recorded;
      EXPECT_EQ(entry.value(), Reg450(s)) << "socket " << s;
    }
    EXPECT_EQ(recorded, c.valid[s] == 1 ? 1u : 0u) << "socket " << s;
  }
  // The register is read and written whole, at its 32-bit width.
  for (const auto& e : machine.trace().events()) {
    if (e.kind != sim::TraceEvent::Kind::kRead && e.kind != sim::TraceEvent::Kind::kWrite) continue;
    for (size_t s = 0; s < 4; ++s) {
      const uint64_t reg = Ecam(kIioBuses[s], 6, 7, 0x450);
      if (e.space == sim::AccessSpace::kMmio && e.address >= reg && e.address < reg + 4) {
        EXPECT_EQ(e.address, reg) << "socket " << s;
        EXPECT_EQ(e.width, 32u) << "socket " << s;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Bit25Test,
    ::testing::Values(
        Bit25Case{"AllValidSockets", {1, 1, 1, 1}, 7, true, 1, 1, {true, true, true, true}},
        Bit25Case{"ValidMeansEqualToOne", {1, 2, 1, 0}, 7, true, 1, 1, {true, false, true, false}},
        Bit25Case{"FeatureLevel255", {1, 1, 0, 0}, 255, true, 1, 1, {true, true, false, false}},
        Bit25Case{"FeatureLevel6", {1, 1, 0, 0}, 6, true, 1, 1, {false, false, false, false}},
        Bit25Case{"Setup293Clear", {1, 1, 0, 0}, 7, true, 0, 1, {false, false, false, false}},
        Bit25Case{"VtdEnableClear", {1, 1, 0, 0}, 7, true, 1, 0, {false, false, false, false}},
        Bit25Case{"NoSetup", {1, 1, 0, 0}, 7, false, 1, 1, {false, false, false, false}},
        // A stored Setup that ends just before byte 293 (byte 206 set) does not hold the option:
        // it reads as 0, never past the copy.
        Bit25Case{"SetupTooShortForByte293", {1, 1, 0, 0}, 7, true, 1, 1, {false, false, false, false}, 293},
        Bit25Case{"SetupJustHoldsByte293", {1, 1, 0, 0}, 7, true, 1, 1, {true, true, false, false}, 294}),
    [](const ::testing::TestParamInfo<Bit25Case>& info) { return std::string(info.param.name); });

// VtdAvailable is the entry's own byte: a "SetupCpuFeatures" that cannot be written (and so still
// holds 0 in byte 31) does not take VT-d away from the bit-25 step.
TEST_F(StartupTest, Bit25FollowsTheLocalVtdAvailableNotTheStoredVariable) {
  machine.variables().Put(u"SetupCpuFeatures", kSetupVariableGuid, 0x3, std::vector<uint8_t>(32, 0));
  machine.faults().Add("SetVariable", "SetupCpuFeatures");
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  ASSERT_NE(CpuFeatures(), nullptr);
  EXPECT_EQ(CpuFeatures()->data.back(), 0);
  EXPECT_EQ(Reg450(0) & 0x02000000u, 0x02000000u);
  EXPECT_EQ(Reg450(1) & 0x02000000u, 0x02000000u);
}

// The record copy is bounded by the HOB's own length: a short HOB yields zeros where it has no
// bytes (never the bytes of the HOB behind it), a long one yields its first 851 bytes.
struct HobLengthCase {
  const char* name;
  size_t data_size;
};

class PlatformHobLengthTest : public StartupTest, public ::testing::WithParamInterface<HobLengthCase> {};

TEST_P(PlatformHobLengthTest, CopiesOnlyWhatTheHobCarries) {
  const size_t size = GetParam().data_size;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = i < kRecordBytes ? record[i] : 0xEE;
  with_platform_hob = false;
  ASSERT_TRUE(machine.hobs().AddGuidHob(kIioPlatformDataHobGuid, data.data(), data.size()));
  const std::vector<uint8_t> behind(1024, 0xAB);
  const EFI_GUID next = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  ASSERT_TRUE(machine.hobs().AddGuidHob(next, behind.data(), behind.size()));
  // A record that does not reach the TSEG size (bytes 306 to 309) gives a TSEG of 0, which the
  // SMRAM set-up refuses, ending the start-up after the copy.
  ASSERT_EQ(Boot(), size >= 310 ? EFI_SUCCESS : EFI_INVALID_PARAMETER);

  ASSERT_NE(gIioPlatformData, nullptr);
  for (size_t i = 0; i < kRecordBytes; ++i) {
    ASSERT_EQ(gIioPlatformData[i], i < size ? record[i] : 0) << "record byte " << i;
  }
  EXPECT_EQ(machine.boot().CheckPoolGuards(), 0u);
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(SocketValid[s], kSocketValidAt + s < size ? record[kSocketValidAt + s] : 0);
    EXPECT_EQ(IioBus[s], kIioBusAt + s < size ? record[kIioBusAt + s] : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PlatformHobLengthTest,
                         ::testing::Values(HobLengthCase{"NameOnly", 0}, HobLengthCase{"EndsBeforeTheTables", 576},
                                           HobLengthCase{"EndsInsideTheTables", 584},
                                           HobLengthCase{"EndsAfterTheTables", 600},
                                           HobLengthCase{"LongerThanTheRecord", 900}),
                         [](const ::testing::TestParamInfo<HobLengthCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace core_test
