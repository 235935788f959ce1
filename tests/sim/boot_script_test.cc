// The simulated S3 boot script: what each calling form records, what it refuses, and what the
// resume replay restores.
#include "sim/boot_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"

namespace sim {
namespace {

constexpr uint64_t kEcam = 0xE0000000;

class BootScriptTest : public ::testing::Test {
 protected:
  BootScript& script() { return machine_.boot_script(); }
  EFI_S3_SAVE_STATE_PROTOCOL* save_state() { return script().save_state_protocol(); }
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* framework() { return script().framework_protocol(); }

  Machine machine_;
};

// One recorded operation, and the entry it must leave.
struct OpCase {
  const char* name;
  uint16_t opcode;
  uint32_t width_code;
  uint64_t address;
  uint64_t value;  // write opcodes: the value; read-write opcodes: Data
  uint64_t mask;   // read-write opcodes: DataMask
  unsigned width_bits;
};

const OpCase kOpCases[] = {
    {"mem_write8", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint8, 0xE0030504, 0xFF, 0, 8},
    {"mem_write16", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint16, 0xE00101D8, 0x0001, 0, 16},
    {"mem_write32", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, 0xFEC01010, 0x00010000, 0, 32},
    {"mem_write64", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint64, 0xFBFFE000, 0x123456789ABCDEF0, 0,
     64},
    {"mem_read_write8", EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint8, 0xE0000008, 0x00, 0xE8, 8},
    {"mem_read_write32", EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, 0xE001828C, 0x0,
     0xFFEFFFFF, 32},
    {"pci_write8", EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint8, 0x0000009D, 0x1A, 0, 8},
    {"pci_write16", EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint16, 0x7F0B03B4, 0x0004, 0, 16},
    {"pci_write32_extended", EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32,
     0x0000050400050000ull, 0xDEADBEEF, 0, 32},
    {"pci_read_write8", EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EfiBootScriptWidthUint8, 0xFF0B0384, 0x10,
     0xEF, 8},
};

EFI_STATUS WriteSaveState(EFI_S3_SAVE_STATE_PROTOCOL* p, const OpCase& c) {
  const bool rw = c.opcode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
                  c.opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
  uint64_t value = c.value;
  uint64_t mask = c.mask;
  if (rw) return p->Write(p, c.opcode, static_cast<EFI_BOOT_SCRIPT_WIDTH>(c.width_code), c.address, &value, &mask);
  return p->Write(p, c.opcode, static_cast<EFI_BOOT_SCRIPT_WIDTH>(c.width_code), c.address, UINTN{1}, &value);
}

EFI_STATUS WriteFramework(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* p, const OpCase& c, UINT16 table = 0) {
  const bool rw = c.opcode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
                  c.opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
  uint64_t value = c.value;
  uint64_t mask = c.mask;
  if (rw) {
    return p->Write(p, table, c.opcode, static_cast<EFI_BOOT_SCRIPT_WIDTH>(c.width_code), c.address, &value, &mask);
  }
  return p->Write(p, table, c.opcode, static_cast<EFI_BOOT_SCRIPT_WIDTH>(c.width_code), c.address, UINTN{1}, &value);
}

void ExpectEntry(const BootScriptEntry& e, const OpCase& c, const char* form, const char* phase) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(e.opcode, c.opcode);
  EXPECT_EQ(e.form, form);
  EXPECT_EQ(e.table_name, 0);
  EXPECT_EQ(e.width_code, c.width_code);
  EXPECT_EQ(e.width, c.width_bits);
  EXPECT_EQ(e.address, c.address);
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(e.phase, phase);
  if (e.is_read_write()) {
    EXPECT_EQ(e.data, c.value);
    EXPECT_EQ(e.mask, c.mask);
    EXPECT_TRUE(e.values.empty());
  } else {
    ASSERT_EQ(e.values.size(), c.width_bits / 8);
    EXPECT_EQ(e.value(0), c.value);
  }
}

TEST_F(BootScriptTest, BothFormsRecordEveryOpcodeWithExactOperandsInOrder) {
  machine_.trace().SetPhase("entry");
  for (const OpCase& c : kOpCases) ASSERT_EQ(WriteSaveState(save_state(), c), EFI_SUCCESS) << c.name;
  machine_.trace().SetPhase("ready_to_boot");
  for (const OpCase& c : kOpCases) ASSERT_EQ(WriteFramework(framework(), c), EFI_SUCCESS) << c.name;

  const auto& entries = script().entries();
  const size_t n = std::size(kOpCases);
  ASSERT_EQ(entries.size(), 2 * n);
  for (size_t i = 0; i < n; ++i) {
    ExpectEntry(entries[i], kOpCases[i], "save_state", "entry");
    ExpectEntry(entries[n + i], kOpCases[i], "framework", "ready_to_boot");
  }
}

TEST_F(BootScriptTest, ValuesAreCopiedAtTheCallCountTimesWidth) {
  // Three 16-bit values fit in the entry itself; three 64-bit values take a block of their own.
  uint16_t narrow[3] = {0x1111, 0x2222, 0x3333};
  uint64_t wide[3] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333};
  ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint16,
                                UINT64{0x1000}, UINTN{3}, narrow),
            EFI_SUCCESS);
  ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint64,
                                UINT64{0x2000}, UINTN{3}, wide),
            EFI_SUCCESS);
  narrow[0] = narrow[1] = narrow[2] = 0;
  wide[0] = wide[1] = wide[2] = 0;
  // A copy of the script (as the report keeps) holds the values after the script is gone.
  const std::vector<BootScriptEntry> copied = script().entries();
  script().Clear();
  struct Expected {
    size_t bytes;
    uint64_t values[3];
  };
  const Expected expected[] = {{6, {0x1111, 0x2222, 0x3333}},
                               {24, {0x1111111111111111, 0x2222222222222222, 0x3333333333333333}}};
  ASSERT_EQ(copied.size(), std::size(expected));
  for (size_t i = 0; i < copied.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copied[i].count, 3u);
    ASSERT_EQ(copied[i].values.size(), expected[i].bytes);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(copied[i].value(k), expected[i].values[k]);
    EXPECT_EQ(copied[i].value(3), 0u);  // past the values
  }
}

