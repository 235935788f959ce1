// Recording of S3 boot-script entries through both protocol forms, and the MMIO writes that record
// themselves, checked on the simulated machine's script, registers and trace.
#include "core/boot_script.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/firmware_services.h"
#include "harness/machine/driver_state.h"
#include "sim/boot_script.h"
#include "sim/machine.h"
#include "sim/mmio.h"

namespace {

// Plain memory outside every model window of the simulated machine.
constexpr uint64_t kPlainMemory = 0x10000000;
// Root-bridge form of bus 1, device 2, function 3, register 0x44, written out by hand.
constexpr uint64_t kPciAddress = (1ull << 24) | (2ull << 16) | (3ull << 8) | 0x44;
// Addresses with bits above 31 set, so that an address cut to 32 bits on its way through the
// variable operand list shows: a memory address above 4 GiB, and the root-bridge form of bus 1,
// device 2, function 3, extended register 0x144 (bits 63:32).
constexpr uint64_t kHighMemory = 0x0000012345678000ull;
constexpr uint64_t kPciExtendedAddress = (0x144ull << 32) | (1ull << 24) | (2ull << 16) | (3ull << 8);

enum class Provider { kSaveStateOnly, kSeparateFramework, kFrameworkIsSaveState };

class BootScriptTest : public ::testing::Test {
 protected:
  BootScriptTest() { harness::ResetDriverState(); }
  ~BootScriptTest() override { harness::ResetDriverState(); }

