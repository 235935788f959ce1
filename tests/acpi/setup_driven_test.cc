// Setup-driven actions: Setup byte 205 refreshed from the device 4 feature HOB and stored back,
// the uncore bit-4 group at start-up (recorded writes) and at ready-to-boot (8-bit read-write
// records), and the device 4 functions with their windows when Setup byte 203 is set.
#include "acpi/setup_driven.h"

#include "core/firmware_services.h"
#include "sim/boot_services.h"
#include "sim/hob_builder.h"
#include "sim/mmio.h"
#include "sim/variables.h"
#include "tests/pcie/pcie_fixture.h"

namespace acpi_test {
namespace {

using namespace pcie_test;

// Each case seeds simulated PCI, MMIO, HOB and variable state, starts the machine, calls
// SetupDrivenInit or SetupDrivenReadyToBoot, then compares registers, the boot script and the
// stored "Setup" with exact values. The fixture's helpers must run in that order: sockets, device
// 4 and the setup bytes first, then Board(), which stores the variable and starts the machine.
// Start-up copies the HOB byte into Setup byte 205, and ready-to-boot reads bytes 203 to 205 to
// choose its work, so the two calls are linked through the variable. Tests that loop build their
// own machine and reset the driver's globals on each pass, because the handler acts once per
// driver state.
const EFI_GUID kFeatureHobGuid = Guid("6865C455-8626-40D8-90F4-A69460A4AB5A");
const EFI_GUID kReadyToBootGroup = Guid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

constexpr uint8_t kIio[4] = {0x00, 0x40, 0x80, 0xC0};
constexpr uint8_t kUncore[4] = {0x3F, 0x7F, 0xBF, 0xFF};
// Eight 32-bit registers, four bytes apart, in device 11 function 3 of a socket's uncore bus. Each
// socket that is handled therefore adds eight boot-script entries.
constexpr unsigned kGroupOffsets[8] = {0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC4, 0xC8, 0xCC};

// Device 4 function windows of the test board: function 0 at 0x9000_0000 (BAR low 0x90000004,
// a 64-bit memory BAR; the low flag bits are not part of the base), function 3 above 4 GB.
constexpr uint64_t kWindow0 = 0x90000000;
// Function 3's BAR halves combine to this: 0x80007FFC with bits 13:0 cleared is 0x80004000, and
// the high half 0x3 goes above bit 31.
constexpr uint64_t kWindow3 = 0x0000000380004000;

class SetupDrivenTest : public PcieTest {
 protected:
  // The non-zero fill makes a stray change to any byte show up in a whole-variable comparison. It
  // also leaves byte 203 non-zero, so a test that wants the uncore group set must clear that byte
  // itself.
  SetupDrivenTest() { setup.assign(1977, 0x5A); }

