// The SMM access operations through both interfaces: the state table as a table of call
// sequences, where the SMRAM control register is found, GetCapabilities and its buffer sizes, the
// boot-script entries of Lock and their replay on resume, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "tests/smram/smram_fixture.h"

namespace smram_test {
namespace {

// Sockets 0, 1 and 3 are written by the operations (valid 1, 2 and 1); socket 2 is not.
constexpr std::array<Socket, 4> kBoard = {{{1, 0x00, 0x3F}, {2, 0x40, 0x7F}, {0, 0x80, 0xBF}, {1, 0xC0, 0xFF}}};
constexpr unsigned kWritten[] = {0, 1, 3};
constexpr uint8_t kSocket2PowerOn = 0x5A;

enum class Op { kOpen, kClose, kLock };
struct Call {
  Op op;
  bool framework = false;
  UINTN index = 0;  // framework DescriptorIndex
};
Call Pi(Op op) { return {op, false, 0}; }
Call Fw(Op op, UINTN index) { return {op, true, index}; }

class SmmOpsTest : public SmramTest {
 protected:
  void Boot(uint8_t control, bool at_d22 = false) {
    SetBoard(kBoard, 0x00800000);
    DescribeRegisters(0x7C000000, 0, control, at_d22);
    if (at_d22) {
      SetConfig(0xBF, 22, 0, 0x4C, 8, kSocket2PowerOn);
    } else {
      SetConfig(0xBF, 12, 6, 0x4C, 8, kSocket2PowerOn);
    }
    StartInstalled();
  }
  EFI_STATUS Run(const Call& c) {
    if (c.framework) {
      EFI_SMM_ACCESS_PROTOCOL* p = FrameworkInterface();
      switch (c.op) {
        case Op::kOpen: return p->Open(p, c.index);
        case Op::kClose: return p->Close(p, c.index);
        case Op::kLock: return p->Lock(p, c.index);
      }
    }
    EFI_SMM_ACCESS2_PROTOCOL* p = PiInterface();
    switch (c.op) {
      case Op::kOpen: return p->Open(p);
      case Op::kClose: return p->Close(p);
      case Op::kLock: return p->Lock(p);
    }
    return EFI_UNSUPPORTED;
  }
};

// Outcome of the last call of a sequence, written out from the state table.
struct StateCase {
  const char* name;
  uint8_t control;  // SMRAM control at power-on on the written sockets
  std::vector<Call> before;
  Call call;
  uint64_t status;
  uint64_t region_state;
  uint8_t control_after;  // every written socket
  bool pi_open, pi_lock, fw_open, fw_lock;
  bool touches_hardware;  // the last call reads (and maybe writes) registers
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
class StateTableTest : public SmmOpsTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, LastCallLeavesTheStateTheTableGives) {
  const StateCase& c = GetParam();
  Boot(c.control);
  for (const Call& call : c.before) (void)Run(call);
  const size_t entries_before = machine().boot_script().entries().size();
  machine().trace().Clear();

  EXPECT_EQ(Run(c.call), c.status);