TEST_F(BootScriptTest, SharedInterfaceDecodesTheFrameworkForm) {
  machine_.providers().framework_is_save_state = true;
  ASSERT_EQ(static_cast<void*>(framework()), static_cast<void*>(save_state()));
  // The caller sees one interface under both GUIDs and so uses the framework form, through the
  // very same Write member.
  const OpCase& c = kOpCases[2];
  ASSERT_EQ(WriteFramework(framework(), c), EFI_SUCCESS);
  const OpCase& rw = kOpCases[9];
  ASSERT_EQ(WriteFramework(framework(), rw), EFI_SUCCESS);
  ASSERT_EQ(script().entries().size(), 2u);
  ExpectEntry(script().entries()[0], c, "framework", "entry");
  ExpectEntry(script().entries()[1], rw, "framework", "entry");
}

TEST_F(BootScriptTest, SeparateFrameworkInterfaceIsADifferentObject) {
  EXPECT_NE(static_cast<void*>(framework()), static_cast<void*>(save_state()));
  // Each interface accepts only calls made through itself.
  uint32_t v = 1;
  EXPECT_EQ(save_state()->Write(reinterpret_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(framework()),
                                EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, UINT64{0x1000}, UINTN{1},
                                &v),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(script().entries().empty());
}

TEST_F(BootScriptTest, RefusedCallsRecordNothing) {
  uint32_t v = 0;
  auto* p = save_state();
  struct Refusal {
    const char* name;
    EFI_STATUS expected;
    EFI_STATUS status;
  };
  const Refusal cases[] = {
      {"width past the last code", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthMaximum, UINT64{0x1000}, UINTN{1}, &v)},
      {"null buffer", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, UINT64{0x1000}, UINTN{1}, nullptr)},
      {"count 0", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, UINT64{0x10}, UINTN{0}, &v)},
      {"null data", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x1000}, nullptr, &v)},
      {"null mask", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x10}, &v, nullptr)},
      {"fifo width on read-write", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthFifoUint8, UINT64{0x1000}, &v, &v)},
      // A register offset above 0xFF written into the root-bridge form's low bits spills into the
      // function field (0x060700 + 0x504 reads as function 0x0C).
      {"register spilled into the function field", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x00060C04}, UINTN{1},
                &v)},
      {"device 32", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0x00200000}, UINTN{1},
                &v)},
      {"extended register past 4 KB", EFI_INVALID_PARAMETER,
       p->Write(p, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, UINT64{0x0000100000000000ull},
                UINTN{1}, &v)},
      {"unknown opcode", EFI_INVALID_PARAMETER, p->Write(p, UINTN{0x7F}, EfiBootScriptWidthUint8, UINT64{0}, UINTN{1}, &v)},
      {"I/O write (no port space)", EFI_UNSUPPORTED,
       p->Write(p, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64{0xCF9}, UINTN{1}, &v)},
  };
  for (const Refusal& r : cases) EXPECT_EQ(r.status, r.expected) << r.name;
  EXPECT_TRUE(script().entries().empty());
}

