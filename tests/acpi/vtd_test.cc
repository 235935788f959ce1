// VT-d remapping-unit set-up on the default board: the GCD window below the low MMIO limit, the IIO
// D5:F0 registers, the capability registers, the DSDT names, the DMAR event, and what a missing
// service or a Setup option changes.
#include <cstring>
#include <iterator>

#include "harness/boot/boot.h"
#include "tests/acpi/aml_fixture.h"
#include "tests/acpi/vtd_fixture.h"

namespace vtd_test {
namespace {

// Default board: socket 0 on bus 0 below 0xCFFFFFFF, socket 1 on bus 0x80 below 0xFBFFFFFF; both
// units report capability 0x00D2078C10EF0466 and extended capability 0x0000000000F0205B.
constexpr uint64_t kCapability = 0x00D2078C10EF0466;
constexpr uint64_t kCapabilityBit23Clear = 0x00D2078C106F0466;
constexpr uint64_t kExtendedCapability = 0x0000000000F0205B;  // C (bit 0) set, DT (bit 2) clear
constexpr uint64_t kExtendedWithDt = 0x0000000000F0205F;

TEST_F(VtdTest, SocketZeroGetsTheTopWindowBelowItsLimitWithItsRegistersInOrder) {
  // Control registers with power-on bits that show the clear of 0x184 and the OR into 0x188.
  Build(R"("pci": [{"bus": 0, "device": 5, "function": 0, "config8": {"0x184": "0x13", "0x188": "0x40"}}])");

  EXPECT_EQ(Run(), EFI_SUCCESS);

  const std::vector<std::string> expected = {
      "MEM_WRITE32 0xE0028180=0xCFFFE001",
      "MEM_WRITE8 0xE0028184=0xA8",
      "MEM_WRITE8 0xE0028188=0x41",
      "MEM_WRITE64 0xCFFFE008=" + Hex(kCapabilityBit23Clear),
      "MEM_WRITE64 0xCFFFE010=" + Hex(kExtendedWithDt),
  };
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0xCFFFE001u);
  EXPECT_EQ(Config(0, 5, 0, 0x184, 8), 0xA8u);
  EXPECT_EQ(Config(0, 5, 0, 0x188, 8), 0x41u);
  EXPECT_EQ(machine->mmio().VtdWindowBase(0), 0xCFFFE000u);
  EXPECT_EQ(Unit(0).capability(), kCapabilityBit23Clear);
  EXPECT_EQ(Unit(0).extended_capability(), kExtendedWithDt);

  // The bound passed is LowMmioLimit + 1; the window is the driver's, 8 KB aligned, MMIO.
  const std::vector<sim::GcdChange> gcd = GcdCalls();
  ASSERT_EQ(gcd.size(), 1u);
  EXPECT_EQ(gcd[0].service, "AllocateMemorySpace");
  EXPECT_EQ(gcd[0].base, 0xD0000000u);
  EXPECT_EQ(gcd[0].allocate_type, 4u);  // EfiGcdAllocateMaxAddressSearchTopDown
  EXPECT_EQ(gcd[0].gcd_type, 3u);       // EfiGcdMemoryTypeMemoryMappedIo
  EXPECT_EQ(gcd[0].alignment, 13u);
  EXPECT_EQ(gcd[0].length, 0x2000u);
  EXPECT_EQ(gcd[0].image, machine->image_handle());
  EXPECT_EQ(gcd[0].device, nullptr);
  EXPECT_EQ(gcd[0].result_base, 0xCFFFE000u);

  // SocketLoopCount 1: socket 1 is enabled but never visited.
  EXPECT_EQ(DsdtChanges(), std::vector<std::string>{"\\_SB.UNC0.VTD0=0xCFFFE000"});
  EXPECT_EQ(VtdBaseAddress[0], 0xCFFFE000u);
  EXPECT_EQ(VtdBaseAddress[1], 0u);
  EXPECT_EQ(Config(0x80, 5, 0, 0x180, 32), 0u);
  EXPECT_EQ(Unit(1).capability(), kCapability);

  const std::vector<sim::EventInfo> events = DmarEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 0x200u);
  EXPECT_EQ(events[0].tpl, 16u);
  EXPECT_EQ(reinterpret_cast<void*>(events[0].notify), reinterpret_cast<void*>(&CompleteDmarTable));
}

