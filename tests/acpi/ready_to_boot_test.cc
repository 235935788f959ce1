// The ready-to-boot DSDT patch: root-port registers of the present sockets (more on the target
// processor), UBN0 to UBN3 in the board's DSDT as acpiexec reads them, the host revision-ID byte,
// the event closed after a pass that found the DSDT, and the function-list step of early
// steppings; then whole boots on the default board and on a board whose DSDT comes from a Debian
// package.
#include "acpi/ready_to_boot.h"

#include <unistd.h>

#include <array>
#include <set>
#include <sstream>

#include "acpi/aml_patch.h"

#include "core/firmware_services.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/commands/cli.h"
#include "harness/board/embedded_boards.h"
#include "sim/acpi_tables.h"
#include "sim/boot_services.h"
#include "sim/hob_builder.h"
#include "tests/acpi/aml_fixture.h"
#include "tests/pcie/pcie_fixture.h"

namespace acpi_test {
namespace {

using namespace pcie_test;

const EFI_GUID kReadyToBootGroup = Guid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
const EFI_GUID kFunctionListHob = Guid("AD391C92-6A5B-41EC-AFF7-B2A1605F8F35");

constexpr uint8_t kIio[4] = {0x00, 0x40, 0x80, 0xC0};
constexpr uint8_t kUncore[4] = {0x3F, 0x7F, 0xBF, 0xFE};

// The eleven root-port functions, device by device.
constexpr std::array<std::array<unsigned, 2>, 11> kRootPorts = {
    {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}}};
constexpr std::array<std::array<unsigned, 2>, 8> kUncoreFunctions = {
    {{16, 2}, {16, 3}, {16, 6}, {16, 7}, {30, 2}, {30, 3}, {30, 6}, {30, 7}}};

class ReadyToBootTest : public PcieTest {
 protected:
  ReadyToBootTest() { setup_.assign(1977, 0); }

  // Sockets with their functions present: every root port (0x28C holding bit 20 and others), D5:F0,
  // D6:F7 and the uncore functions.
  void Sockets(std::array<uint8_t, 4> valid) {
    for (unsigned s = 0; s < 4; ++s) {
      SetSocket(s, valid[s], kIio[s], kUncore[s]);
      for (const auto& [d, f] : kRootPorts) {
        SetConfig(kIio[s], d, f, 0x00, 16, 0x8086);
        SetConfig(kIio[s], d, f, 0x28C, 32, 0x00100005);
      }
      for (unsigned d : {5u, 6u}) SetConfig(kIio[s], d, d == 5 ? 0 : 7, 0x00, 16, 0x8086);
      for (const auto& [d, f] : kUncoreFunctions) SetConfig(kUncore[s], d, f, 0x00, 16, 0x8086);
    }
    SetConfig(0, 0, 0, 0x08, 8, 0xFF);  // host revision ID
  }
  void Dsdt() {
    ASSERT_NE(machine.acpi().LoadDsdt(ReadFile(IIOINIT_DEFAULT_DSDT_AML)), nullptr);
    ASSERT_NE(machine.acpi().InstallFadt(), nullptr);
  }
  void StartWith(uint32_t signature) {
    machine.cpu().SetSignature(signature);
    Start();
    SetupData = setup_.data();
    SetupDataSize = setup_.size();
  }
  std::vector<std::string> UncoreNames() {
    return Evaluate(machine.acpi().DsdtBytes(),
                    {"\\_SB.UNC0.UBN0", "\\_SB.UNC1.UBN1", "\\_SB.UNC2.UBN2", "\\_SB.UNC3.UBN3"});
  }
  // Recorded entries whose address lies on a bus.
  std::vector<std::string> ScriptOnBus(unsigned bus) {
    std::vector<std::string> out;
    for (const auto& e : machine.boot_script().entries()) {
      if (e.opcode == 2 && ((e.address - 0xE0000000) >> 20) == bus) out.push_back(Describe(e));
    }
    return out;
  }
  std::vector<std::string> RootPortScript(unsigned bus) {
    std::vector<std::string> expected;
    for (const auto& [d, f] : kRootPorts) {
      expected.push_back("MEM_WRITE32 " + Hex(Ecam(bus, d, f, 0x208)) + "=0x40");
      expected.push_back("MEM_WRITE32 " + Hex(Ecam(bus, d, f, 0x14C)) + "=0x10000");
      expected.push_back("MEM_WRITE32 " + Hex(Ecam(bus, d, f, 0x28C)) + "=0x5");
    }
    return expected;
  }
  std::vector<std::string> TargetScript(unsigned iio, unsigned uncore) {
    std::vector<std::string> expected = {"MEM_WRITE8 " + Hex(Ecam(iio, 6, 7, 0x504)) + "=0xFF",
                                         "MEM_WRITE32 " + Hex(Ecam(iio, 5, 0, 0x290)) + "=0x1",
                                         "MEM_WRITE32 " + Hex(Ecam(iio, 5, 0, 0x184)) + "=0x8000"};
    for (const auto& [d, f] : kRootPorts) {
      if (d == 1) continue;
      expected.push_back("MEM_WRITE16 " + Hex(Ecam(iio, d, f, 0x1D8)) + "=0x1");
    }
    for (const auto& [d, f] : kUncoreFunctions) {
      expected.push_back("MEM_WRITE32 " + Hex(Ecam(uncore, d, f, 0x1E0)) + "=0x8");
    }
    return expected;
  }
  void FunctionList(std::vector<uint8_t> data) {
    ASSERT_TRUE(machine.hobs().AddGuidHob(kFunctionListHob, data.data(), data.size()));
  }
  // 32-bit writes to offset 0x1D8: the function-list step (the root-port 0x1D8 writes are 16-bit).
  std::set<uint64_t> FunctionListWrites() {
    std::set<uint64_t> out;
    for (const auto& e : machine.trace().events()) {
      if (e.kind == sim::TraceEvent::Kind::kWrite && e.width == 32 && (e.address & 0xFFF) == 0x1D8) {
        out.insert(e.address);
      }
    }
    return out;
  }