TEST_F(BootScriptTest, InjectedFaultFailsTheWriteAndRecordsNothing) {
  machine_.faults().Add("BootScriptWrite", "", /*after=*/1);
  EXPECT_EQ(WriteSaveState(save_state(), kOpCases[0]), EFI_SUCCESS);
  EXPECT_EQ(WriteSaveState(save_state(), kOpCases[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WriteFramework(framework(), kOpCases[2]), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(script().entries().size(), 1u);
  EXPECT_EQ(script().entries()[0].address, kOpCases[0].address);
}

// Each call is traced with what it said and the entry it added; a machine rebooted (whose script
// takes over the dropped one's storage) starts an empty script and counts its entries from 0.
TEST_F(BootScriptTest, CallsAreTracedWithTheirArgumentsAndEntryAcrossAReboot) {
  struct Seen {
    std::string service, detail, phase;
    uint64_t status;
    int64_t index;
  };
  auto record_and_trace = [&] {
    machine_.trace().Clear();
    machine_.trace().SetPhase("a phase name well past the inline length of a string");
    EXPECT_EQ(WriteFramework(framework(), kOpCases[5], EFI_ACPI_S3_RESUME_SCRIPT_TABLE), EFI_SUCCESS);
    uint8_t v = 0;
    EXPECT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint8,
                                  UINT64{0x1000}, UINTN{0}, &v),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(WriteSaveState(save_state(), kOpCases[0]), EFI_SUCCESS);
    std::vector<Seen> seen;
    for (const TraceEvent& e : machine_.trace().events()) {
      if (e.boot_script) seen.push_back({std::string(e.service), e.Detail(), std::string(e.phase), e.status, e.script_index});
    }
    return seen;
  };
  const std::vector<Seen> expected = {
      {"BootScriptSave.Write", "table=0x0 opcode=0x3 width=0x2 address=0xE001828C data=0x0 mask=0xFFEFFFFF",
       "a phase name well past the inline length of a string", EFI_SUCCESS, 0},
      {"S3SaveState.Write", "opcode=0x2 width=0x0 address=0x1000 count=0x0",
       "a phase name well past the inline length of a string", EFI_INVALID_PARAMETER, -1},
      {"S3SaveState.Write", "opcode=0x2 width=0x0 address=0xE0030504 count=0x1",
       "a phase name well past the inline length of a string", EFI_SUCCESS, 1},
  };
  std::vector<BootScriptEntry> kept;
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    if (boot > 0) machine_.Reboot();
    const std::vector<Seen> seen = record_and_trace();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].service, expected[i].service) << i;
      EXPECT_EQ(seen[i].detail, expected[i].detail) << i;
      EXPECT_EQ(seen[i].phase, expected[i].phase) << i;
      EXPECT_EQ(seen[i].status, expected[i].status) << i;
      EXPECT_EQ(seen[i].index, expected[i].index) << i;
    }
    ASSERT_EQ(script().entries().size(), 2u);
    if (boot == 0) kept = script().entries();
  }
  // The entries copied from the first boot outlive its script, their phase with them.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].phase, "a phase name well past the inline length of a string");
  EXPECT_TRUE(kept[0].is_framework());
  EXPECT_EQ(kept[0].mask, 0xFFEFFFFFu);
  EXPECT_EQ(kept[1].value(0), 0xFFu);
}