  void Start(Provider provider) {
    machine.providers().framework_boot_script = provider == Provider::kSeparateFramework;
    machine.providers().framework_is_save_state = provider == Provider::kFrameworkIsSaveState;
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
    VOID* save_state = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&kS3SaveStateProtocolGuid, nullptr, &save_state), EFI_SUCCESS);
    gS3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(save_state);
    machine.trace().Clear();
  }

  const std::vector<sim::BootScriptEntry>& entries() { return machine.boot_script().entries(); }

  // Framework boot-script lookups made so far.
  size_t FrameworkLookups() {
    const std::string guid = sim::GuidToString(kFrameworkBootScriptSaveProtocolGuid);
    size_t count = 0;
    for (const sim::TraceEvent& e : machine.trace().events()) {
      if (e.kind == sim::TraceEvent::Kind::kService && e.service == "LocateProtocol" &&
          e.Detail().find(guid) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  sim::Machine machine;
};

struct FormCase {
  const char* name;
  Provider provider;
  const char* form;  // the calling form every entry must arrive in
};

class BootScriptFormTest : public BootScriptTest, public ::testing::WithParamInterface<FormCase> {};

// Every record-only operation and every recorded MMIO write, in one pass: each lands as one
// entry, in call order, with its opcode, exact width, address, Count 1 and value, in the calling
// form the provider set-up demands.
TEST_P(BootScriptFormTest, EachOperationRecordsOneEntryInTheRightForm) {
  Start(GetParam().provider);

  S3MmioWrite8(gS3SaveState, kPlainMemory + 0x00, 0x5A);
  S3MmioWrite16(gS3SaveState, kPlainMemory + 0x10, 0xBEEF);
  S3MmioWrite32(gS3SaveState, kPlainMemory + 0x20, 0xDEADBEEF);
  S3MmioWrite64(gS3SaveState, kPlainMemory + 0x30, 0x0123456789ABCDEFull);
  // Values wider than the entry are cut to its width.
  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthUint8, kPlainMemory + 0x40, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(BootScriptMemReadWrite(gS3SaveState, EfiBootScriptWidthUint32, kHighMemory, 0x0000FFFF, 0xFFFF0000ull),
            EFI_SUCCESS);
  EXPECT_EQ(BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint16, kPciExtendedAddress, 0xFFFFC0DEull),
            EFI_SUCCESS);
  EXPECT_EQ(BootScriptPciCfgReadWrite(gS3SaveState, EfiBootScriptWidthUint8, kPciAddress, 0x01, 0xFE), EFI_SUCCESS);

  struct Expected {
    uint16_t opcode;
    uint32_t width_code;
    unsigned width;
    uint64_t address;
    std::vector<uint8_t> values;  // write opcodes
    uint64_t data;                // read-write opcodes
    uint64_t mask;
  };
  const std::vector<Expected> expected = {
      {2, 0, 8, kPlainMemory + 0x00, {0x5A}, 0, 0},
      {2, 1, 16, kPlainMemory + 0x10, {0xEF, 0xBE}, 0, 0},
      {2, 2, 32, kPlainMemory + 0x20, {0xEF, 0xBE, 0xAD, 0xDE}, 0, 0},
      {2, 3, 64, kPlainMemory + 0x30, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0, 0},
      {2, 0, 8, kPlainMemory + 0x40, {0x34}, 0, 0},
      {3, 2, 32, kHighMemory, {}, 0x0000FFFF, 0xFFFF0000},
      {4, 1, 16, kPciExtendedAddress, {0xDE, 0xC0}, 0, 0},
      {5, 0, 8, kPciAddress, {}, 0x01, 0xFE},
  };
  ASSERT_EQ(entries().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const sim::BootScriptEntry& e = entries()[i];
    EXPECT_EQ(e.form, GetParam().form);
    EXPECT_EQ(e.table_name, EFI_ACPI_S3_RESUME_SCRIPT_TABLE);
    EXPECT_EQ(e.opcode, expected[i].opcode);
    EXPECT_EQ(e.width_code, expected[i].width_code);
    EXPECT_EQ(e.width, expected[i].width);
    EXPECT_EQ(e.address, expected[i].address);
    EXPECT_EQ(e.count, 1u);
    if (e.is_read_write()) {
      EXPECT_EQ(e.data, expected[i].data);
      EXPECT_EQ(e.mask, expected[i].mask);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(e.values.begin(), e.values.end()), expected[i].values);
    }
  }

  // The stores themselves, each made once at its width.
  sim::Mmio& mmio = machine.mmio();
  EXPECT_EQ(mmio.Peek(kPlainMemory + 0x00, 8), 0x5Au);
  EXPECT_EQ(mmio.Peek(kPlainMemory + 0x10, 16), 0xBEEFu);
  EXPECT_EQ(mmio.Peek(kPlainMemory + 0x20, 32), 0xDEADBEEFu);
  EXPECT_EQ(mmio.Peek(kPlainMemory + 0x30, 64), 0x0123456789ABCDEFull);
  // Record-only operations touch no register.
  EXPECT_EQ(mmio.Peek(kPlainMemory + 0x40, 8), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BootScriptFormTest,
    ::testing::Values(FormCase{"NoFramework", Provider::kSaveStateOnly, "save_state"},
                      // The framework protocol exists but is another interface than the one
                      // recorded through: the save-state form is still the one to use.
                      FormCase{"SeparateFramework", Provider::kSeparateFramework, "save_state"},
                      FormCase{"FrameworkIsSaveState", Provider::kFrameworkIsSaveState, "framework"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// The store comes first, its record after it.
TEST_F(BootScriptTest, MmioWriteIsStoredBeforeItIsRecorded) {
  Start(Provider::kSaveStateOnly);
  S3MmioWrite32(gS3SaveState, kPlainMemory, 0x11223344);

  std::vector<std::string> order;
  for (const sim::TraceEvent& e : machine.trace().events()) {
    if (e.kind == sim::TraceEvent::Kind::kWrite) order.push_back("write");
    if (e.kind == sim::TraceEvent::Kind::kService && e.service == "S3SaveState.Write") order.push_back("record");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"write", "record"}));
}

struct AndThenOrCase {
  uint8_t before;
  uint8_t or_data;
  uint8_t clear_mask;
  uint8_t after;  // (before AND NOT clear_mask) OR or_data, worked out by hand
  uint8_t mask;   // NOT clear_mask
};

class AndThenOrTest : public BootScriptTest, public ::testing::WithParamInterface<AndThenOrCase> {};

// The byte is changed in place and recorded as a read-write entry whose replay on the power-on
// value gives the same byte again.
TEST_P(AndThenOrTest, StoresTheChangeAndRecordsItAsReadWrite) {
  const AndThenOrCase& c = GetParam();
  machine.mmio().SetMemory(kPlainMemory, 8, c.before);
  Start(Provider::kSaveStateOnly);

  S3MmioAndThenOr8(gS3SaveState, kPlainMemory, c.or_data, c.clear_mask);

  EXPECT_EQ(machine.mmio().Peek(kPlainMemory, 8), c.after);
  ASSERT_EQ(entries().size(), 1u);
  const sim::BootScriptEntry& e = entries()[0];
  EXPECT_EQ(e.opcode, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE);
  EXPECT_EQ(e.width, 8u);
  EXPECT_EQ(e.address, kPlainMemory);
  EXPECT_EQ(e.data, c.or_data);
  EXPECT_EQ(e.mask, c.mask);

  EXPECT_TRUE(machine.boot_script().ResumeAndCompare().empty());
  EXPECT_EQ(machine.mmio().Peek(kPlainMemory, 8), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, AndThenOrTest,
                         ::testing::Values(AndThenOrCase{0xFF, 0x00, 0x17, 0xE8, 0xE8},
                                           AndThenOrCase{0xA3, 0x05, 0x0F, 0xA5, 0xF0},
                                           AndThenOrCase{0x00, 0x80, 0x00, 0x80, 0xFF}));

// Without a framework protocol every entry pays one lookup; once found the interface is kept,
// even when a later lookup would fail.
TEST_F(BootScriptTest, FrameworkLookupIsRetriedUntilFoundThenKept) {
  Start(Provider::kSeparateFramework);
  const std::string guid = sim::GuidToString(kFrameworkBootScriptSaveProtocolGuid);

  machine.faults().Add("LocateProtocol", guid);
  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthUint32, kPlainMemory, 1), EFI_SUCCESS);
  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthUint32, kPlainMemory, 2), EFI_SUCCESS);
  EXPECT_EQ(FrameworkLookups(), 2u);
  EXPECT_EQ(gFrameworkBootScriptSave, nullptr);

  machine.faults().Clear();
  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthUint32, kPlainMemory, 3), EFI_SUCCESS);
  EXPECT_EQ(gFrameworkBootScriptSave, machine.boot_script().framework_protocol());

  machine.faults().Add("LocateProtocol", guid);
  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthUint32, kPlainMemory, 4), EFI_SUCCESS);
  EXPECT_EQ(FrameworkLookups(), 3u);
  EXPECT_EQ(gFrameworkBootScriptSave, machine.boot_script().framework_protocol());
  EXPECT_EQ(entries().size(), 4u);
}