  std::vector<uint8_t> setup_;
};

TEST_F(ReadyToBootTest, TwoSocketsOnTheTargetProcessor) {
  Sockets({1, 1, 0, 0});
  Dsdt();
  StartWith(0x306E4);
  ReadyToBootDsdtHandler(nullptr, nullptr);

  for (unsigned s : {0u, 1u}) {
    for (const auto& [d, f] : kRootPorts) {
      EXPECT_EQ(Config(kIio[s], d, f, 0x208, 32), 0x40u);
      EXPECT_EQ(Config(kIio[s], d, f, 0x14C, 32), 0x10000u);
      EXPECT_EQ(Config(kIio[s], d, f, 0x28C, 32), 0x5u);
    }
    // IIO-bus entries: the root-port writes, then the target-processor ones on that bus.
    std::vector<std::string> iio = RootPortScript(kIio[s]);
    std::vector<std::string> target = TargetScript(kIio[s], kUncore[s]);
    iio.insert(iio.end(), target.begin(), target.end() - 8);
    EXPECT_EQ(ScriptOnBus(kIio[s]), iio);
    EXPECT_EQ(ScriptOnBus(kUncore[s]), std::vector<std::string>(target.end() - 8, target.end()));
  }
  for (unsigned s : {2u, 3u}) {
    EXPECT_TRUE(ScriptOnBus(kIio[s]).empty());
    EXPECT_EQ(Config(kIio[s], 1, 0, 0x28C, 32), 0x00100005u);
  }
  EXPECT_EQ(UncoreNames(), (std::vector<std::string>{"0x3F", "0x7F", "0xFFFF", "0xFFFF"}));
  EXPECT_TRUE(ChecksumValid(machine.acpi().DsdtBytes()));
  // Host revision ID, option 0: 0xFF AND 0xE8, recorded as a read-write with mask 0xE8.
  EXPECT_EQ(Config(0, 0, 0, 0x08, 8), 0xE8u);
  EXPECT_EQ(Script().back(), "MEM_RW8 0xE0000008 data=0x0 mask=0xE8");
}

TEST_F(ReadyToBootTest, SocketZeroAbsentStillGetsUbn0) {
  Sockets({0, 1, 1, 0});
  Dsdt();
  StartWith(0x306E4);
  ReadyToBootDsdtHandler(nullptr, nullptr);
  EXPECT_TRUE(ScriptOnBus(kIio[0]).empty());
  EXPECT_EQ(Config(kIio[0], 1, 0, 0x208, 32), 0u);
  EXPECT_EQ(UncoreNames(), (std::vector<std::string>{"0x3F", "0x7F", "0xBF", "0xFFFF"}));
}

TEST_F(ReadyToBootTest, SocketValidOtherThanOneIsNotPresent) {
  // SocketValid 2 on sockets 0 and 3: neither gets a register write; UBN0 is patched all the same,
  // UBN3 is not (its uncore bus 0xFE would show).
  Sockets({2, 1, 0, 2});
  Dsdt();
  StartWith(0x306E4);
  ReadyToBootDsdtHandler(nullptr, nullptr);
  for (unsigned s : {0u, 3u}) {
    EXPECT_TRUE(ScriptOnBus(kIio[s]).empty()) << s;
    EXPECT_TRUE(ScriptOnBus(kUncore[s]).empty()) << s;
    EXPECT_EQ(Config(kIio[s], 1, 0, 0x28C, 32), 0x00100005u) << s;
  }
  EXPECT_EQ(ScriptOnBus(kIio[1]).size(), 11u * 3 + 3 + 9);
  EXPECT_EQ(UncoreNames(), (std::vector<std::string>{"0x3F", "0x7F", "0xFFFF", "0xFFFF"}));
}

TEST_F(ReadyToBootTest, OtherProcessorGetsOnlyTheThreeRootPortWrites) {
  Sockets({1, 0, 0, 0});
  Dsdt();
  std::vector<uint8_t> list(97, 0);
  list[0] = 1;
  list[1] = 0x20;
  FunctionList(list);
  StartWith(0x206D0);  // another generation, stepping 0
  ReadyToBootDsdtHandler(nullptr, nullptr);
  EXPECT_EQ(ScriptOnBus(kIio[0]), RootPortScript(kIio[0]));
  EXPECT_TRUE(ScriptOnBus(kUncore[0]).empty());
  EXPECT_TRUE(FunctionListWrites().empty());
  EXPECT_EQ(UncoreNames()[0], "0x3F");
}

TEST_F(ReadyToBootTest, SetBitsAlreadySetAreNeitherWrittenNorRecorded) {
  Sockets({1, 0, 0, 0});
  SetConfig(0, 5, 0, 0x290, 32, 0x00000003);
  SetConfig(0, 5, 0, 0x184, 32, 0x0000C000);
  SetConfig(0, 2, 1, 0x1D8, 16, 0x0101);
  SetConfig(kUncore[0], 30, 6, 0x1E0, 32, 0x0000000C);
  Dsdt();
  StartWith(0x306E4);
  ReadyToBootDsdtHandler(nullptr, nullptr);
  std::vector<std::string> expected = TargetScript(kIio[0], kUncore[0]);
  std::erase(expected, "MEM_WRITE32 " + Hex(Ecam(0, 5, 0, 0x290)) + "=0x1");
  std::erase(expected, "MEM_WRITE32 " + Hex(Ecam(0, 5, 0, 0x184)) + "=0x8000");
  std::erase(expected, "MEM_WRITE16 " + Hex(Ecam(0, 2, 1, 0x1D8)) + "=0x1");
  std::erase(expected, "MEM_WRITE32 " + Hex(Ecam(kUncore[0], 30, 6, 0x1E0)) + "=0x8");
  std::vector<std::string> got = ScriptOnBus(kIio[0]);
  got.erase(got.begin(), got.begin() + 33);  // the root-port writes
  std::vector<std::string> uncore = ScriptOnBus(kUncore[0]);
  got.insert(got.end(), uncore.begin(), uncore.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Config(0, 5, 0, 0x290, 32), 0x3u);
  EXPECT_EQ(AccessesIn(sim::AccessSpace::kMmio, Ecam(0, 5, 0, 0x290), Ecam(0, 5, 0, 0x290)),
            std::vector<std::string>{"mmio R32 " + Hex(Ecam(0, 5, 0, 0x290))});
  // A register with bits outside the mask but none of it gets the bit ORed in.
  EXPECT_EQ(Config(0, 2, 0, 0x1D8, 16), 0x1u);
}

TEST_F(ReadyToBootTest, RevisionIdMasks) {
  struct {
    bool with_setup;
    uint8_t option;
    uint64_t byte;
    const char* record;
  } cases[] = {{true, 0, 0xE8, "MEM_RW8 0xE0000008 data=0x0 mask=0xE8"},
               {true, 1, 0x96, "MEM_RW8 0xE0000008 data=0x0 mask=0x96"},
               {true, 0x80, 0x96, "MEM_RW8 0xE0000008 data=0x0 mask=0x96"},
               {false, 0, 0xE8, "MEM_RW8 0xE0000008 data=0x0 mask=0xE8"}};
  for (const auto& c : cases) {
    harness::ResetDriverState();
    sim::Machine m;
    ASSERT_NE(m.acpi().LoadDsdt(ReadFile(IIOINIT_DEFAULT_DSDT_AML)), nullptr);
    ASSERT_NE(m.acpi().InstallFadt(), nullptr);
    m.pci().SetPowerOnValue({0, 0, 0}, 0x00, 16, 0x8086);
    m.pci().SetPowerOnValue({0, 0, 0}, 0x08, 8, 0xFF);
    m.Start();
    InitServiceGlobals(m.image_handle(), m.system_table());
    gS3SaveState = m.boot_script().save_state_protocol();
    std::vector<uint8_t> setup(1977, 0);
    setup[232] = c.option;
    if (c.with_setup) {
      SetupData = setup.data();
      SetupDataSize = setup.size();
    }
    ReadyToBootDsdtHandler(nullptr, nullptr);
    EXPECT_EQ(m.pci().Read({0, 0, 0}, 0x08, 8), c.byte) << int(c.option);
    ASSERT_FALSE(m.boot_script().entries().empty());
    EXPECT_EQ(Describe(m.boot_script().entries().back()), c.record);
  }
}

TEST_F(ReadyToBootTest, FunctionListOnEarlySteppings) {
  struct {
    uint32_t signature;
    bool runs;
  } cases[] = {{0x306E0, true}, {0x306E3, true}, {0x306E4, false}, {0x306EF, false}};
  for (const auto& c : cases) {
    harness::ResetDriverState();
    sim::Machine m;
    std::vector<uint8_t> list(97, 0);
    list[0] = 2;
    list[1] = 0x80, list[33] = 0x23, list[65] = 0x09;  // bus 0x80, device 3, function 1 once masked
    list[2] = 0x00, list[34] = 0x03, list[66] = 0x00;
    ASSERT_TRUE(m.hobs().AddGuidHob(kFunctionListHob, list.data(), list.size()));
    for (unsigned bus : {0x80u, 0x00u}) {
      const sim::PciFunction f{uint8_t(bus), 3, uint8_t(bus == 0x80 ? 1 : 0)};
      m.pci().SetPowerOnValue(f, 0x00, 16, 0x8086);
      m.pci().SetPowerOnValue(f, 0x1D8, 32, 0xABCDE123);
    }
    ASSERT_NE(m.acpi().LoadDsdt(ReadFile(IIOINIT_DEFAULT_DSDT_AML)), nullptr);
    ASSERT_NE(m.acpi().InstallFadt(), nullptr);
    m.cpu().SetSignature(c.signature);
    m.Start();
    InitServiceGlobals(m.image_handle(), m.system_table());
    gS3SaveState = m.boot_script().save_state_protocol();
    ReadyToBootDsdtHandler(nullptr, nullptr);
    const uint64_t expected = c.runs ? 0xABC00FA0 : 0xABCDE123;
    EXPECT_EQ(m.pci().Read({0x80, 3, 1}, 0x1D8, 32), expected) << Hex(c.signature);
    EXPECT_EQ(m.pci().Read({0x00, 3, 0}, 0x1D8, 32), expected) << Hex(c.signature);
    for (const auto& e : m.boot_script().entries()) {
      EXPECT_NE(e.address, Ecam(0x80, 3, 1, 0x1D8));
      EXPECT_FALSE(e.address == Ecam(0, 3, 0, 0x1D8) && e.width == 32);
    }
  }
}

TEST_F(ReadyToBootTest, FunctionListIsReadOnlyInsideTheHob) {
  // Count 40 in a full 97-byte list: 32 entries are taken, bus 0x90 + i, device i, function 0.
  std::vector<uint8_t> full(97, 0);
  full[0] = 40;
  std::set<uint64_t> expected;
  for (unsigned i = 0; i < 32; ++i) {
    full[1 + i] = uint8_t(0x90 + i);
    full[33 + i] = uint8_t(i);
    expected.insert(Ecam(0x90 + i, i, 0, 0x1D8));
  }
  FunctionList(full);
  Dsdt();
  StartWith(0x306E1);
  ReadyToBootDsdtHandler(nullptr, nullptr);
  EXPECT_EQ(FunctionListWrites(), expected);

  // A 40-byte list announcing two entries: their function bytes (offsets 65, 66) are not in it.
  harness::ResetDriverState();
  sim::Machine short_list;
  std::vector<uint8_t> data(40, 0);
  data[0] = 2;
  data[1] = 0x80;
  ASSERT_TRUE(short_list.hobs().AddGuidHob(kFunctionListHob, data.data(), data.size()));
  ASSERT_NE(short_list.acpi().LoadDsdt(ReadFile(IIOINIT_DEFAULT_DSDT_AML)), nullptr);
  ASSERT_NE(short_list.acpi().InstallFadt(), nullptr);
  short_list.cpu().SetSignature(0x306E1);
  short_list.Start();
  InitServiceGlobals(short_list.image_handle(), short_list.system_table());
  ReadyToBootDsdtHandler(nullptr, nullptr);
  for (const auto& e : short_list.trace().events()) {
    EXPECT_FALSE(e.kind == sim::TraceEvent::Kind::kWrite && e.width == 32 && (e.address & 0xFFF) == 0x1D8);
  }

  // 72 data bytes (a whole number of 8-byte units, so no padding follows) announcing ten entries:
  // function bytes 65 to 71 are inside, so entries 0 to 6 are taken and entry 7, whose function
  // byte would be data byte 72, is not.
  harness::ResetDriverState();
  sim::Machine ends_inside;
  std::vector<uint8_t> entries(72, 0);
  entries[0] = 10;
  std::set<uint64_t> taken;
  for (unsigned i = 0; i < 10; ++i) {
    entries[1 + i] = uint8_t(0x90 + i);
    entries[33 + i] = uint8_t(i);
    if (i < 7) taken.insert(Ecam(0x90 + i, i, 0, 0x1D8));
  }
  ASSERT_TRUE(ends_inside.hobs().AddGuidHob(kFunctionListHob, entries.data(), entries.size()));
  ASSERT_NE(ends_inside.acpi().LoadDsdt(ReadFile(IIOINIT_DEFAULT_DSDT_AML)), nullptr);
  ASSERT_NE(ends_inside.acpi().InstallFadt(), nullptr);
  ends_inside.cpu().SetSignature(0x306E1);
  ends_inside.Start();
  InitServiceGlobals(ends_inside.image_handle(), ends_inside.system_table());
  ReadyToBootDsdtHandler(nullptr, nullptr);
  std::set<uint64_t> written;
  for (const auto& e : ends_inside.trace().events()) {
    if (e.kind == sim::TraceEvent::Kind::kWrite && e.width == 32 && (e.address & 0xFFF) == 0x1D8) written.insert(e.address);
  }
  EXPECT_EQ(written, taken);
}

TEST_F(ReadyToBootTest, ClosesItsEventOnceTheDsdtIsPatched) {
  Sockets({1, 0, 0, 0});
  Dsdt();
  StartWith(0x306E4);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, ReadyToBootDsdtHandler, nullptr, &event), EFI_SUCCESS);
  machine.boot().SignalEventGroup(kReadyToBootGroup);
  const size_t entries = machine.boot_script().entries().size();
  machine.boot().SignalEventGroup(kReadyToBootGroup);
  EXPECT_EQ(machine.boot_script().entries().size(), entries);
  EXPECT_EQ(UncoreNames()[0], "0x3F");
}