// A small board for the replay: one root-port function on bus 0 and some plain memory.
class ReplayTest : public BootScriptTest {
 protected:
  static constexpr PciFunction kPort{0, 3, 0};
  static constexpr uint64_t kPortEcam = kEcam + (3u << 15);
  static constexpr uint64_t kPlain = 0xFBFFE000;

  void SetUp() override {
    machine_.pci().SetPowerOnValue(kPort, 0x00, 32, 0x20208086);
    machine_.pci().SetPowerOnValue(kPort, 0x1D8, 32, 0xAABBCCDD);
    machine_.pci().SetPowerOnValue(kPort, 0x504, 32, 0x11111111);
    machine_.mmio().SetMemory(kPlain, 32, 0x0000A5A5);
  }

  void RecordMemWrite(unsigned width, uint64_t address, uint64_t value) {
    const uint32_t code = width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3;
    ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE,
                                  static_cast<EFI_BOOT_SCRIPT_WIDTH>(code), address, UINTN{1}, &value),
              EFI_SUCCESS);
  }
  void RecordReadWrite(uint16_t opcode, unsigned width, uint64_t address, uint64_t data, uint64_t mask) {
    const uint32_t code = width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3;
    ASSERT_EQ(save_state()->Write(save_state(), opcode, static_cast<EFI_BOOT_SCRIPT_WIDTH>(code), address, &data,
                                  &mask),
              EFI_SUCCESS);
  }
};

TEST_F(ReplayTest, RestoresRecordedRegistersAndReportsUnrecordedOnes) {
  // Boot: three recorded writes (config space through the enhanced window, config space through
  // a root-bridge entry with an extended register, plain memory) and two that are not recorded.
  machine_.mmio().Write(kPortEcam + 0x208, 32, 0x40);
  RecordMemWrite(32, kPortEcam + 0x208, 0x40);
  machine_.pci().Write(kPort, 0x504, 32, 0x22222222);
  uint32_t v = 0x22222222;
  ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32,
                                UINT64{0x0000050400030000ull}, UINTN{1}, &v),
            EFI_SUCCESS);
  machine_.mmio().Write(kPlain + 4, 32, 0x5A5A0000);
  RecordMemWrite(32, kPlain + 4, 0x5A5A0000);
  machine_.mmio().Write(kPortEcam + 0x1D8, 32, 0xAABB0FA0);  // not recorded
  machine_.mmio().Write(kPlain, 32, 0x12345678);            // not recorded

  const std::vector<RegisterDifference> diffs = script().ResumeAndCompare();

  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].space, AccessSpace::kPci);
  EXPECT_EQ(diffs[0].width, 32u);
  EXPECT_EQ(diffs[0].address, 0x000001D800030000ull);  // bus 0 D3:F0, register 0x1D8 in bits 63:32
  EXPECT_EQ(diffs[0].boot_value, 0xAABB0FA0u);
  EXPECT_EQ(diffs[0].replayed_value, 0xAABBCCDDu);
  EXPECT_EQ(diffs[1].space, AccessSpace::kMmio);
  EXPECT_EQ(diffs[1].address, kPlain);
  EXPECT_EQ(diffs[1].boot_value, 0x12345678u);
  EXPECT_EQ(diffs[1].replayed_value, 0x0000A5A5u);

  // The machine now holds the resumed registers.
  EXPECT_EQ(machine_.pci().Read(kPort, 0x208, 32), 0x40u);
  EXPECT_EQ(machine_.pci().Read(kPort, 0x504, 32), 0x22222222u);
  EXPECT_EQ(machine_.pci().Read(kPort, 0x1D8, 32), 0xAABBCCDDu);
  EXPECT_EQ(machine_.mmio().Peek(kPlain, 32), 0x0000A5A5u);
  EXPECT_EQ(machine_.mmio().Peek(kPlain + 4, 32), 0x5A5A0000u);
}