  for (const EFI_SMRAM_DESCRIPTOR& d : Map()) EXPECT_EQ(d.RegionState, c.region_state);
  for (unsigned s : kWritten) EXPECT_EQ(Control(s), c.control_after) << "socket " << s;
  EXPECT_EQ(Control(2), kSocket2PowerOn);
  EXPECT_EQ(PiInterface()->OpenState, c.pi_open);
  EXPECT_EQ(PiInterface()->LockState, c.pi_lock);
  EXPECT_EQ(FrameworkInterface()->OpenState, c.fw_open);
  EXPECT_EQ(FrameworkInterface()->LockState, c.fw_lock);
  EXPECT_EQ(HardwareAccessCount() != 0, c.touches_hardware);
  // Only a successful Lock records: one 8-bit PCI configuration write per written socket.
  std::vector<std::string> added;
  for (size_t i = entries_before; i < machine().boot_script().entries().size(); ++i) {
    added.push_back(Describe(machine().boot_script().entries()[i]));
  }
  std::vector<std::string> expected_added;
  if (c.call.op == Op::kLock && c.status == kSuccess) {
    for (unsigned s : kWritten) {
      expected_added.push_back("PCI_WRITE8 " + Hex(Rb(kBoard[s].uncore_bus, 12, 6, 0x4C)) + "=" + Hex(c.control_after));
    }
  }
  EXPECT_EQ(added, expected_added);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateTableTest,
    ::testing::Values(
        // Open sets the open bit and bit 3.
        StateCase{"open", 0x02, {}, Pi(Op::kOpen), kSuccess, 0x01, 0x4A, true, false, false, false, true},
        StateCase{"open_with_lock_bit_set", 0x12, {}, Pi(Op::kOpen), kDeviceError, 0x04, 0x12, false, false, false,
                  false, true},
        // Close clears the open bit and sets the closed bit.
        StateCase{"close_after_open", 0x02, {Pi(Op::kOpen)}, Pi(Op::kClose), kSuccess, 0x12, 0x2A, false, false, false,
                  false, true},
        StateCase{"close_with_lock_bit_set", 0x12, {}, Pi(Op::kClose), kDeviceError, 0x16, 0x12, false, false, false,
                  false, true},
        // 0x16 is not 0x04: Open is not refused, finds the lock bit and says so.
        StateCase{"open_after_close_found_the_lock", 0x12, {Pi(Op::kClose)}, Pi(Op::kOpen), kDeviceError, 0x04, 0x12,
                  false, false, false, false, true},
        // Lock clears the open bit and sets the lock bit.
        StateCase{"lock", 0x02, {}, Pi(Op::kLock), kSuccess, 0x04, 0x12, false, true, false, false, true},
        StateCase{"lock_while_open", 0x02, {Pi(Op::kOpen)}, Pi(Op::kLock), kAccessDenied, 0x01, 0x4A, true, false,
                  false, false, false},
        StateCase{"lock_after_open_and_close", 0x02, {Pi(Op::kOpen), Pi(Op::kClose)}, Pi(Op::kLock), kSuccess, 0x04,
                  0x3A, false, true, false, false, true},
        // The lock bit is not tested first: written and recorded again.
        StateCase{"lock_with_lock_bit_set", 0x12, {}, Pi(Op::kLock), kSuccess, 0x04, 0x12, false, true, false, false,
                  true},
        StateCase{"lock_after_lock", 0x02, {Fw(Op::kLock, 0)}, Pi(Op::kLock), kSuccess, 0x04, 0x12, false, true,
                  false, true, true},
        StateCase{"open_after_lock", 0x02, {Pi(Op::kLock)}, Pi(Op::kOpen), kAccessDenied, 0x04, 0x12, false, true,
                  false, false, false},
        StateCase{"close_after_lock", 0x02, {Pi(Op::kLock)}, Fw(Op::kClose, 0), kAccessDenied, 0x04, 0x12, false,
                  true, false, false, false},
        // The framework members act on both entries whatever valid index names them.
        StateCase{"framework_open_index_1", 0x02, {}, Fw(Op::kOpen, 1), kSuccess, 0x01, 0x4A, false, false, true,
                  false, true},
        StateCase{"framework_open_index_2", 0x02, {}, Fw(Op::kOpen, 2), kInvalidParameter, 0x12, 0x02, false, false,
                  false, false, false},
        // The index is refused before the lock is looked at.
        StateCase{"framework_lock_index_2_after_lock", 0x02, {Pi(Op::kLock)}, Fw(Op::kLock, 2), kInvalidParameter,
                  0x04, 0x12, false, true, false, false, false},
        StateCase{"framework_close_huge_index", 0x02, {Pi(Op::kOpen)}, Fw(Op::kClose, ~UINTN{0}), kInvalidParameter,
                  0x01, 0x4A, true, false, false, false, false},
        // Members belong to the instance called through.
        StateCase{"framework_close_after_pi_open", 0x02, {Pi(Op::kOpen)}, Fw(Op::kClose, 0), kSuccess, 0x12, 0x2A,
                  true, false, false, false, true},
        StateCase{"lock_keeps_open_state", 0x02, {Fw(Op::kOpen, 0), Pi(Op::kClose)}, Fw(Op::kLock, 1), kSuccess,
                  0x04, 0x3A, false, false, true, true, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// Socket 0's D12:F6 decides where every socket's control register is.
struct LocationCase {
  const char* name;
  bool socket0_d12_present;
  bool at_d22;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }
class ControlLocationTest : public SmmOpsTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(ControlLocationTest, OpenWritesTheRegisterSocket0sD12F6Selects) {
  const LocationCase& c = GetParam();
  SetBoard(kBoard, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  for (const Socket& s : kBoard) {
    SetConfig(s.uncore_bus, 22, 0, 0x4C, 8, 0x02);  // both homes present on every socket
  }
  if (!c.socket0_d12_present) machine().pci().SetPresent({0x3F, 12, 6}, false);
  Start();
  ASSERT_EQ(Init(), EFI_SUCCESS);

  ASSERT_EQ(Run(Pi(Op::kOpen)), kSuccess);

  for (unsigned s : kWritten) {
    EXPECT_EQ(Control(s, true), c.at_d22 ? 0x4A : 0x02) << "D22:F0 of socket " << s;
    if (s != 0 || c.socket0_d12_present) {
      EXPECT_EQ(Control(s, false), c.at_d22 ? 0x02 : 0x4A) << "D12:F6 of socket " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLocationTest,
                         ::testing::Values(LocationCase{"d12_present", true, false},
                                           LocationCase{"d12_absent", false, true}),
                         [](const ::testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

TEST_F(SmmOpsTest, LockWritesThenRecordsEachSocketInOrder) {
  Boot(0x02);
  ASSERT_EQ(Run(Pi(Op::kLock)), kSuccess);
  std::vector<std::string> expected = {"pci R8 " + Hex(Rb(0x3F, 12, 6, 0x4C))};
  for (unsigned s : kWritten) expected.insert(expected.end(), {"pci W8 " + Hex(Rb(kBoard[s].uncore_bus, 12, 6, 0x4C)), "record"});
  EXPECT_EQ(Accesses(), expected);
}

// Socket 0's register is read even when socket 0 is not valid, and is then never written.
TEST_F(SmmOpsTest, AnInvalidSocket0IsReadButNotWritten) {
  SetBoard({{{0, 0x00, 0x3F}, {1, 0x40, 0x7F}, {0, 0, 0}, {0, 0, 0}}}, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  SetConfig(0x3F, 12, 6, 0x4C, 8, 0x80);
  StartInstalled();

  ASSERT_EQ(Run(Pi(Op::kOpen)), kSuccess);
  EXPECT_EQ(Control(0), 0x80);
  EXPECT_EQ(Control(1), 0xC8);  // socket 0's 0x80 OR 0x48; bit 7 is carried, never changed
}

TEST_F(SmmOpsTest, ResumeReappliesTheLockAndTheTsegRegisters) {
  SetBoard(kBoard, 0x00800000);
  DescribeRegisters(0x7C000000, 0, 0x02);
  Start();
  ASSERT_EQ(Init(), EFI_SUCCESS);  // the TSEG entries stay in the script
  ASSERT_EQ(Run(Pi(Op::kOpen)), kSuccess);
  ASSERT_EQ(Run(Pi(Op::kClose)), kSuccess);
  ASSERT_EQ(Run(Pi(Op::kLock)), kSuccess);
  const std::vector<sim::RegisterDifference> diffs = machine().boot_script().ResumeAndCompare();
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " registers differ, first at " << Hex(diffs[0].address);
  for (unsigned s : kWritten) EXPECT_EQ(Control(s), 0x3A) << s;
  EXPECT_EQ(Config(0xC0, 5, 0, 0xAC, 32), 0x7EFFFFFFu);
}

// A control register that cannot be read is neither guessed at nor written over.
// A warning is no promise that the buffer was filled either.
class UnreadableControlTest : public SmmOpsTest, public ::testing::WithParamInterface<std::tuple<Op, uint64_t>> {};

TEST_P(UnreadableControlTest, CallFailsWithTheReadStatusAndChangesNothing) {
  const auto& [op, read_status] = GetParam();
  Boot(0x02);
  machine().faults().Add("PciRead", Hex(Rb(0x3F, 12, 6, 0x4C)), 0, read_status);
  machine().trace().Clear();

  EXPECT_EQ(Run(Pi(op)), read_status);

  for (const auto& e : machine().trace().events()) EXPECT_NE(e.kind, sim::TraceEvent::Kind::kWrite);
  for (unsigned s : kWritten) EXPECT_EQ(Control(s), 0x02);
  for (const EFI_SMRAM_DESCRIPTOR& d : Map()) EXPECT_EQ(d.RegionState, 0x12u);
  EXPECT_EQ(PiInterface()->OpenState, FALSE);
  EXPECT_EQ(PiInterface()->LockState, FALSE);
  EXPECT_TRUE(Script().empty());
}

INSTANTIATE_TEST_SUITE_P(Ops, UnreadableControlTest,
                         ::testing::Combine(::testing::Values(Op::kOpen, Op::kClose, Op::kLock),
                                            ::testing::Values(kDeviceError, uint64_t{4})));  // 4: a warning

// The lock bit holds a register until reset, so socket 0's value cannot stand for a socket that
// is locked on its own: Open and Close test every socket they would write, and a lock found on any
// of them is answered as one found on socket 0, with no register written anywhere.
struct OtherSocketCase {
  const char* name;
  Op op;
  unsigned locked_socket;  // one of the written sockets other than 0
  uint64_t status;
  uint64_t region_state;
};
void PrintTo(const OtherSocketCase& c, std::ostream* os) { *os << c.name; }
class OtherSocketLockedTest : public SmmOpsTest, public ::testing::WithParamInterface<OtherSocketCase> {};

TEST_P(OtherSocketLockedTest, CallFailsAsForALockedSocket0AndWritesNothing) {
  const OtherSocketCase& c = GetParam();
  Boot(0x02);
  SetConfig(kBoard[c.locked_socket].uncore_bus, 12, 6, 0x4C, 8, 0x12);
  machine().trace().Clear();

  EXPECT_EQ(Run(Pi(c.op)), c.status);

  for (const auto& e : machine().trace().events()) EXPECT_NE(e.kind, sim::TraceEvent::Kind::kWrite);
  for (unsigned s : kWritten) EXPECT_EQ(Control(s), s == c.locked_socket ? 0x12 : 0x02) << s;
  for (const EFI_SMRAM_DESCRIPTOR& d : Map()) EXPECT_EQ(d.RegionState, c.region_state);
  EXPECT_EQ(PiInterface()->OpenState, FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherSocketLockedTest,
    ::testing::Values(OtherSocketCase{"OpenSocket1Locked", Op::kOpen, 1, kDeviceError, 0x04},
                      OtherSocketCase{"OpenSocket3Locked", Op::kOpen, 3, kDeviceError, 0x04},
                      OtherSocketCase{"CloseSocket1Locked", Op::kClose, 1, kDeviceError, 0x16},
                      OtherSocketCase{"CloseSocket3Locked", Op::kClose, 3, kDeviceError, 0x16}),
    [](const ::testing::TestParamInfo<OtherSocketCase>& info) { return std::string(info.param.name); });

// A written socket whose lock bit cannot be read is not opened or closed on a guess.
TEST_F(SmmOpsTest, AnUnreadableOtherSocketFailsOpenWithTheReadStatus) {
  Boot(0x02);
  machine().faults().Add("PciRead", Hex(Rb(kBoard[3].uncore_bus, 12, 6, 0x4C)), 0, kDeviceError);
  machine().trace().Clear();

  EXPECT_EQ(Run(Pi(Op::kOpen)), kDeviceError);

  for (const auto& e : machine().trace().events()) EXPECT_NE(e.kind, sim::TraceEvent::Kind::kWrite);
  for (const EFI_SMRAM_DESCRIPTOR& d : Map()) EXPECT_EQ(d.RegionState, 0x12u);
  EXPECT_EQ(PiInterface()->OpenState, FALSE);
}

TEST_F(SmmOpsTest, NullInterfaceIsRefused) {
  Boot(0x02);
  EXPECT_EQ(SmmAccess2Open(nullptr), kInvalidParameter);
  EXPECT_EQ(SmmAccess2Close(nullptr), kInvalidParameter);
  EXPECT_EQ(SmmAccess2Lock(nullptr), kInvalidParameter);
  EXPECT_EQ(FrameworkSmmAccessOpen(nullptr, 0), kInvalidParameter);
  EXPECT_EQ(FrameworkSmmAccessLock(nullptr, 1), kInvalidParameter);
  EXPECT_EQ(HardwareAccessCount(), 0u);
  for (const EFI_SMRAM_DESCRIPTOR& d : Map()) EXPECT_EQ(d.RegionState, 0x12u);
}

// GetCapabilities: 64 bytes, the two descriptors in order, the same through both interfaces.
struct CapabilitiesCase {
  const char* name;
  UINTN size_in;
  bool with_buffer;
  uint64_t status;
  UINTN size_out;
  bool copied;
};
void PrintTo(const CapabilitiesCase& c, std::ostream* os) { *os << c.name; }
class CapabilitiesTest : public SmmOpsTest,
                         public ::testing::WithParamInterface<std::tuple<CapabilitiesCase, bool>> {};

TEST_P(CapabilitiesTest, ReportsTheMapSizeAndCopiesOnlyWhenItFits) {
  const auto& [c, framework] = GetParam();
  Boot(0x02);
  ASSERT_EQ(Run(Pi(Op::kOpen)), kSuccess);
  uint8_t buffer[128];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINTN size = c.size_in;
  auto* map = c.with_buffer ? reinterpret_cast<EFI_SMRAM_DESCRIPTOR*>(buffer) : nullptr;
  const EFI_STATUS status = framework ? FrameworkInterface()->GetCapabilities(FrameworkInterface(), &size, map)
                                      : PiInterface()->GetCapabilities(PiInterface(), &size, map);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(size, c.size_out);
  // PhysicalStart, CpuStart, PhysicalSize, RegionState of entry 0, then of entry 1 (open: 0x01).
  const uint64_t expected[8] = {0x000A0000, 0x000A0000, 0x00020000, 0x01, 0x7E800000, 0x7E800000, 0x00800000, 0x01};
  if (c.copied) {
    uint64_t got[8];
    std::memcpy(got, buffer, sizeof got);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << "word " << i;
  }
  for (size_t i = c.copied ? 64 : 0; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilitiesTest,
    ::testing::Combine(::testing::Values(CapabilitiesCase{"size_0_no_buffer", 0, false, kBufferTooSmall, 64, false},
                                         CapabilitiesCase{"size_63", 63, true, kBufferTooSmall, 64, false},
                                         CapabilitiesCase{"size_64", 64, true, kSuccess, 64, true},
                                         CapabilitiesCase{"size_100", 100, true, kSuccess, 64, true},
                                         CapabilitiesCase{"size_64_no_buffer", 64, false, kInvalidParameter, 64, false}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CapabilitiesCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_framework" : "_pi");
    });

TEST_F(SmmOpsTest, CapabilitiesWithoutASizeIsRefused) {
  Boot(0x02);
  EFI_SMRAM_DESCRIPTOR map[2];
  EXPECT_EQ(PiInterface()->GetCapabilities(PiInterface(), nullptr, map), kInvalidParameter);
}

}  // namespace
}  // namespace smram_test