TEST_F(ReadyToBootTest, WithoutDsdtOnlyTheRootPortsAreProgrammedAndTheEventStays) {
  Sockets({1, 0, 0, 0});
  machine.providers().acpi_sdt = false;
  StartWith(0x306E1);
  std::vector<uint8_t> list(97, 0);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, ReadyToBootDsdtHandler, nullptr, &event), EFI_SUCCESS);
  machine.boot().SignalEventGroup(kReadyToBootGroup);
  std::vector<std::string> once = RootPortScript(kIio[0]);
  std::vector<std::string> target = TargetScript(kIio[0], kUncore[0]);
  once.insert(once.end(), target.begin(), target.end());
  EXPECT_EQ(Script(), once);
  EXPECT_EQ(Config(0, 0, 0, 0x08, 8), 0xFFu);
  // The event is still registered: the next signal runs the handler again. Its set-bits
  // operations find their bits set by the first run and record nothing this time.
  machine.boot().SignalEventGroup(kReadyToBootGroup);
  std::vector<std::string> twice = once;
  std::vector<std::string> again = RootPortScript(kIio[0]);
  twice.insert(twice.end(), again.begin(), again.end());
  twice.push_back(target.front());  // D6:F7 0x504
  EXPECT_EQ(Script(), twice);
}