TEST_F(ReplayTest, AFunctionOnlyTheReplayWritesIsComparedWithItsPowerOnValue) {
  // Recorded without being written at boot: the boot left the power-on value, the replay does not.
  const PciFunction untouched{0, 4, 0};
  machine_.pci().SetPowerOnValue(untouched, 0x40, 32, 0x0000BEEF);
  RecordMemWrite(32, kEcam + (4u << 15) + 0x40, 0x12345678);
  const std::vector<RegisterDifference> diffs = script().ResumeAndCompare();
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].address, 0x00040040ull);  // bus 0 D4:F0, register 0x40
  EXPECT_EQ(diffs[0].boot_value, 0x0000BEEFu);
  EXPECT_EQ(diffs[0].replayed_value, 0x12345678u);
  // A second replay starts from the first one's registers, which the script reproduces.
  EXPECT_TRUE(script().ResumeAndCompare().empty());
}

// Functions only the boot wrote and functions only the replay wrote, on several buses, are listed
// in one ascending order of bus, device and function.
TEST_F(ReplayTest, DifferencesOfBootAndReplayWrittenFunctionsAreInFunctionOrder) {
  const PciFunction functions[] = {{0, 2, 0}, {0, 4, 1}, {1, 0, 0}, {0x80, 1, 0}, {0xFF, 0x1F, 7}};
  for (const PciFunction& fn : functions) machine_.pci().SetPowerOnValue(fn, 0x40, 32, 0x1000u + fn.key());
  auto ecam = [](PciFunction fn) { return kEcam + (uint64_t{fn.key()} << 12) + 0x40; };
  // Written at boot, not recorded: the last, the first and the middle one.
  for (const size_t i : {4u, 0u, 2u}) machine_.mmio().Write(ecam(functions[i]), 32, 0xB0u + i);
  // Recorded without being written at boot.
  for (const size_t i : {3u, 1u}) RecordMemWrite(32, ecam(functions[i]), 0xA0u + i);

  const std::vector<RegisterDifference> diffs = script().ResumeAndCompare();
  ASSERT_EQ(diffs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const PciFunction& fn = functions[i];
    EXPECT_EQ(diffs[i].address, uint64_t{fn.bus} << 24 | uint64_t{fn.device} << 16 | uint64_t{fn.function} << 8 | 0x40)
        << i;
    const bool boot_wrote = i % 2 == 0;
    EXPECT_EQ(diffs[i].boot_value, boot_wrote ? 0xB0u + i : 0x1000u + fn.key()) << i;
    EXPECT_EQ(diffs[i].replayed_value, boot_wrote ? 0x1000u + fn.key() : 0xA0u + i) << i;
  }
}

