// InitSmmAccess and the TSEG range: the worked example with its order of reads, records and
// writes, the TSEG arithmetic on a table of register values, which sockets are programmed, where
// the SMRAM control register is taken to live, the installation of both interfaces, and every way
// the set-up stops before installing them.
#include <gtest/gtest.h>

#include "core/boot_script.h"
#include "sim/status_codes.h"
#include "tests/smram/smram_fixture.h"

namespace smram_test {
namespace {

// TSEG base register 0xA8 and limit 0xAC of IIO D5:F0 on buses 0x00 and 0x80.
const std::string kBase0 = Hex(Rb(0x00, 5, 0, 0xA8)), kBase1 = Hex(Rb(0x80, 5, 0, 0xA8));
const std::string kLimit0 = Hex(Rb(0x00, 5, 0, 0xAC)), kLimit1 = Hex(Rb(0x80, 5, 0, 0xAC));

// 0xD0 reads a value in the 64 MB block just below 2 GB and TSEG is 8 MB: LowMemoryTop is 2 GB,
// TsegBase 2 GB - 8 MB - 16 MB = 0x7E800000, the limit 0x7EFFFFFF.
TEST_F(SmramTest, WorkedExampleProgramsEveryValidSocketFromSocket0sRegisters) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7DEADBEE, 0x123ABCDE, 0x02);
  // Socket 1's own registers say something else; only socket 0's are read.
  SetConfig(0x80, 5, 0, 0xD0, 32, 0x3C000000);
  SetConfig(0x80, 5, 0, 0xA8, 32, 0xFFFFFFFF);
  Start();

  ASSERT_EQ(Init(), EFI_SUCCESS);

  EXPECT_EQ(LowMemoryTop, 0x80000000u);
  EXPECT_EQ(TsegBase, 0x7E800000u);
  for (unsigned bus : {0x00u, 0x80u}) {
    EXPECT_EQ(Config(bus, 5, 0, 0xA8, 32), 0x7E8ABCDEu) << bus;  // bits 19:0 of socket 0's 0xA8 kept
    EXPECT_EQ(Config(bus, 5, 0, 0xAC, 32), 0x7EFFFFFFu) << bus;
  }
  EXPECT_EQ(Script(), (std::vector<std::string>{"PCI_WRITE32 " + kBase0 + "=0x7E8ABCDE",
                                                "PCI_WRITE32 " + kBase1 + "=0x7E8ABCDE",
                                                "PCI_WRITE32 " + kLimit0 + "=0x7EFFFFFF",
                                                "PCI_WRITE32 " + kLimit1 + "=0x7EFFFFFF"}));
  // Socket 0's D12:F6 vendor ID, its 0xD0 and 0xA8; then each TSEG entry recorded before its write.
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"pci R16 " + Hex(Rb(0xFF, 12, 6, 0x00)),
                                                  "pci R32 " + Hex(Rb(0x00, 5, 0, 0xD0)),
                                                  "pci R32 " + kBase0,
                                                  "record", "pci W32 " + kBase0,
                                                  "record", "pci W32 " + kBase1,
                                                  "record", "pci W32 " + kLimit0,
                                                  "record", "pci W32 " + kLimit1}));

  const auto map = Map();
  EXPECT_EQ(map[0].PhysicalStart, 0x000A0000u);
  EXPECT_EQ(map[0].CpuStart, 0x000A0000u);
  EXPECT_EQ(map[0].PhysicalSize, 0x00020000u);
  EXPECT_EQ(map[0].RegionState, 0x12u);
  EXPECT_EQ(map[1].PhysicalStart, 0x7E800000u);
  EXPECT_EQ(map[1].CpuStart, 0x7E800000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x00800000u);
  EXPECT_EQ(map[1].RegionState, 0x12u);
}