// --- Whole boots --------------------------------------------------------------------------------

struct BootedBoard {
  std::unique_ptr<sim::Machine> machine;
  std::vector<uint8_t> dsdt_before;
};

BootedBoard BootAndSignal(harness::Board board) {
  BootedBoard booted;
  std::string error;
  booted.machine = harness::BuildMachine(board, &error);
  EXPECT_NE(booted.machine, nullptr) << error;
  if (!booted.machine) return booted;
  booted.dsdt_before = booted.machine->acpi().DsdtBytes();
  EXPECT_EQ(harness::Boot(*booted.machine), EFI_SUCCESS);
  booted.machine->boot().SignalEventGroup(kReadyToBootGroup);
  return booted;
}

TEST(ReadyToBootBoard, DefaultBoardDsdtCarriesTheUncoreBuses) {
  BootedBoard booted = BootAndSignal(harness::DefaultBoard());
  ASSERT_TRUE(booted.machine);
  const std::vector<uint8_t> after = booted.machine->acpi().DsdtBytes();
  // Default board: uncore buses 0xFF and 0x7F, sockets 2 and 3 absent.
  EXPECT_EQ(Evaluate(after, {"\\_SB.UNC0.UBN0", "\\_SB.UNC1.UBN1", "\\_SB.UNC2.UBN2", "\\_SB.UNC3.UBN3"}),
            (std::vector<std::string>{"0xFF", "0x7F", "0xFFFF", "0xFFFF"}));
  EXPECT_TRUE(ChecksumValid(after));
  // The board declares UBNn as words (0xFFFF: no socket), so the bus numbers take both bytes.
  const size_t ubn0 = Find(booted.dsdt_before, {0x08, 'U', 'B', 'N', '0', 0x0B});
  const size_t ubn1 = Find(booted.dsdt_before, {0x08, 'U', 'B', 'N', '1', 0x0B});
  ASSERT_NE(ubn0, SIZE_MAX);
  ASSERT_NE(ubn1, SIZE_MAX);
  // Nothing changed but UBN0's and UBN1's words, the checksum and whatever VT-d set-up writes
  // into VTDn.
  for (size_t offset : ChangedOffsets(booted.dsdt_before, after)) {
    if (offset == 9 || offset == ubn0 + 7 || offset == ubn1 + 6 || offset == ubn1 + 7) continue;
    bool in_vtd = false;
    for (char n = '0'; n <= '3'; ++n) {
      const size_t vtd = Find(booted.dsdt_before, {0x08, 'V', 'T', 'D', uint8_t(n), 0x0C});
      in_vtd |= vtd != SIZE_MAX && offset >= vtd + 6 && offset < vtd + 10;
    }
    EXPECT_TRUE(in_vtd) << "offset " << offset;
  }
}