TEST_F(VtdTest, EveryEnabledSocketBelowTheLoopBoundIsSetUp) {
  Build("", 2);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Config(0x80, 5, 0, 0x180, 32), 0xFBFFE001u);
  EXPECT_EQ(VtdBaseAddress[1], 0xFBFFE000u);
  EXPECT_EQ(DsdtChanges(), (std::vector<std::string>{"\\_SB.UNC0.VTD0=0xCFFFE000", "\\_SB.UNC1.VTD1=0xFBFFE000"}));
  EXPECT_EQ(Unit(1).capability(), kCapabilityBit23Clear);
}

TEST_F(VtdTest, ASocketWhoseEntryIsNotEnabledGetsNoWindow) {
  Build(R"("platform_record": {"sockets": [{}, {"enabled": 0}]})", 2);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(GcdCalls().size(), 1u);
  EXPECT_EQ(Config(0x80, 5, 0, 0x180, 32), 0u);
  EXPECT_EQ(VtdBaseAddress[1], 0u);
}

TEST_F(VtdTest, VtdEnableZeroDoesNothingAtAll) {
  Build(R"("setup": {"bytes": {"206": 0}})");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(GcdCalls().empty());
  EXPECT_TRUE(Script().empty());
  EXPECT_TRUE(DsdtChanges().empty());
  EXPECT_TRUE(DmarEvents().empty());
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0u);
}

struct WindowCase {
  const char* limit;
  uint32_t base;
};

class VtdWindowTest : public VtdTest, public ::testing::WithParamInterface<WindowCase> {};

// The window is the highest 8 KB-aligned range whose last byte is at or below LowMmioLimit + 1.
TEST_P(VtdWindowTest, WindowEndsAtOrBelowTheLimit) {
  Build(std::string(R"("platform_record": {"sockets": [{"low_mmio_limit": ")") + GetParam().limit + "\"}]}");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(VtdBaseAddress[0], GetParam().base);
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), GetParam().base | 1u);
  EXPECT_EQ(DsdtChanges(), std::vector<std::string>{"\\_SB.UNC0.VTD0=" + Hex(GetParam().base)});
}

INSTANTIATE_TEST_SUITE_P(Limits, VtdWindowTest,
                         ::testing::Values(WindowCase{"0xBFFFFFFF", 0xBFFFE000},    // the 8 KB that end at L
                                           WindowCase{"0xBFFFEFFF", 0xBFFFC000},    // L + 1 not 8 KB aligned
                                           WindowCase{"0x90001FFF", 0x90000000},    // the lowest the range has
                                           // The bound 0x90003FFF is itself the window's last byte.
                                           WindowCase{"0x90003FFE", 0x90002000}));

struct OptionCase {
  int coherency;  // Setup byte 207
  int device_tlb;  // Setup byte 208
  uint64_t before;
  uint64_t after;
};

class VtdOptionTest : public VtdTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(VtdOptionTest, OptionsForceBitsZeroAndTwoEitherWay) {
  const OptionCase& c = GetParam();
  Build(R"("setup": {"bytes": {"207": )" + std::to_string(c.coherency) + R"(, "208": )" +
        std::to_string(c.device_tlb) + R"(}}, "vtd": [{"extended_capability": ")" + Hex(c.before) + "\"}]");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Unit(0).extended_capability(), c.after);
  EXPECT_EQ(Script().back(), "MEM_WRITE64 0xCFFFE010=" + Hex(c.after));
}

INSTANTIATE_TEST_SUITE_P(Bits, VtdOptionTest,
                         ::testing::Values(OptionCase{0, 1, 0xF0205B, 0xF0205E}, OptionCase{0, 1, 0xF02064, 0xF02064},
                                           OptionCase{1, 0, 0xF02064, 0xF02061}, OptionCase{1, 0, 0xF0205B, 0xF0205B},
                                           OptionCase{0, 0, 0xF0205F, 0xF0205A}, OptionCase{7, 9, 0xF02058, 0xF0205D}));

// Without Setup VT-d counts as enabled and the two option bits stay as the unit reports them; a
// Setup too short for bytes 207 and 208 does the same for those two. A Setup whose second read
// fails counts as unreadable: the buffer allocated for it holds nothing that was read.
TEST_F(VtdTest, UnreadableOptionsKeepTheBitsTheUnitReports) {
  const std::string short_setup = R"("setup": null, "variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "data": ")" +
                                   std::string(2 * 206, '0') + "01\"}]";
  const std::string second_read_fails =
      R"("setup": {"bytes": {"206": 0, "207": 0, "208": 0}},
         "faults": [{"service": "GetVariable", "argument": "Setup", "after": 1, "status": "0x8000000000000007"}])";
  for (const std::string& setup : {std::string(R"("setup": null)"), short_setup, second_read_fails}) {
    harness::ResetDriverState();
    Build(setup);
    EXPECT_EQ(Run(), EFI_SUCCESS) << setup;
    EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0xCFFFE001u) << setup;
    EXPECT_EQ(Unit(0).extended_capability(), kExtendedCapability) << setup;
    EXPECT_EQ(Script().back(), "MEM_WRITE64 0xCFFFE010=" + Hex(kExtendedCapability)) << setup;
  }
}