  // Absent sockets get the same register values as present ones, so a test can tell a skipped
  // socket (still 0x101) from a handled one (0x111, bit 4 added).
  void Sockets(std::array<uint8_t, 4> valid) {
    for (unsigned s = 0; s < 4; ++s) {
      SetSocket(s, valid[s], kIio[s], kUncore[s]);
      for (unsigned offset : kGroupOffsets) SetConfig(kUncore[s], 11, 3, offset, 32, 0x00000101);
    }
  }
  // Socket 0's device 4: F0 with a window, F1 absent, F2 without a window, F3 with a window above
  // 4 GB; every present function's 0x98 holds bits 11 and 4 and others.
  void Device4() {
    for (unsigned fn : {0u, 2u, 3u}) {
      SetConfig(0, 4, fn, 0x00, 16, 0x8086);
      // The upper half of this dword is the status register. Its bit 20 is seeded so that an
      // update of the command bits that lost the upper half would be noticed.
      SetConfig(0, 4, fn, 0x04, 32, 0x00100000);
      SetConfig(0, 4, fn, 0x98, 32, 0x00018811);
    }
    SetConfig(0, 4, 0, 0x10, 32, 0x90000004);
    SetConfig(0, 4, 3, 0x10, 32, 0x80007FFC);  // bits 13:0 are not part of the base
    SetConfig(0, 4, 3, 0x14, 32, 0x00000003);
    SetConfig(0, 5, 0, 0x1C0, 32, 0x00000001);
    for (uint64_t w : {kWindow0, kWindow3}) {
      // Bit 4 starts set here and bit 0 of 0x10C and 0x10E starts clear, so the feature-off path
      // has a bit to clear and the feature-on path has bits to set. The 0xDEADBEEF words reveal
      // whether 0x110 and 0x114 were written at all.
      machine.mmio().SetMemory(w + 0x10, 32, 0x000000FF);
      machine.mmio().SetMemory(w + 0x10C, 16, 0x8000);
      machine.mmio().SetMemory(w + 0x10E, 16, 0x0100);
      machine.mmio().SetMemory(w + 0x110, 32, 0xDEADBEEF);
      machine.mmio().SetMemory(w + 0x114, 32, 0xDEADBEEF);
    }
  }
  // A fatal assertion in a helper returns from the helper alone; the calling test carries on with
  // its remaining steps.
  void FeatureHob(std::vector<uint8_t> data) {
    ASSERT_TRUE(machine.hobs().AddGuidHob(kFeatureHobGuid, data.data(), data.size()));
  }
  // The variable is stored from setup at this point, so the bytes a test cares about must be set
  // before the call.
  void Board() {
    if (with_setup) machine.variables().Put(u"Setup", kSetupGuid, 0x7, setup);
    Start();
  }
  const sim::Variable* StoredSetup() { return machine.variables().Find(u"Setup", kSetupGuid); }
  uint32_t Mem32(uint64_t address) { return uint32_t(machine.mmio().Peek(address, 32)); }
  uint16_t Mem16(uint64_t address) { return uint16_t(machine.mmio().Peek(address, 16)); }