harness::Board BoardFromText(const std::string& text) {
  const harness::LoadResult result = harness::LoadBoardText(text, "board.json");
  EXPECT_TRUE(result) << result.error;
  return result.board ? *result.board : harness::Board{};
}

// Boards with several FADTs: the DSDT is reached through the field of the FADT version the lookup
// takes, and a FADT whose field is left 0 leads nowhere.
TEST(ReadyToBootBoard, FadtVersionsDecideWhichFieldLeadsToTheDsdt) {
  struct {
    const char* fadts;
    bool patched;
  } cases[] = {
      // A 1.0B FADT alone: its 32-bit field.
      {R"([{"version": 2, "revision": 1, "x_dsdt": false}])", true},
      // A 1.0B FADT without its field and a 2.0+ FADT with X_DSDT only: the 64-bit field.
      {R"([{"version": 2, "dsdt": false, "x_dsdt": false}, {"version": 28, "dsdt": false}])", true},
      // Only the 32-bit field of a 2.0+ FADT is set: X_DSDT is 0, no DSDT.
      {R"([{"version": 28, "x_dsdt": false}])", false},
      // Several version bits at once: the 64-bit field, not the 32-bit one.
      {R"([{"version": 30, "x_dsdt": false}])", false},
      {R"([{"version": 30, "dsdt": false}])", true},
  };
  for (const auto& c : cases) {
    BootedBoard booted = BootAndSignal(
        BoardFromText(std::string(R"({"base": "default", "acpi": {"fadt": false, "fadts": )") + c.fadts + "}}"));
    ASSERT_TRUE(booted.machine);
    EXPECT_EQ(Evaluate(booted.machine->acpi().DsdtBytes(), "\\_SB.UNC1.UBN1"), c.patched ? "0x7F" : "0xFFFF")
        << c.fadts;
    // Without a DSDT the revision-ID step does not run (the default board's byte is 0x04).
    EXPECT_EQ(booted.machine->pci().Read({0, 0, 0}, 0x08, 8), c.patched ? 0x00u : 0x04u) << c.fadts;
  }
}