TEST_F(ReplayTest, ModelRegistersAreComparedAndNamedInTheirNotes) {
  // An I/O APIC at a fixed base, a VT-d unit and a function's memory window that decode at
  // power-on, so that boot and replay reach them at the same places.
  Mmio& mmio = machine_.mmio();
  mmio.SetIoApicBase(0, 0xFEC08000);
  machine_.pci().SetPowerOnValue({0x10, 5, 0}, 0x180, 32, 0xFBFFE001);
  const size_t unit = mmio.AddVtdUnit(0x10, 0x00C0000020E60262ull, 0x0000000000F0101Aull);
  const PciFunction fn{0x80, 4, 3};
  machine_.pci().SetPowerOnValue(fn, 0x04, 16, 0x0002);
  machine_.pci().SetPowerOnValue(fn, 0x10, 32, 0x80004004);
  const size_t window = mmio.AddFunctionWindow(fn, 0x4000);
  mmio.SetFunctionWindowValue(window, 0x10, 32, 0x10);
  ASSERT_EQ(mmio.VtdWindowBase(unit), 0xFBFFE000u);
  ASSERT_EQ(mmio.FunctionWindowBase(window), 0x80004000u);

  // Boot: the APIC ID and the capability's low word written and not recorded; a window register
  // recorded without being written, so the boot left that window at power-on.
  mmio.Write(0xFEC08000, 32, 0x00);
  mmio.Write(0xFEC08010, 32, 0x05000000);
  mmio.Write(0xFBFFE008, 32, 0x20660262);
  RecordMemWrite(32, 0x80004020, 0x1234);
  // One more recorded and written alike: no difference.
  mmio.Write(0xFBFFE0A0, 32, 0x77);
  RecordMemWrite(32, 0xFBFFE0A0, 0x77);

  struct Expected {
    uint64_t address, boot, replayed;
    const char* note;
  };
  const Expected expected[] = {
      {0xFEC08000, 0x05000000, 0x00000000, "I/O APIC 0 register 0x0"},
      {0xFBFFE008, 0x20660262, 0x20E60262, "VT-d unit 0 offset 0x8"},
      {0x80004020, 0x00000000, 0x00001234, "80:04.3 window offset 0x20"},
  };
  const std::vector<RegisterDifference> diffs = script().ResumeAndCompare();
  ASSERT_EQ(diffs.size(), std::size(expected));
  for (size_t i = 0; i < diffs.size(); ++i) {
    SCOPED_TRACE(expected[i].note);
    EXPECT_EQ(diffs[i].space, AccessSpace::kMmio);
    EXPECT_EQ(diffs[i].address, expected[i].address);
    EXPECT_EQ(diffs[i].boot_value, expected[i].boot);
    EXPECT_EQ(diffs[i].replayed_value, expected[i].replayed);
    EXPECT_EQ(diffs[i].note, expected[i].note);
  }
  // A second resume starts from the first one's registers, which the script reproduces.
  EXPECT_TRUE(script().ResumeAndCompare().empty());
}

TEST_F(ReplayTest, NothingRecordedAndNothingWrittenMeansNoDifference) {
  EXPECT_TRUE(script().ResumeAndCompare().empty());
}

// A resume compares its own machine only, whatever an earlier resume of a larger machine took.
TEST_F(ReplayTest, AnEarlierResumeOfAnotherMachineLeavesNothingBehind) {
  {
    Machine larger;
    larger.pci().SetPowerOnValue({0x10, 5, 0}, 0x180, 32, 0xFBFFE001);
    (void)larger.mmio().AddVtdUnit(0x10, 0x00C0000020E60262ull, 0);
    larger.pci().SetPresent({0, 4, 0});
    larger.pci().SetPresent({0, 4, 1});
    larger.mmio().Write(0xE0020040, 32, 0x1);  // 00:04.0 0x40
    larger.mmio().Write(0xE0021040, 32, 0x2);  // 00:04.1 0x40
    larger.mmio().Write(0xFBFFE0A0, 32, 0x77);  // VT-d unit 0
    larger.mmio().Write(0xFBFF0000, 32, 0x5);   // plain memory
    EXPECT_EQ(larger.boot_script().ResumeAndCompare().size(), 4u);
  }
  machine_.mmio().Write(kPortEcam + 0x1D8, 32, 0x12345678);
  const std::vector<RegisterDifference> diffs = script().ResumeAndCompare();
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].space, AccessSpace::kPci);
  EXPECT_EQ(diffs[0].address, 0x000001D800030000ull);  // root-bridge form, extended register
  EXPECT_EQ(diffs[0].boot_value, 0x12345678u);
  EXPECT_EQ(diffs[0].replayed_value, 0xAABBCCDDu);
}