  std::vector<uint8_t> setup;
  bool with_setup = true;
};

TEST_F(SetupDrivenTest, TheHobByteIsItsFirstDataByteOrZero) {
  struct Case {
    const char* name;
    // An empty optional means that no feature HOB is added, while an empty vector adds one that
    // carries no data; both must read as 0.
    std::optional<std::vector<uint8_t>> hob;
    uint8_t expected;
  };
  const Case cases[] = {
      {"no HOB", std::nullopt, 0},
      {"byte 1", std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}, 1},
      {"byte 0 then 1", std::vector<uint8_t>{0x00, 0x01}, 0},
      {"byte 0xA7", std::vector<uint8_t>{0xA7}, 0xA7},
      {"no data", std::vector<uint8_t>{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::ResetDriverState();
    sim::Machine m;
    const uint8_t other[] = {0x01};
    // This HOB's data is 0x01, so a search that accepted the first GUID HOB without comparing
    // names would return 1 in the "no HOB" case.
    ASSERT_TRUE(m.hobs().AddGuidHob(kSetupGuid, other, sizeof other));  // another GUID HOB first
    if (c.hob) {
      ASSERT_TRUE(m.hobs().AddGuidHob(kFeatureHobGuid, c.hob->data(), c.hob->size()));
    }
    m.Start();
    InitServiceGlobals(m.image_handle(), m.system_table());
    EXPECT_EQ(ReadDevice4FeatureHob(m.system_table()), c.expected);
  }
}

// A HOB list whose HOB lengths are not multiples of 8 puts the feature HOB at an odd address; its
// header is still read without an unaligned access.
TEST_F(SetupDrivenTest, TheHobByteIsReadFromAMisalignedHob) {
  // A GUID HOB of another name, 25 bytes long (type 4, length 25), then the feature HOB.
  std::vector<uint8_t> raw = {0x04, 0x00, 25, 0x00, 0, 0, 0, 0};
  // The 25 bytes are an 8-byte header, a 16-byte name of 0x11 bytes that cannot match, and one
  // data byte. The next HOB therefore starts at offset 25.
  raw.resize(25, 0x11);
  std::vector<uint8_t> feature = {0x04, 0x00, 32, 0x00, 0, 0, 0, 0};
  // The first three GUID fields are stored little-endian, so 6865C455 becomes 55 C4 65 68, while
  // the last eight bytes keep their written order.
  const uint8_t name[16] = {0x55, 0xC4, 0x65, 0x68, 0x26, 0x86, 0xD8, 0x40,
                            0x90, 0xF4, 0xA6, 0x94, 0x60, 0xA4, 0xAB, 0x5A};  // 6865C455-8626-40D8-90F4-A69460A4AB5A
  feature.insert(feature.end(), name, name + 16);
  feature.resize(32, 0);
  // Offset 24 is the first data byte: 8 bytes of header plus 16 of name.
  feature[24] = 0x37;
  raw.insert(raw.end(), feature.begin(), feature.end());
  ASSERT_TRUE(machine.hobs().AddRaw(raw.data(), raw.size()));
  Start();
  EXPECT_EQ(ReadDevice4FeatureHob(machine.system_table()), 0x37);
}

TEST_F(SetupDrivenTest, StartUpRefreshesByte205AndSetsTheGroupOfTheLeadingPresentSockets) {
  // Socket 2 is present but comes after absent socket 1. The walk ends at the first gap, so socket
  // 0 alone is changed.
  Sockets({1, 0, 1, 0});
  setup[203] = 0;
  FeatureHob({0x01});
  Board();

  SetupDrivenInit(machine.image_handle(), machine.system_table());

  std::vector<std::string> expected;
  for (unsigned offset : kGroupOffsets) {
    EXPECT_EQ(Config(kUncore[0], 11, 3, offset, 32), 0x00000111u);
    EXPECT_EQ(Config(kUncore[2], 11, 3, offset, 32), 0x00000101u);  // socket 2 follows an absent one
    expected.push_back("MEM_WRITE32 " + Hex(Ecam(kUncore[0], 11, 3, offset)) + "=0x111");
  }
  EXPECT_EQ(Script(), expected);

  std::vector<uint8_t> stored = setup;
  // Byte 205 held the 0x5A fill before the call. Comparing the whole array proves both that it was
  // replaced and that its neighbours were kept.
  stored[205] = 0x01;
  ASSERT_NE(StoredSetup(), nullptr);
  EXPECT_EQ(StoredSetup()->data, stored);
  EXPECT_EQ(StoredSetup()->attributes, 0x7u);
  // The ready-to-boot handler is registered in the ready-to-boot group at TPL_CALLBACK.
  bool registered = false;
  for (const sim::EventInfo& e : machine.boot().events()) {
    registered |= e.has_group && sim::GuidEquals(e.group, kReadyToBootGroup) && e.tpl == TPL_CALLBACK &&
                  e.notify == SetupDrivenReadyToBoot;
  }
  EXPECT_TRUE(registered);
}

TEST_F(SetupDrivenTest, WithoutAHobByte205BecomesZeroAndByte203SetLeavesTheGroupAlone) {
  Sockets({1, 1, 0, 0});
  setup[203] = 1;
  // Starts at 1 so that the zero written for a missing HOB is a visible change.
  setup[205] = 1;
  Board();

  SetupDrivenInit(machine.image_handle(), machine.system_table());

  std::vector<uint8_t> stored = setup;
  stored[205] = 0;
  EXPECT_EQ(StoredSetup()->data, stored);
  EXPECT_TRUE(Script().empty());
  EXPECT_EQ(Config(kUncore[0], 11, 3, 0xB0, 32), 0x00000101u);
}

TEST_F(SetupDrivenTest, UnreadableSetupAtStartUpWritesNothingBackAndSetsTheGroup) {
  Sockets({1, 1, 0, 0});
  with_setup = false;
  FeatureHob({0x01});
  Board();

  SetupDrivenInit(machine.image_handle(), machine.system_table());

  EXPECT_EQ(StoredSetup(), nullptr);
  EXPECT_TRUE(machine.variables().set_log().empty());
  // Two leading sockets times eight registers. With no Setup to read, the group is set just as it
  // is when byte 203 is zero.
  EXPECT_EQ(Script().size(), 16u);
  EXPECT_EQ(Config(kUncore[1], 11, 3, 0xCC, 32), 0x00000111u);
}

// The write-back keeps the stored size and never reads past the copy it made.
TEST_F(SetupDrivenTest, ASetupOfAnotherSizeIsWrittenBackAtItsOwnSize) {
  struct Case {
    size_t size;
    bool rewritten;
  };
  // Byte 205 needs at least 206 bytes of data. At 205 bytes the last index is 204, so there is
  // nothing to refresh and no write takes place.
  for (const Case c : {Case{3000, true}, Case{206, true}, Case{205, false}, Case{100, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    harness::ResetDriverState();
    sim::Machine m;
    std::vector<uint8_t> data(c.size, 0x5A);
    m.variables().Put(u"Setup", kSetupGuid, 0x7, data);
    const uint8_t hob[] = {0x01};
    ASSERT_TRUE(m.hobs().AddGuidHob(kFeatureHobGuid, hob, sizeof hob));
    m.Start();
    // This machine does not go through Board(), so the service globals and the save-state pointer
    // must be aimed at it by hand before the driver runs.
    InitServiceGlobals(m.image_handle(), m.system_table());
    gS3SaveState = m.boot_script().save_state_protocol();

    SetupDrivenInit(m.image_handle(), m.system_table());

    if (c.rewritten) data[205] = 0x01;
    EXPECT_EQ(m.variables().Find(u"Setup", kSetupGuid)->data, data);
    EXPECT_EQ(m.variables().set_log().size(), c.rewritten ? 1u : 0u);
    EXPECT_TRUE(m.boot().pool_faults().empty());
  }
}

// The variable service refuses a rewrite that changes a variable's attributes, so "Setup" goes back
// with the attributes it is stored with: without runtime access (3) as with it (7).
TEST_F(SetupDrivenTest, SetupIsWrittenBackWithTheAttributesItIsStoredWith) {
  for (const uint32_t attributes : {0x3u, 0x7u}) {
    SCOPED_TRACE(attributes);
    harness::ResetDriverState();
    sim::Machine m;
    std::vector<uint8_t> data(1977, 0x5A);
    m.variables().Put(u"Setup", kSetupGuid, attributes, data);
    const uint8_t hob[] = {0x01};
    ASSERT_TRUE(m.hobs().AddGuidHob(kFeatureHobGuid, hob, sizeof hob));
    m.Start();
    InitServiceGlobals(m.image_handle(), m.system_table());
    gS3SaveState = m.boot_script().save_state_protocol();

    SetupDrivenInit(m.image_handle(), m.system_table());

    const sim::Variable* stored = m.variables().Find(u"Setup", kSetupGuid);
    ASSERT_NE(stored, nullptr);
    // Without this check the attribute comparison would also pass if nothing had been written
    // back.
    EXPECT_EQ(stored->data[205], 0x01);
    EXPECT_EQ(stored->attributes, attributes);
  }
}

TEST_F(SetupDrivenTest, ReadyToBootWithByte203ZeroRepeatsTheGroupAsReadWriteRecords) {
  // Socket 3 is present but follows absent socket 2, so it must stay untouched, as at start-up.
  Sockets({1, 1, 0, 1});
  Device4();
  setup[203] = 0;
  Board();

  SetupDrivenReadyToBoot(nullptr, nullptr);

  std::vector<std::string> expected;
  for (unsigned s : {0u, 1u}) {
    for (unsigned offset : kGroupOffsets) {
      EXPECT_EQ(Config(kUncore[s], 11, 3, offset, 32), 0x00000111u);
      // On replay the record keeps the bits in the mask and ORs in the data: a low byte of 0x01
      // becomes (0x01 & 0xEF) | 0x10 = 0x11. The other three bytes of the register are not part of
      // the record.
      expected.push_back("PCI_RW8 " + Hex(Rb(kUncore[s], 11, 3, offset)) + " data=0x10 mask=0xEF");
    }
  }
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Config(kUncore[3], 11, 3, 0xB0, 32), 0x00000101u);
  EXPECT_TRUE(AccessesIn(sim::AccessSpace::kMmio, Ecam(0, 4, 0, 0), Ecam(0, 4, 7, 0xFFF)).empty());
}

// One combination of Setup bytes 204 and 205. The feature is on when both are non-zero, whatever
// their values, as the 0x80 and 0x02 case shows.
struct Device4Case {
  const char* name;
  uint8_t byte204, byte205;
  bool feature_on;
};

class Device4Test : public SetupDrivenTest, public ::testing::WithParamInterface<Device4Case> {};

TEST_P(Device4Test, EveryPresentFunctionIsProgrammedAndItsWindowFollowsTheFeature) {
  const Device4Case& c = GetParam();
  Sockets({1, 0, 0, 0});
  Device4();
  // A non-zero byte 203 selects the device 4 work in place of the uncore group, which is why the
  // expected script below has no uncore entries.
  setup[203] = 1;
  setup[204] = c.byte204;
  setup[205] = c.byte205;
  Board();

  SetupDrivenReadyToBoot(nullptr, nullptr);

  // Bus master everywhere, memory space only where there is a window; not recorded.
  EXPECT_EQ(Config(0, 4, 0, 0x04, 32), 0x00100006u);
  EXPECT_EQ(Config(0, 4, 2, 0x04, 32), 0x00100004u);
  EXPECT_EQ(Config(0, 4, 3, 0x04, 32), 0x00100006u);
  for (unsigned fn : {0u, 2u, 3u}) EXPECT_EQ(Config(0, 4, fn, 0x98, 32), 0x00018001u);
  // Bits 22 and 18 are added to the seeded 0x00000001.
  EXPECT_EQ(Config(0, 5, 0, 0x1C0, 32), 0x00440001u);
  // The absent function got no write at all.
  size_t f1_writes = 0;
  for (const auto& e : machine.trace().events()) {
    f1_writes += e.kind == sim::TraceEvent::Kind::kWrite && e.address >= Ecam(0, 4, 1, 0) && e.address <= Ecam(0, 4, 1, 0xFFF);
  }
  EXPECT_EQ(f1_writes, 0u);

  std::vector<std::string> expected;
  // Each present function clears bit 11 of 0x98, then bit 4, as two recorded writes: 0x18811 to
  // 0x18011 to 0x18001. The device 5 register is written again for each function with the same
  // value. Matching the full list also proves that the window writes are not recorded.
  for (unsigned fn : {0u, 2u, 3u}) {
    expected.push_back("MEM_WRITE32 " + Hex(Ecam(0, 4, fn, 0x98)) + "=0x18011");
    expected.push_back("MEM_WRITE32 " + Hex(Ecam(0, 4, fn, 0x98)) + "=0x18001");
    expected.push_back("MEM_WRITE32 " + Hex(Ecam(0, 5, 0, 0x1C0)) + "=0x440001");
  }
  EXPECT_EQ(Script(), expected);

  for (uint64_t w : {kWindow0, kWindow3}) {
    SCOPED_TRACE(Hex(w));
    if (c.feature_on) {
      EXPECT_EQ(Mem32(w + 0x10), 0x000000FFu);
      EXPECT_EQ(Mem16(w + 0x10C), 0x8001u);
      EXPECT_EQ(Mem16(w + 0x10E), 0x0101u);
      EXPECT_EQ(Mem32(w + 0x110), 0x01878685u);
      EXPECT_EQ(Mem32(w + 0x114), 0x00000001u);
    } else {
      // With the feature off, bit 4 is cleared (0xFF to 0xEF) and the other window registers keep
      // their seeded values.
      EXPECT_EQ(Mem32(w + 0x10), 0x000000EFu);
      EXPECT_EQ(Mem16(w + 0x10C), 0x8000u);
      EXPECT_EQ(Mem16(w + 0x10E), 0x0100u);
      EXPECT_EQ(Mem32(w + 0x110), 0xDEADBEEFu);
      EXPECT_EQ(Mem32(w + 0x114), 0xDEADBEEFu);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Feature, Device4Test,
                         ::testing::Values(Device4Case{"enabled_and_supported", 1, 1, true},
                                           Device4Case{"enabled_not_supported", 1, 0, false},
                                           Device4Case{"supported_not_enabled", 0, 1, false},
                                           Device4Case{"any_non_zero", 0x80, 0x02, true}),
                         [](const ::testing::TestParamInfo<Device4Case>& info) { return std::string(info.param.name); });

TEST_F(SetupDrivenTest, HobByteDecidesTheWindowThroughStartUpAndReadyToBoot) {
  for (uint8_t hob : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE("HOB byte " + std::to_string(hob));
    // The ready-to-boot handler runs once per driver state, so the second pass would do nothing
    // without this reset.
    harness::ResetDriverState();
    sim::Machine m;
    std::vector<uint8_t> data(1977, 0);
    data[203] = 1;
    data[204] = 1;
    // The stored byte is the opposite of the HOB's, so the outcome shows which of the two the
    // handler used.
    data[205] = hob ? 0 : 1;  // the stored value is replaced by the HOB's
    m.variables().Put(u"Setup", kSetupGuid, 0x7, data);
    ASSERT_TRUE(m.hobs().AddGuidHob(kFeatureHobGuid, &hob, 1));
    m.pci().SetPowerOnValue({0, 4, 0}, 0x00, 16, 0x8086);
    m.pci().SetPowerOnValue({0, 4, 0}, 0x10, 32, kWindow0);
    m.mmio().SetMemory(kWindow0 + 0x10, 32, 0x10);
    m.Start();
    InitServiceGlobals(m.image_handle(), m.system_table());
    gS3SaveState = m.boot_script().save_state_protocol();
    SocketValid[0] = 1;

    SetupDrivenInit(m.image_handle(), m.system_table());
    EFI_EVENT signal = nullptr;
    // Signalling one member of an event group notifies the whole group. This event exists just to
    // be signalled, which reaches the handler through the registration made by SetupDrivenInit
    // instead of by a direct call.
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &kReadyToBootGroup, &signal),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->SignalEvent(signal), EFI_SUCCESS);

    // Bit 4 is the one bit seeded here, so clearing it with the feature off leaves zero.
    EXPECT_EQ(m.mmio().Peek(kWindow0 + 0x10, 32), hob ? 0x10u : 0x00u);
    EXPECT_EQ(m.mmio().Peek(kWindow0 + 0x110, 32), hob ? 0x01878685u : 0u);
  }
}

TEST_F(SetupDrivenTest, ASecondReadyToBootChangesNothing) {
  Sockets({1, 0, 0, 0});
  Device4();
  setup[203] = 1;
  setup[204] = 1;
  setup[205] = 1;
  Board();
  SetupDrivenReadyToBoot(nullptr, nullptr);
  const std::vector<std::string> script = Script();
  // Drops the first run's accesses so that the count below covers the second call alone.
  machine.trace().Clear();

  // Even with the window registers changed behind it.
  machine.mmio().Poke(kWindow0 + 0x110, 32, 0);
  SetupDrivenReadyToBoot(nullptr, nullptr);

  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_EQ(Script(), script);
  EXPECT_EQ(Mem32(kWindow0 + 0x110), 0u);
}

TEST_F(SetupDrivenTest, UnreadableSetupAtReadyToBootProgramsNothingAndEndsTheActions) {
  Sockets({1, 0, 0, 0});
  Device4();
  with_setup = false;
  Board();

  SetupDrivenReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(HardwareAccessCount(), 0u);

  // Setup readable later: the handler has had its one run.
  setup[203] = 0;
  machine.variables().Put(u"Setup", kSetupGuid, 0x7, setup);
  SetupDrivenReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
}

}  // namespace
}  // namespace acpi_test