TEST(ReadyToBootBoard, InstalledTablesHandedOutMakeTheFreePoolAFault) {
  BootedBoard booted = BootAndSignal(BoardFromText(R"({"base": "default", "acpi": {"sdt_tables": "installed"}})"));
  ASSERT_TRUE(booted.machine);
  // The DSDT is still patched, but every table the lookup gave back was not pool memory.
  EXPECT_EQ(Evaluate(booted.machine->acpi().DsdtBytes(), "\\_SB.UNC1.UBN1"), "0x7F");
  EXPECT_FALSE(booted.machine->boot().pool_faults().empty());
}

// What a firmware engineer runs: the DSDT the CLI writes after ready-to-boot, read by acpiexec.
TEST(ReadyToBootBoard, CliWritesThePatchedDsdt) {
  char dir[] = "/tmp/iioinit-dsdt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out_path = std::string(dir) + "/dsdt.aml";
  const char* argv[] = {"iioinit-sim", "boot", "--signal", "ready-to-boot", "--dsdt-out", out_path.c_str()};
  std::ostringstream out, err;
  EXPECT_EQ(harness::RunCli(6, argv, out, err), harness::kExitBooted) << err.str();
  const std::vector<uint8_t> dsdt = ReadFile(out_path);
  unlink(out_path.c_str());
  rmdir(dir);
  const std::vector<uint8_t> builtin(harness::kDefaultDsdtAml, harness::kDefaultDsdtAml + harness::kDefaultDsdtAmlSize);
  ASSERT_EQ(dsdt.size(), builtin.size());
  EXPECT_TRUE(ChecksumValid(dsdt));
  EXPECT_EQ(Evaluate(dsdt, std::vector<std::string>{"\\_SB.UNC0.UBN0", "\\_SB.UNC1.UBN1"}),
            (std::vector<std::string>{"0xFF", "0x7F"}));
  // UBN0's and UBN1's words and the checksum, besides the VTDn constants of the VT-d set-up.
  const size_t ubn0 = Find(builtin, {0x08, 'U', 'B', 'N', '0', 0x0B});
  const size_t ubn1 = Find(builtin, {0x08, 'U', 'B', 'N', '1', 0x0B});
  ASSERT_NE(ubn0, SIZE_MAX);
  ASSERT_NE(ubn1, SIZE_MAX);
  EXPECT_TRUE(ChangedOffsets(builtin, dsdt).count(ubn1 + 6));
  for (size_t offset : ChangedOffsets(builtin, dsdt)) {
    if (offset == 9 || offset == ubn0 + 7 || offset == ubn1 + 6 || offset == ubn1 + 7) continue;
    bool in_vtd = false;
    for (char n = '0'; n <= '3'; ++n) {
      const size_t vtd = Find(builtin, {0x08, 'V', 'T', 'D', uint8_t(n), 0x0C});
      in_vtd |= vtd != SIZE_MAX && offset >= vtd + 6 && offset < vtd + 10;
    }
    EXPECT_TRUE(in_vtd) << "offset " << offset;
  }
}

