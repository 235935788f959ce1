// Lock is irreversible within a boot. Seeded random sequences of Open, Close and Lock through both
// interfaces (framework calls with valid and invalid descriptor indices), on boards with and
// without the hardware lock bit set at power-on, are checked after every call against the state
// table of the SMM access operations: every valid socket's SMRAM control register, both map
// entries, both instances' members and the boot script. Once a Lock has succeeded, no socket's
// open bit is ever set again and no Open succeeds.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/smram/smram_fixture.h"

namespace smram_test {
namespace {

constexpr uint8_t kOpenBit = 0x40, kClosedBit = 0x20, kLockBit = 0x10, kBit3 = 0x08;

// The state table, kept apart from the driver: RegionState of both entries, the one value every
// written socket holds (derived from socket 0's register, which is written too when socket 0 is
// valid), and the members of each instance.
struct Model {
  uint8_t socket0 = 0;    // what socket 0's register holds
  uint8_t written = 0;    // what the last write put into every written socket
  bool any_write = false;
  uint64_t region_state = 0x12;
  bool open[2] = {false, false};  // [0] PI instance, [1] framework instance
  bool lock[2] = {false, false};
  size_t script_entries = 0;
};

enum Op { kOpen, kClose, kLock };
const char* const kOpNames[] = {"Open", "Close", "Lock"};

struct Variant {
  const char* name;
  std::array<Socket, 4> board;
  uint8_t control;  // power-on value of every socket's register
  bool at_d22;
};

const Variant kVariants[] = {
    {"two_sockets_lock_clear", {{{1, 0x00, 0xFF}, {1, 0x80, 0x7F}, {0, 0, 0}, {0, 0, 0}}}, 0x02, false},
    {"two_sockets_lock_set", {{{1, 0x00, 0xFF}, {1, 0x80, 0x7F}, {0, 0, 0}, {0, 0, 0}}}, 0x12, false},
    {"valid_two_and_d22_lock_clear", {{{1, 0x00, 0x3F}, {2, 0x40, 0x7F}, {0, 0x80, 0xBF}, {1, 0xC0, 0xFF}}}, 0x8B, true},
    {"valid_two_and_d22_lock_set", {{{1, 0x00, 0x3F}, {2, 0x40, 0x7F}, {0, 0x80, 0xBF}, {1, 0xC0, 0xFF}}}, 0x97, true},
    {"socket0_invalid_lock_clear", {{{0, 0x00, 0x3F}, {1, 0x40, 0x7F}, {1, 0x80, 0xBF}, {0, 0, 0}}}, 0x00, false},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

constexpr int kSequencesPerVariant = 800;
constexpr int kMaxCalls = 32;
constexpr uint32_t kSeed = 20261224;

class LockPropertyTest : public SmramTest, public ::testing::WithParamInterface<Variant> {
 protected:
  // One boot of the variant, then one sequence; false with *log on the first mismatch.
  void RunSequence(const Variant& v, std::mt19937& rng, int sequence) {
    SetBoard(v.board, 0x00800000);
    DescribeRegisters(0x7C000000, 0, v.control, v.at_d22);
    StartInstalled();
    Model m;
    m.socket0 = v.control;
    std::ostringstream log;
    log << v.name << " sequence " << sequence << ":";
    bool locked = false;
    const int calls = std::uniform_int_distribution<int>(1, kMaxCalls)(rng);
    for (int k = 0; k < calls; ++k) {
      const Op op = static_cast<Op>(std::uniform_int_distribution<int>(0, 2)(rng));
      const bool framework = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      UINTN index = 0;
      if (framework) {
        const int pick = std::uniform_int_distribution<int>(0, 7)(rng);
        index = pick < 3 ? 0 : pick < 6 ? 1 : pick == 6 ? 2 : ~UINTN{0};
      }
      log << " " << (framework ? "fw-" : "") << kOpNames[op] << (framework ? ":" + std::to_string(index) : "");

      const EFI_STATUS status = Call(op, framework, index);
      const uint64_t expected = Step(m, v, op, framework, index);
      log << "=" << Hex(status);
      ASSERT_EQ(status, expected) << log.str();
      if (op == kLock && status == kSuccess) locked = true;
      if (locked) {
        ASSERT_NE(status == kSuccess && op == kOpen, true) << "Open succeeded after a Lock: " << log.str();
      }
      Check(m, v, locked, log.str());
      if (HasFatalFailure()) return;
    }
  }

 private:
  EFI_STATUS Call(Op op, bool framework, UINTN index) {
    if (framework) {
      EFI_SMM_ACCESS_PROTOCOL* p = FrameworkInterface();
      return op == kOpen ? p->Open(p, index) : op == kClose ? p->Close(p, index) : p->Lock(p, index);
    }
    EFI_SMM_ACCESS2_PROTOCOL* p = PiInterface();
    return op == kOpen ? p->Open(p) : op == kClose ? p->Close(p) : p->Lock(p);
  }

  // The state table applied to the model; returns the status the call must give.
  static uint64_t Step(Model& m, const Variant& v, Op op, bool framework, UINTN index) {
    if (framework && index >= 2) return kInvalidParameter;
    const int who = framework ? 1 : 0;
    const bool hardware_locked = (m.socket0 & kLockBit) != 0;
    auto write = [&](uint8_t value) {
      m.written = value;
      m.any_write = true;
      if (v.board[0].valid != 0) m.socket0 = value;
    };
    switch (op) {
      case kOpen:
        if (m.region_state == 0x04) return kAccessDenied;
        if (hardware_locked) {
          m.region_state = 0x04;
          return kDeviceError;
        }
        write(m.socket0 | kOpenBit | kBit3);
        m.open[who] = true;
        m.region_state = 0x01;
        return kSuccess;
      case kClose:
        if (m.region_state == 0x04) return kAccessDenied;
        if (hardware_locked) {
          m.region_state |= 0x04;
          return kDeviceError;
        }
        write(static_cast<uint8_t>((m.socket0 & ~kOpenBit) | kClosedBit));
        m.open[who] = false;
        m.region_state = 0x12;
        return kSuccess;
      case kLock:
        if (m.region_state == 0x01) return kAccessDenied;
        write(static_cast<uint8_t>((m.socket0 & ~kOpenBit) | kLockBit));
        m.lock[who] = true;
        m.region_state = 0x04;
        for (const Socket& s : v.board) m.script_entries += s.valid != 0;
        return kSuccess;
    }
    return kInvalidParameter;
  }

  void Check(const Model& m, const Variant& v, bool locked, const std::string& log) {
    for (unsigned s = 0; s < 4; ++s) {
      if (v.board[s].valid == 0) continue;
      const uint8_t value = Control(s, v.at_d22);
      ASSERT_EQ(value, m.any_write ? m.written : v.control) << "socket " << s << ": " << log;
      if (locked) {
        ASSERT_EQ(value & kOpenBit, 0) << "open bit set after a Lock, socket " << s << ": " << log;
      }
    }
    const auto map = Map();
    for (const EFI_SMRAM_DESCRIPTOR& d : map) ASSERT_EQ(d.RegionState, m.region_state) << log;
    ASSERT_EQ(map[0].PhysicalStart, 0x000A0000u) << log;
    ASSERT_EQ(map[0].PhysicalSize, 0x00020000u) << log;
    ASSERT_EQ(map[1].PhysicalStart, 0x7E800000u) << log;
    ASSERT_EQ(map[1].PhysicalSize, 0x00800000u) << log;
    ASSERT_EQ(PiInterface()->OpenState != 0, m.open[0]) << log;
    ASSERT_EQ(PiInterface()->LockState != 0, m.lock[0]) << log;
    ASSERT_EQ(FrameworkInterface()->OpenState != 0, m.open[1]) << log;
    ASSERT_EQ(FrameworkInterface()->LockState != 0, m.lock[1]) << log;
    ASSERT_EQ(machine().boot_script().entries().size(), m.script_entries) << log;
    if (locked) {
      ASSERT_EQ(m.region_state, 0x04u) << log;
    }
  }
};

TEST_P(LockPropertyTest, NoSequenceReopensLockedSmram) {
  const Variant& v = GetParam();
  std::mt19937 rng(kSeed + static_cast<uint32_t>(&v - kVariants));
  for (int sequence = 0; sequence < kSequencesPerVariant; ++sequence) {
    // A fresh boot per sequence: the lock lasts for the boot.
    FreshMachine();
    RunSequence(v, rng, sequence);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, LockPropertyTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace smram_test