// A failed record leaves the hardware write in place and its status reaches the record-only caller.
TEST_F(BootScriptTest, FailedRecordKeepsTheWrite) {
  Start(Provider::kSaveStateOnly);
  machine.faults().Add("BootScriptWrite");

  S3MmioWrite16(gS3SaveState, kPlainMemory, 0xA55A);
  EXPECT_EQ(BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint32, kPciAddress & ~3ull, 7),
            EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(machine.mmio().Peek(kPlainMemory, 16), 0xA55Au);
  EXPECT_TRUE(entries().empty());
}

// With no interface to record through (and no framework protocol, so that the two missing
// interfaces compare equal) nothing is called: the write still happens, the record is refused.
TEST_F(BootScriptTest, NullInterfaceRecordsNothing) {
  Start(Provider::kSaveStateOnly);

  S3MmioWrite32(nullptr, kPlainMemory, 0xCAFEF00D);
  EXPECT_EQ(BootScriptMemWrite(nullptr, EfiBootScriptWidthUint32, kPlainMemory, 1), EFI_INVALID_PARAMETER);

  EXPECT_EQ(machine.mmio().Peek(kPlainMemory, 32), 0xCAFEF00Du);
  EXPECT_TRUE(entries().empty());
}

// Widths that do not name one scalar access, and opcodes outside the four the driver records, are
// refused before anything reaches the protocol.
TEST_F(BootScriptTest, UnsupportedWidthsAndOpcodesAreRefused) {
  Start(Provider::kSaveStateOnly);

  EXPECT_EQ(BootScriptMemWrite(gS3SaveState, EfiBootScriptWidthFifoUint32, kPlainMemory, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootScriptPciCfgReadWrite(gS3SaveState, EfiBootScriptWidthFillUint8, kPciAddress, 1, 1),
            EFI_INVALID_PARAMETER);
  const UINT32 value = 1;
  const BOOT_SCRIPT_OPERANDS operands = {EfiBootScriptWidthUint32, 0x80, 1, &value, nullptr};
  EXPECT_EQ(BootScriptWrite(gS3SaveState, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, &operands), EFI_UNSUPPORTED);
  EXPECT_EQ(BootScriptWrite(gS3SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_TRUE(entries().empty());
}

}  // namespace