TEST(ReadyToBootBoard, ExampleBoards) {
  for (const char* name : {"acpi-fadt-versions.json", "fail-sdt-installed-tables.json"}) {
    const harness::LoadResult result =
        harness::LoadBoard(std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/" + name);
    ASSERT_TRUE(result) << result.error;
    BootedBoard booted = BootAndSignal(*result.board);
    ASSERT_TRUE(booted.machine);
    EXPECT_EQ(Evaluate(booted.machine->acpi().DsdtBytes(), "\\_SB.UNC1.UBN1"), "0x7F") << name;
    EXPECT_EQ(booted.machine->boot().pool_faults().empty(), std::string(name) == "acpi-fadt-versions.json") << name;
  }
}

constexpr const char* kSeabiosDsdt = "/usr/share/seabios/acpi-dsdt.aml";

TEST(ReadyToBootBoard, DebianTableWithoutTheNamesIsLeftWhole) {
  if (access(kSeabiosDsdt, R_OK) != 0) GTEST_SKIP() << kSeabiosDsdt << " is missing (Debian package seabios)";
  harness::Board board = harness::DefaultBoard();
  board.acpi.dsdt = kSeabiosDsdt;
  BootedBoard booted = BootAndSignal(board);
  ASSERT_TRUE(booted.machine);
  EXPECT_EQ(booted.machine->acpi().DsdtBytes(), booted.dsdt_before);
  // The host revision ID step ran: the DSDT was found, it just declares none of the names.
  // The default board's revision ID 0x04 AND 0xE8.
  EXPECT_EQ(booted.machine->pci().Read({0, 0, 0}, 0x08, 8), 0x00u);
}

TEST(ReadyToBootBoard, DebianTableIsPatchedWhereItDeclaresAName) {
  if (access(kSeabiosDsdt, R_OK) != 0) GTEST_SKIP() << kSeabiosDsdt << " is missing (Debian package seabios)";
  const std::vector<uint8_t> before = ReadFile(kSeabiosDsdt);
  ASSERT_TRUE(ChecksumValid(before));
  std::vector<uint8_t> table = before;
  // FDEN is declared as One in the ISA bridge of the table.
  EXPECT_EQ(SetDsdtNameValue(table.data(), "FDEN", 0), EFI_SUCCESS);
  EXPECT_EQ(ChangedOffsets(before, table).size(), 2u);
  EXPECT_EQ(Evaluate(table, "\\_SB.PCI0.ISA.FDEN"), "0x0");
  for (const char* name : {"UBN0", "UBN1", "VTD0", "VTD1"}) {
    std::vector<uint8_t> untouched = before;
    EXPECT_EQ(SetDsdtNameValue(untouched.data(), name, 1), 0x800000000000000Eull) << name;
    EXPECT_EQ(untouched, before);
  }
}

}  // namespace
}  // namespace acpi_test