// A socket the GCD gives no window is left alone: no register holds a base that was never
// allocated, and the DMAR event is still created for the other sockets.
TEST_F(VtdTest, NoWindowFromTheGcdSkipsTheSocket) {
  for (const char* status : {"0", "5"}) {  // the service's own error; EFI_WARN_STALE_DATA
    harness::ResetDriverState();
    Build(std::string(R"("faults": [{"service": "AllocateMemorySpace", "argument": "0xD0000000", "status": )") +
              status + "}]",
          2);
    EXPECT_EQ(Run(), EFI_SUCCESS) << status;
    EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0u) << status;
    EXPECT_EQ(Config(0, 5, 0, 0x184, 8), 0u) << status;
    EXPECT_EQ(VtdBaseAddress[0], 0u) << status;
    EXPECT_EQ(Unit(0).capability(), kCapability) << status;
    EXPECT_EQ(Config(0x80, 5, 0, 0x180, 32), 0xFBFFE001u) << status;
    EXPECT_EQ(DsdtChanges(), std::vector<std::string>{"\\_SB.UNC1.VTD1=0xFBFFE000"}) << status;
    EXPECT_EQ(DmarEvents().size(), 1u) << status;
  }
}

TEST_F(VtdTest, LimitAtTheTopOfFourGigabytesFindsNoWindow) {
  // LowMmioLimit + 1 wraps to 0 in 32 bits: no 8 KB window ends at or below address 0.
  Build(R"("platform_record": {"sockets": [{"low_mmio_limit": "0xFFFFFFFF"}]})");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(GcdCalls().size(), 1u);
  EXPECT_EQ(GcdCalls()[0].base, 0u);
  EXPECT_TRUE(EFI_ERROR(GcdCalls()[0].status));
  EXPECT_TRUE(Script().empty());
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0u);
}

TEST_F(VtdTest, WithoutADsdtTheWindowIsTakenButNoRegisterWritten) {
  Build(R"("acpi": {"dsdt": "none"})");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(GcdCalls().size(), 1u);
  EXPECT_EQ(GcdCalls()[0].status, EFI_SUCCESS);
  EXPECT_TRUE(Script().empty());
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0u);
  EXPECT_EQ(VtdBaseAddress[0], 0u);
  EXPECT_EQ(DmarEvents().size(), 1u);
}

// A VTD0 that holds a string cannot take the base; the unit is programmed all the same.
TEST_F(VtdTest, ANameThatCannotTakeTheBaseLeavesTheRegistersProgrammed) {
  Build();
  std::vector<uint8_t> dsdt(36, 0);
  std::memcpy(dsdt.data(), "DSDT", 4);
  dsdt[8] = 2;  // revision
  const uint8_t aml[] = {0x08, 'V', 'T', 'D', '0', 0x0D, 'A', 0x00};  // Name (VTD0, "A")
  dsdt.insert(dsdt.end(), std::begin(aml), std::end(aml));
  dsdt[4] = static_cast<uint8_t>(dsdt.size());
  ASSERT_NE(machine->acpi().LoadDsdt(dsdt), nullptr);
  dsdt_before = machine->acpi().DsdtBytes();

  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(machine->acpi().DsdtBytes(), dsdt_before);
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0xCFFFE001u);
  EXPECT_EQ(Script().size(), 5u);
  EXPECT_EQ(VtdBaseAddress[0], 0xCFFFE000u);
}

// The entries go through the save-state interface the set-up locates, not the start-up's
// gS3SaveState: here that global is the framework interface, which would record in its own form.
TEST_F(VtdTest, EntriesAreRecordedThroughTheSaveStateInterfaceItLocates) {
  Build(R"("providers": {"framework_boot_script": true})");
  gS3SaveState = reinterpret_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(machine->boot_script().framework_protocol());
  EXPECT_EQ(Run(), EFI_SUCCESS);
  ASSERT_EQ(machine->boot_script().entries().size(), 5u);
  for (const sim::BootScriptEntry& e : machine->boot_script().entries()) EXPECT_EQ(e.form, "save_state") << Describe(e);
}