TEST_F(ReplayTest, ReadWriteEntriesApplyToTheReplayedValueAtTheirWidth) {
  struct Case {
    const char* name;
    uint16_t opcode;
    unsigned width;
    uint64_t address;
    uint64_t data, mask;
    uint16_t reg;       // register of kPort read back as 32 bits
    uint32_t expected;  // worked by hand from the power-on value 0xAABBCCDD
  };
  const Case cases[] = {
      // (0xDD AND 0xE8) OR 0x00 = 0xC8 in the low byte only.
      {"mem 8-bit", EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, 8, kPortEcam + 0x1D8, 0x00, 0xE8, 0x1D8, 0xAABBCCC8},
      // (0xCCDD AND 0xFF00) OR 0x0001 = 0xCC01; bits 31:16 stay.
      {"pci 16-bit", EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, 16, 0x000001D800030000ull, 0x0001, 0xFF00, 0x1D8,
       0xAABBCC01},
      // (0xAABBCCDD AND 0xFFEFFFFF) OR 0x10 = 0xAAABCCDD (bit 20 cleared, bit 4 already set).
      {"mem 32-bit", EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, 32, kPortEcam + 0x1D8, 0x10, 0xFFEFFFFF, 0x1D8,
       0xAAABCCDD},
      // (0xAABBCCDD AND 0x0F0F0F0F) OR 0x10000000 = 0x1A0B0C0D.
      {"pci 32-bit", EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, 32, 0x000001D800030000ull, 0x10000000, 0x0F0F0F0F,
       0x1D8, 0x1A0B0C0D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script().Clear();
    machine_.pci().Reset();
    RecordReadWrite(c.opcode, c.width, c.address, c.data, c.mask);
    script().ResumeAndCompare();
    EXPECT_EQ(machine_.pci().Read(kPort, c.reg, 32), c.expected);
  }
}

TEST_F(ReplayTest, EntriesReplayInRecordedOrder) {
  // The second write wins, and the read-write entry acts on the replayed value, not on power-on.
  RecordMemWrite(32, kPlain, 0x000000FF);
  RecordMemWrite(32, kPlain, 0x0000F0F0);
  RecordReadWrite(EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, 8, kPlain, 0x01, 0x0F);
  machine_.mmio().Write(kPlain, 32, 0x0000F001);  // what boot left
  EXPECT_TRUE(script().ResumeAndCompare().empty());
  EXPECT_EQ(machine_.mmio().Peek(kPlain, 32), 0x0000F001u);  // 0xF0F0 -> low byte (0xF0 AND 0x0F) OR 1
}

TEST_F(ReplayTest, OnlyTheResumeTableOfTheFrameworkFormIsReplayed) {
  const OpCase resume{"resume", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, kPlain, 0x11, 0, 32};
  const OpCase other{"other", EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, kPlain + 8, 0x22, 0, 32};
  ASSERT_EQ(WriteFramework(framework(), resume, EFI_ACPI_S3_RESUME_SCRIPT_TABLE), EFI_SUCCESS);
  ASSERT_EQ(WriteFramework(framework(), other, 1), EFI_SUCCESS);
  EXPECT_EQ(script().entries().at(1).table_name, 1);
  script().ResumeAndCompare();
  EXPECT_EQ(machine_.mmio().Peek(kPlain, 32), 0x11u);
  EXPECT_EQ(machine_.mmio().Peek(kPlain + 8, 32), 0u);
}

TEST_F(ReplayTest, FifoAndFillWidthsReplayAsDefined) {
  // FIFO: three values to one address, the last one stays. Fill: one value copied from the
  // caller (its buffer holds one value only) to three incrementing addresses.
  const uint32_t fifo[3] = {1, 2, 3};
  ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthFifoUint32,
                                UINT64{kPlain}, UINTN{3}, fifo),
            EFI_SUCCESS);
  const uint16_t fill = 0xBEEF;
  ASSERT_EQ(save_state()->Write(save_state(), EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthFillUint16,
                                UINT64{0x00030040}, UINTN{3}, &fill),
            EFI_SUCCESS);
  EXPECT_EQ(script().entries().at(1).values.size(), 2u);
  script().ResumeAndCompare();
  EXPECT_EQ(machine_.mmio().Peek(kPlain, 32), 3u);
  EXPECT_EQ(machine_.mmio().Peek(kPlain + 4, 32), 0u);
  EXPECT_EQ(machine_.pci().Read(kPort, 0x40, 32), 0xBEEFBEEFu);
  EXPECT_EQ(machine_.pci().Read(kPort, 0x44, 16), 0xBEEFu);
}

}  // namespace
}  // namespace sim