struct TsegCase {
  const char* name;
  uint32_t memory_top;  // IIO D5:F0 0xD0 of socket 0
  uint32_t tseg_size;
  uint32_t base_register;  // 0xA8 at power-on
  uint32_t low_memory_top, tseg_base, base_written, limit;
};
void PrintTo(const TsegCase& c, std::ostream* os) { *os << c.name; }
class TsegRangeTest : public SmramTest, public ::testing::WithParamInterface<TsegCase> {};

TEST_P(TsegRangeTest, PlacesTsegSixteenMegabytesBelowLowMemoryTop) {
  const TsegCase& c = GetParam();
  SetBoard(kTwoSockets, c.tseg_size);
  DescribeRegisters(c.memory_top, c.base_register, 0x02);
  Start();

  ASSERT_EQ(Init(), EFI_SUCCESS);

  EXPECT_EQ(LowMemoryTop, c.low_memory_top);
  EXPECT_EQ(TsegBase, c.tseg_base);
  EXPECT_EQ(Config(0x80, 5, 0, 0xA8, 32), c.base_written);
  EXPECT_EQ(Config(0x80, 5, 0, 0xAC, 32), c.limit);
  const auto map = Map();
  EXPECT_EQ(map[1].PhysicalStart, c.tseg_base);
  EXPECT_EQ(map[1].CpuStart, c.tseg_base);
  EXPECT_EQ(map[1].PhysicalSize, c.tseg_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsegRangeTest,
    ::testing::Values(
        // Exactly 2 GB, bits 25:0 clear: still 64 MB added.
        TsegCase{"two_gigabytes_exactly", 0x80000000, 0x00800000, 0x00000000, 0x84000000, 0x82800000, 0x82800000,
                 0x82FFFFFF},
        TsegCase{"bits_25_to_0_ignored", 0x83FFFFFF, 0x00800000, 0x00000000, 0x84000000, 0x82800000, 0x82800000,
                 0x82FFFFFF},
        TsegCase{"one_megabyte_keeps_low_bits", 0x40000000, 0x00100000, 0x800FFFFF, 0x44000000, 0x42F00000, 0x42FFFFFF,
                 0x42FFFFFF},
        // The highest top of low memory whose TSEG stays below the enhanced configuration window.
        TsegCase{"top_at_the_fixed_mmio_ranges", 0xDC000000, 0x00800000, 0x00000000, 0xE0000000, 0xDE800000,
                 0xDE800000, 0xDEFFFFFF},
        // The lowest TSEG there can be: the top block of 64 MB, 47 MB of TSEG from 1 MB on.
        TsegCase{"starts_at_one_megabyte", 0x00000000, 0x02F00000, 0x00000000, 0x04000000, 0x00100000, 0x00100000,
                 0x02FFFFFF}),
    [](const ::testing::TestParamInfo<TsegCase>& info) { return std::string(info.param.name); });

// A TSEG range that is empty, off the base register's 1 MB grain, wraps, starts below 1 MB or
// reaches the fixed MMIO ranges (the enhanced configuration window at 0xE0000000 and the APIC and
// HPET ranges above it), or socket 0's registers reading all ones as an absent D5:F0 answers: no
// TSEG register written or recorded, no SMRAM described, neither interface installed.
struct RefusedCase {
  const char* name;
  uint32_t memory_top;     // socket 0's D5:F0 0xD0
  uint32_t base_register;  // socket 0's D5:F0 0xA8
  uint32_t tseg_size;
  EFI_STATUS expected;
  UINT8 refusal;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class TsegRefusedTest : public SmramTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TsegRefusedTest, NothingIsProgrammedDescribedOrInstalled) {
  const RefusedCase& c = GetParam();
  SetBoard(kTwoSockets, c.tseg_size);
  DescribeRegisters(c.memory_top, c.base_register, 0x02);
  Start();

  EXPECT_EQ(Init(), c.expected);

  EXPECT_EQ(TsegRefusal, c.refusal);
  EXPECT_EQ(PiInterface(), nullptr);
  EXPECT_EQ(FrameworkInterface(), nullptr);
  EXPECT_TRUE(Script().empty());
  for (const auto& e : machine().trace().events()) EXPECT_NE(e.kind, sim::TraceEvent::Kind::kWrite);
  for (unsigned bus : {0x00u, 0x80u}) EXPECT_EQ(Config(bus, 5, 0, 0xAC, 32), 0u) << bus;
  EXPECT_EQ(SmramMap[1].PhysicalStart, 0u);
  EXPECT_EQ(SmramMap[1].PhysicalSize, 0x01000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsegRefusedTest,
    ::testing::Values(
        RefusedCase{"memory_top_all_ones", 0xFFFFFFFF, 0x00000000, 0x00800000, kDeviceError, kTsegRegisterAbsent},
        RefusedCase{"base_register_all_ones", 0x7C000000, 0xFFFFFFFF, 0x00800000, kDeviceError, kTsegRegisterAbsent},
        RefusedCase{"size_zero", 0x7C000000, 0x00000000, 0x00000000, kInvalidParameter, kTsegSizeZero},
        // The base register takes bits 31:20 only: the registers would protect another range.
        RefusedCase{"size_not_whole_megabytes", 0x7C000000, 0x00000000, 0x00880000, kInvalidParameter,
                    kTsegSizeUnaligned},
        RefusedCase{"size_all_ones", 0x7C000000, 0x00000000, 0xFFFFFFFF, kInvalidParameter, kTsegSizeUnaligned},
        // Larger than the memory below the top: the base would wrap to 0xDE800000.
        RefusedCase{"size_past_the_top", 0x7C000000, 0x00000000, 0x90000000, kInvalidParameter,
                    kTsegBelowOneMegabyte},
        RefusedCase{"would_start_at_zero", 0x00000000, 0x00000000, 0x03000000, kInvalidParameter,
                    kTsegBelowOneMegabyte},
        // The top block: LowMemoryTop wraps to 0 and TSEG would sit at 0xFE800000 over the APICs.
        RefusedCase{"top_block_wraps", 0xFC000000, 0x00000000, 0x00800000, kInvalidParameter, kTsegTopWraps},
        RefusedCase{"reaches_the_fixed_mmio_ranges", 0xE0000000, 0x00000000, 0x00800000, kInvalidParameter,
                    kTsegOverFixedMmio}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The TSEG step needs a valid byte of exactly 1; the SMM access operations take any non-zero one.
TEST_F(SmramTest, TsegIsProgrammedOnlyWhereTheValidByteIsOne) {
  SetBoard({{{1, 0x00, 0x3F}, {2, 0x40, 0x7F}, {0, 0x80, 0xBF}, {1, 0xC0, 0xFF}}}, 0x00800000);
  DescribeRegisters(0x7C000000, 0x00000000, 0x02);
  Start();

  ASSERT_EQ(Init(), EFI_SUCCESS);

  EXPECT_EQ(Script(), (std::vector<std::string>{"PCI_WRITE32 " + Hex(Rb(0x00, 5, 0, 0xA8)) + "=0x7E800000",
                                                "PCI_WRITE32 " + Hex(Rb(0xC0, 5, 0, 0xA8)) + "=0x7E800000",
                                                "PCI_WRITE32 " + Hex(Rb(0x00, 5, 0, 0xAC)) + "=0x7EFFFFFF",
                                                "PCI_WRITE32 " + Hex(Rb(0xC0, 5, 0, 0xAC)) + "=0x7EFFFFFF"}));
  for (unsigned bus : {0x40u, 0x80u}) {
    EXPECT_EQ(Config(bus, 5, 0, 0xA8, 32), 0u) << bus;
    EXPECT_EQ(Config(bus, 5, 0, 0xAC, 32), 0u) << bus;
  }
  EXPECT_EQ(Config(0xC0, 5, 0, 0xAC, 32), 0x7EFFFFFFu);
}

TEST_F(SmramTest, InstallsBothInterfacesOnTheImageHandleAfterItsProgressCode) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  Start();

  ASSERT_EQ(Init(), EFI_SUCCESS);

  ASSERT_EQ(machine().status_codes().reports().size(), 1u);
  EXPECT_EQ(machine().status_codes().reports()[0].type, 0x00000001u);
  EXPECT_EQ(machine().status_codes().reports()[0].value, 0x00068006u);
  void* pi = nullptr;
  void* framework = nullptr;
  for (const auto& [guid, interface] : machine().boot().ProtocolsOn(machine().image_handle())) {
    if (sim::GuidEquals(guid, kSmmAccess2Guid)) pi = interface;
    if (sim::GuidEquals(guid, kFrameworkSmmAccessGuid)) framework = interface;
  }
  ASSERT_EQ(pi, static_cast<void*>(&SmmAccess2Instance));
  ASSERT_EQ(framework, static_cast<void*>(&FrameworkSmmAccessInstance));
  EXPECT_EQ(PiInterface()->OpenState, FALSE);
  EXPECT_EQ(PiInterface()->LockState, FALSE);
  EXPECT_EQ(FrameworkInterface()->OpenState, FALSE);
  EXPECT_EQ(FrameworkInterface()->LockState, FALSE);
  // Both interfaces in one call.
  size_t installs = 0;
  for (const auto& e : machine().trace().events()) installs += e.service == "InstallMultipleProtocolInterfaces";
  EXPECT_EQ(installs, 1u);
}

// Each lookup failure and each failed read of socket 0's TSEG registers ends the set-up with its
// status before anything is installed; the failed reads leave every TSEG register and the map alone.
struct StopCase {
  const char* name;
  const char* service;
  std::string argument;
  uint64_t fault_status;  // 0: the service's own failure status
  uint64_t expected;
  bool registers_read;  // whether any register read of the set-up went through
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class InitStopTest : public SmramTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(InitStopTest, ReturnsTheStatusWithNothingInstalledOrWritten) {
  const StopCase& c = GetParam();
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0x00012345, 0x02);
  Start();
  machine().faults().AddWithoutWork(c.service, c.argument, 0, c.fault_status);

  EXPECT_EQ(Init(), c.expected);

  EXPECT_EQ(PiInterface(), nullptr);
  EXPECT_EQ(FrameworkInterface(), nullptr);
  EXPECT_TRUE(Script().empty());
  for (const auto& e : machine().trace().events()) EXPECT_NE(e.kind, sim::TraceEvent::Kind::kWrite);
  EXPECT_EQ(HardwareAccessCount() != 0, c.registers_read);
  EXPECT_EQ(Config(0x00, 5, 0, 0xA8, 32), 0x00012345u);
  EXPECT_EQ(Config(0x80, 5, 0, 0xAC, 32), 0u);
  EXPECT_EQ(SmramMap[1].PhysicalStart, 0u);
  EXPECT_EQ(SmramMap[1].PhysicalSize, 0x01000000u);
  // The progress code goes out first in every case.
  ASSERT_FALSE(machine().status_codes().reports().empty());
  EXPECT_EQ(machine().status_codes().reports()[0].value, 0x00068006u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitStopTest,
    ::testing::Values(
        StopCase{"root_bridge_missing", "LocateProtocol", "2F707EBB-4A1A-11D4-9A38-0090273FC14D", 0, kNotFound, false},
        StopCase{"save_state_missing", "LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887", 0, kNotFound, false},
        StopCase{"platform_data_missing", "LocateProtocol", "B980C346-4A52-4A3B-9AE3-2871EFE451B5", 0, kNotFound,
                 false},
        // Where the control register lives cannot be told: a Lock could go to a missing function.
        StopCase{"vendor_id_unreadable", "PciRead", Hex(Rb(0xFF, 12, 6, 0x00)), 0, kDeviceError, false},
        StopCase{"vendor_id_read_warns", "PciRead", Hex(Rb(0xFF, 12, 6, 0x00)), 4, 4, false},
        StopCase{"memory_top_unreadable", "PciRead", Hex(Rb(0x00, 5, 0, 0xD0)), 0, kDeviceError, true},
        StopCase{"memory_top_read_warns", "PciRead", Hex(Rb(0x00, 5, 0, 0xD0)), 4, 4, true},
        StopCase{"tseg_base_unreadable", "PciRead", Hex(Rb(0x00, 5, 0, 0xA8)), 0, kDeviceError, true},
        // A lookup that answers a warning hands out no interface: as good as not found.
        StopCase{"root_bridge_lookup_warns", "LocateProtocol", "2F707EBB-4A1A-11D4-9A38-0090273FC14D", 4, kNotFound,
                 false},
        StopCase{"save_state_lookup_warns", "LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887", 4, kNotFound,
                 false},
        StopCase{"platform_data_lookup_warns", "LocateProtocol", "B980C346-4A52-4A3B-9AE3-2871EFE451B5", 4, kNotFound,
                 false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The lookups go root bridge, save state, platform data, each once, before any register is read:
// a set-up that looked the record up first, or read a register before the root bridge was found,
// would end with another status when one of them is missing.
TEST_F(SmramTest, LooksUpItsProtocolsInOrderBeforeAnyRegister) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  Start();

  ASSERT_EQ(Init(), EFI_SUCCESS);

  std::vector<std::string> order;
  for (const auto& e : machine().trace().events()) {
    // The status-code lookup of the progress report is not one of the set-up's own.
    const std::string detail = e.Detail();
    const size_t guid = detail.find("protocol=");
    if (e.kind == sim::TraceEvent::Kind::kService && e.service == "LocateProtocol" && guid != std::string::npos &&
        detail.compare(guid + 9, 8, "D2B2B828") != 0) {
      order.push_back(detail.substr(guid + 9, 36));
    } else if (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) {
      order.push_back("register");
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"2F707EBB-4A1A-11D4-9A38-0090273FC14D", "E857CAF6-C046-45DC-BE3F-EE0765FBA887",
                                      "B980C346-4A52-4A3B-9AE3-2871EFE451B5", "register"}));
}

// A platform-data interface that carries no record address has nothing to copy the socket tables
// from: the set-up stops as without the protocol.
TEST_F(SmramTest, PlatformDataWithoutARecordIsNotFound) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  machine().Start();
  InitServiceGlobals(machine().image_handle(), machine().system_table());
  static UINT8* no_record = nullptr;  // the interface: one member, the record's address
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &kPlatformDataProtocolGuid, &no_record, nullptr),
            EFI_SUCCESS);
  machine().trace().Clear();

  EXPECT_EQ(Init(), kNotFound);
  EXPECT_EQ(PiInterface(), nullptr);
  EXPECT_EQ(FrameworkInterface(), nullptr);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  EXPECT_TRUE(Script().empty());
}

// The save-state reference the start-up found is replaced only by a lookup that hands out one.
TEST_F(SmramTest, FailedSaveStateLookupKeepsTheReferenceFoundBefore) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  Start();
  EFI_S3_SAVE_STATE_PROTOCOL* found_before = machine().boot_script().save_state_protocol();
  gS3SaveState = found_before;
  machine().faults().Add("LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887", 0, 0, 1);
  machine().faults().AddWithoutWork("LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887", 1, 4, 1);

  EXPECT_EQ(Init(), kNotFound);  // the error
  EXPECT_EQ(gS3SaveState, found_before);
  EXPECT_EQ(Init(), kNotFound);  // the warning
  EXPECT_EQ(gS3SaveState, found_before);
}

// Called before the service globals are set, the set-up has no boot services to work through: it
// answers EFI_NOT_READY without reporting, looking anything up or touching a register.
TEST_F(SmramTest, BeforeTheServiceGlobalsIsNotReady) {
  SetBoard(kTwoSockets, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  machine().Start();
  machine().trace().Clear();

  EXPECT_EQ(Init(), EFI_NOT_READY);
  EXPECT_TRUE(machine().trace().events().empty());
  EXPECT_TRUE(machine().status_codes().reports().empty());
}

}  // namespace
}  // namespace smram_test
