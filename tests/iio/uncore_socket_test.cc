// Per-socket uncore programming: both banks by processor and UncoreMaskOption, the masked clears
// of the target processor, and the option byte's reading.
#include "tests/iio/iio_fixture.h"

namespace iio_test {
namespace {

// The banks as the register tables give them: offset, OR always, OR on the target processor,
// AND with the option set on the target processor, AND with the option set on other processors
// (all ones: no AND).
struct BankRow {
  unsigned offset;
  uint32_t or_always, or_target, and_target, and_other;
};
constexpr BankRow kFirstBank[8] = {
    {0xB0, 0x000000C0, 0x80120000, 0xBEFEFC30, 0xFFFFFFFF}, {0xB4, 0x000200C0, 0x80100020, 0x9FFE7F31, 0xFFFFFFFF},
    {0xB8, 0x00024BC0, 0x90100000, 0xBEFEFC33, 0xFFFFFCFE}, {0xBC, 0x000240C0, 0x90100300, 0xBEFEFC33, 0xFFFFFFFF},
    {0xC0, 0x000244C0, 0x10000300, 0xBEFEFC3F, 0xFFFFFFFF}, {0xC4, 0x00020740, 0x00000000, 0xBEFEFCBF, 0xFFFFFFFF},
    {0xC8, 0x00020760, 0x00088000, 0xFEFFFCBF, 0xFFFFFCFE}, {0xCC, 0x00028540, 0x00000000, 0xBEFEFCBF, 0xFFFFFFFF},
};
constexpr BankRow kSecondBank[8] = {
    {0x40, 0x000000C0, 0x80120000, 0xFFFFFFFF, 0xFFFFFFFF}, {0x44, 0x000200C0, 0x80100020, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x48, 0x00024BC0, 0x90100000, 0xFFFFFFFF, 0xFFFFFFFF}, {0x4C, 0x000240C0, 0x90100300, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x50, 0x000244C0, 0x10000300, 0xFFFFFFFF, 0xFFFFFFFF}, {0x54, 0x00020740, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x58, 0x00020760, 0x40098000, 0xFFFFFFFF, 0xFFFFFFFF}, {0x5C, 0x00028540, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF},
};
// Target processor with the option set, after both banks: bus (true: IIO), device, function,
// offset, AND mask.
struct ClearRow {
  bool iio;
  unsigned dev, fn, offset;
  uint32_t mask;
};
constexpr ClearRow kClears[7] = {
    {true, 6, 7, 0x504, 0xFFFFFF00},  {false, 8, 0, 0xF4, 0xFFFFFFF8},  {false, 9, 0, 0xF4, 0xFFFFFFF8},
    {false, 24, 0, 0xF4, 0xFFFFFFF8}, {false, 8, 4, 0x1DC, 0xFFFFFF7F}, {false, 9, 4, 0x1DC, 0xFFFFFF7F},
    {false, 24, 4, 0x1DC, 0xFFFFFF7F},
};

constexpr unsigned kIio = 0x40, kUncore = 0x7F;
constexpr uint32_t kPowerOn = 0x01000001;  // bits 24 and 0: some ANDs clear them, no OR sets them

class UncoreTest : public IioTest {
 protected:
  void Prepare(uint32_t power_on = kPowerOn) {
    Socket(1, 1, kIio, kUncore);
    for (const BankRow& r : kFirstBank) SetConfig(kUncore, 11, 3, r.offset, 32, power_on);
    for (const BankRow& r : kSecondBank) SetConfig(kUncore, 10, 3, r.offset, 32, power_on);
    for (const ClearRow& c : kClears) SetConfig(c.iio ? kIio : kUncore, c.dev, c.fn, c.offset, 32, 0xFFFFFFFF);
  }
  // Every uncore-programming register, in the order the tables give them.
  std::vector<uint64_t> State() {
    std::vector<uint64_t> out;
    for (const BankRow& r : kFirstBank) out.push_back(Config(kUncore, 11, 3, r.offset, 32));
    for (const BankRow& r : kSecondBank) out.push_back(Config(kUncore, 10, 3, r.offset, 32));
    for (const ClearRow& c : kClears) out.push_back(Config(c.iio ? kIio : kUncore, c.dev, c.fn, c.offset, 32));
    return out;
  }
};

struct BankCase {
  const char* name;
  bool target;
  uint8_t option;
  // The banks' power-on value. All ones shows every bit of each AND mask (the ORs then show
  // nothing); the default shows the ORs.
  uint32_t power_on = kPowerOn;
};
void PrintTo(const BankCase& c, std::ostream* os) { *os << c.name; }
class BankTest : public UncoreTest, public ::testing::WithParamInterface<BankCase> {};

TEST_P(BankTest, BanksAndClearsFollowProcessorAndOption) {
  const BankCase& c = GetParam();
  const bool masked = c.option != 0;
  Prepare(c.power_on);
  Board(c.target ? kTargetSignature : kOtherSignature, c.option);

  ProgramUncoreSocketRegisters(1, c.target);

  std::vector<std::string> expected;
  for (const BankRow& r : kFirstBank) {
    uint32_t v = c.power_on | r.or_always | (c.target ? r.or_target : 0);
    if (masked) v &= c.target ? r.and_target : r.and_other;
    expected.push_back(Write(32, Ecam(kUncore, 11, 3, r.offset), v));
  }
  for (const BankRow& r : kSecondBank) {
    expected.push_back(Write(32, Ecam(kUncore, 10, 3, r.offset), c.power_on | r.or_always | (c.target ? r.or_target : 0)));
  }
  if (c.target && masked) {
    for (const ClearRow& r : kClears) {
      expected.push_back(Write(32, Ecam(r.iio ? kIio : kUncore, r.dev, r.fn, r.offset), r.mask));
    }
  }
  EXPECT_EQ(Script(), expected);
  EXPECT_EQ(Script().size(), c.target && masked ? 23u : 16u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BankTest,
    ::testing::Values(BankCase{"OtherProcessorOptionOff", false, 0}, BankCase{"OtherProcessorOptionOn", false, 1},
                      BankCase{"TargetOptionOff", true, 0}, BankCase{"TargetOptionOn", true, 1},
                      BankCase{"TargetOption80", true, 0x80}, BankCase{"OtherProcessorOptionFF", false, 0xFF},
                      BankCase{"TargetOptionOnFromAllOnes", true, 1, 0xFFFFFFFF},
                      BankCase{"OtherProcessorOptionOnFromAllOnes", false, 1, 0xFFFFFFFF},
                      BankCase{"TargetOptionOffFromAllOnes", true, 0, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// The worked values, by hand: 0xB8 and 0xC8 are the only first-bank registers that the option
// changes on other processors; the second bank's 0x58 and the first bank's 0xC8 differ in their
// target masks.
TEST_F(UncoreTest, HandWorkedValues) {
  Prepare();
  Board(kOtherSignature, 1);
  ProgramUncoreSocketRegisters(1, false);
  EXPECT_EQ(Config(kUncore, 11, 3, 0xB0, 32), 0x010000C1u);  // 0x01000001 | 0x000000C0
  EXPECT_EQ(Config(kUncore, 11, 3, 0xB8, 32), 0x010248C0u);  // (0x01000001 | 0x00024BC0) & 0xFFFFFCFE
  EXPECT_EQ(Config(kUncore, 11, 3, 0xC8, 32), 0x01020460u);  // (0x01000001 | 0x00020760) & 0xFFFFFCFE
}

TEST_F(UncoreTest, HandWorkedValuesOnTheTargetProcessor) {
  Prepare();
  Board(kTargetSignature, 1);
  ProgramUncoreSocketRegisters(1, true);
  EXPECT_EQ(Config(kUncore, 11, 3, 0xB8, 32), 0x90124801u);  // (0x01000001 | 0x00024BC0 | 0x90100000) & 0xBEFEFC33
  EXPECT_EQ(Config(kUncore, 11, 3, 0xC8, 32), 0x000A8421u);  // (0x01000001 | 0x00020760 | 0x00088000) & 0xFEFFFCBF
  EXPECT_EQ(Config(kUncore, 10, 3, 0x58, 32), 0x410B8761u);  // 0x01000001 | 0x00020760 | 0x40098000
  EXPECT_EQ(Config(kUncore, 10, 3, 0x54, 32), 0x01020741u);  // 0x01000001 | 0x00020740, no target mask
}

// UncoreMaskOption without a Setup copy, or past the end of a short one, counts as off.
TEST_F(UncoreTest, MissingOptionByteActsAsZero) {
  Prepare();
  Board(kTargetSignature, 0);
  ProgramUncoreSocketRegisters(1, true);
  const std::vector<uint64_t> option_off = State();
  const std::vector<std::string> script_off = Script();

  for (const size_t setup_size : {size_t{0}, size_t{234}}) {
    SCOPED_TRACE(setup_size ? "Setup of 234 bytes" : "no Setup");
    harness::ResetDriverState();
    machine.pci().Reset();
    machine.boot_script().Clear();
    Prepare();
    setup_.assign(1977, 0xFF);
    SetupData = setup_size ? setup_.data() : nullptr;
    SetupDataSize = setup_size;
    gS3SaveState = machine.boot_script().save_state_protocol();
    ProgramUncoreSocketRegisters(1, true);
    EXPECT_EQ(State(), option_off);
    EXPECT_EQ(Script(), script_off);
  }
}

// On the target processor with the option set, step 4a clears bits 7:0 of the D6:F7 0x504 that
// the IIO pass set to 0xFFFF: bits 15:8 stay, and the script holds both writes in that order.
TEST_F(UncoreTest, MaskedClearFollowsTheIioWriteOfTheSameRegister) {
  Socket(0, 1, kIio, kUncore);
  SetConfig(kIio, 6, 7, 0x504, 32, 0x12340000);
  Board(kTargetSignature, 1);

  ProgramIioGlobalRegisters();

  EXPECT_EQ(Config(kIio, 6, 7, 0x504, 32), 0x1234FF00u);
  std::vector<std::string> at504;
  for (const std::string& entry : Script()) {
    if (entry.find(Hex(Ecam(kIio, 6, 7, 0x504))) != std::string::npos) at504.push_back(entry);
  }
  EXPECT_EQ(at504, (std::vector<std::string>{Write(32, Ecam(kIio, 6, 7, 0x504), 0x1234FFFF),
                                             Write(32, Ecam(kIio, 6, 7, 0x504), 0x1234FF00)}));
}

TEST_F(UncoreTest, SocketAboveThreeIsIgnored) {
  Prepare();
  Board(kTargetSignature, 1);
  ProgramUncoreSocketRegisters(4, true);
  EXPECT_EQ(HardwareAccessCount(), 0u);
}

}  // namespace
}  // namespace iio_test