TEST_F(VtdTest, WithoutTheSaveStateProtocolTheSocketIsSkippedEntirely) {
  Build(R"("providers": {"s3_save_state": false})");
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(GcdCalls().empty());
  EXPECT_EQ(Config(0, 5, 0, 0x180, 32), 0u);
  EXPECT_EQ(DmarEvents().size(), 1u);
}

TEST_F(VtdTest, WithoutThePlatformRecordNothingIsSetUpAndNoEventCreated) {
  Build("", 1, /*publish=*/false);
  EXPECT_EQ(Run(), EFI_NOT_FOUND);
  EXPECT_TRUE(GcdCalls().empty());
  EXPECT_TRUE(DmarEvents().empty());
}

TEST_F(VtdTest, WithoutDxeServicesNothingIsSetUpAndNoEventCreated) {
  Build();
  ASSERT_EQ(machine->InstallConfigurationTable(kDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run(), EFI_NOT_FOUND);
  EXPECT_TRUE(Script().empty());
  EXPECT_TRUE(DmarEvents().empty());
}

// The start-up sequence calls the set-up only when the feature level makes VT-d available.
TEST_F(VtdTest, StartUpSetsUpVtdOnlyWhenAvailable) {
  for (int level : {6, 7}) {
    harness::ResetDriverState();
    Build(R"("platform_record": {"feature_level": )" + std::to_string(level) + "}", 1, /*publish=*/false);
    EXPECT_EQ(IioInitEntryPoint(machine->image_handle(), machine->system_table()), EFI_SUCCESS);
    EXPECT_EQ(DmarEvents().size(), level == 7 ? 1u : 0u) << level;
    EXPECT_EQ(Config(0, 5, 0, 0x180, 32) & 1, level == 7 ? 1u : 0u) << level;
  }
}

// The whole boot on the default board, then the DMAR and ready-to-boot signals: the operating
// system's view of the window (VTD0 as the ACPI reference interpreter reads it, the DMAR unit of
// socket 0) is the window the IIO decodes, and the resume puts the unit back as the boot left it.
TEST_F(VtdTest, DefaultBoardBootShowsTheWindowToTheOperatingSystemAndSurvivesResume) {
  Build("", 1, /*publish=*/false);
  ASSERT_EQ(harness::Boot(*machine), EFI_SUCCESS);
  machine->boot().SignalEventGroup(kVtdDmarEventGroupGuid);
  machine->boot().SignalEventGroup(kEventGroupReadyToBootGuid);

  // The host-bridge MMIO page takes the top 4 KB below 0xCFFFFFFF first, so the highest free 8 KB
  // window is 0xCFFFC000..0xCFFFDFFF.
  EXPECT_EQ(machine->mmio().VtdWindowBase(0), 0xCFFFC000u);
  EXPECT_EQ(acpi_test::Evaluate(machine->acpi().DsdtBytes(),
                                std::vector<std::string>{"\\_SB.UNC0.VTD0", "\\_SB.UNC1.VTD1"}),
            (std::vector<std::string>{"0xCFFFC000", "0xFFFFFFFF"}));
  void* interface = nullptr;
  ASSERT_EQ(machine->boot().LocateProtocol(&kDmarDataProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  const uint8_t* drhd = static_cast<const uint8_t*>(static_cast<DMAR_DATA_PROTOCOL*>(interface)->GetDrhdHeaders());
  const std::vector<uint8_t> socket0(drhd + 3 * 16 + 4, drhd + 4 * 16);
  EXPECT_EQ(socket0, (std::vector<uint8_t>{0x01, 0, 0, 0, 0x00, 0xC0, 0xFF, 0xCF, 0, 0, 0, 0}));

  const uint64_t cap = Unit(0).capability(), ecap = Unit(0).extended_capability();
  for (const sim::RegisterDifference& d : machine->boot_script().ResumeAndCompare()) {
    EXPECT_EQ(d.note.find("VT-d"), std::string::npos) << d.note;
    EXPECT_FALSE(d.address >= Ecam(0, 5, 0, 0x180) && d.address < Ecam(0, 5, 0, 0x18C)) << Hex(d.address);
  }
  EXPECT_EQ(machine->mmio().VtdWindowBase(0), 0xCFFFC000u);
  EXPECT_EQ(Unit(0).capability(), cap);
  EXPECT_EQ(Unit(0).extended_capability(), ecap);
}

}  // namespace
}  // namespace vtd_test
