// The AML name-object patcher over tables compiled by iasl: every encoding of an integer Name, the
// Device search in the forms real tables use, the refusals, the table bounds, and the DSDT lookup
// through FADTs of different ACPI versions. Patched tables are read back with acpiexec.
#include "acpi/aml_patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/firmware_services.h"
#include "harness/machine/driver_state.h"
#include "sim/acpi_tables.h"
#include "sim/boot_services.h"
#include "sim/machine.h"
#include "tests/acpi/aml_fixture.h"

namespace {

using acpi_test::ChangedOffsets;
using acpi_test::ChecksumValid;
using acpi_test::Evaluate;
using acpi_test::Find;
using acpi_test::Fixture;
using acpi_test::NameDecl;
using acpi_test::SetLe32;

constexpr EFI_STATUS kSuccess = 0;
constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002ull;
constexpr EFI_STATUS kNotFound = 0x800000000000000Eull;
constexpr EFI_STATUS kNotAvailableYet = 0xA000000000000002ull;
constexpr size_t kChecksumAt = 9;

// --- Name objects -------------------------------------------------------------------------------

struct NameCase {
  const char* name;      // as passed to the patcher
  char seg[5];           // the segment it is declared as
  uint64_t value;
  EFI_STATUS status;
  const char* path;      // acpiexec path
  const char* expected;  // what acpiexec reads afterwards
  size_t constant_bytes;  // bytes after the encoding byte that may change (0: the byte itself)
  bool root;              // declared with a root path (08 5C NAME)
};

class NameRewrite : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRewrite, ChangesOnlyTheConstantAndTheChecksum) {
  const NameCase& c = GetParam();
  const std::vector<uint8_t> before = Fixture("names");
  ASSERT_TRUE(ChecksumValid(before));
  std::vector<uint8_t> table = before;

  EXPECT_EQ(SetDsdtNameValue(table.data(), c.name, c.value), c.status);

  std::vector<uint8_t> decl = NameDecl(c.seg);
  if (c.root) decl.insert(decl.begin() + 1, 0x5C);
  const size_t at = Find(before, decl);
  ASSERT_NE(at, SIZE_MAX) << c.seg;
  const size_t encoding = at + decl.size();
  std::set<size_t> allowed = {kChecksumAt};
  if (c.constant_bytes == 0) {
    allowed.insert(encoding);
  } else {
    for (size_t i = 1; i <= c.constant_bytes; ++i) allowed.insert(encoding + i);
  }
  if (c.status == kSuccess) {
    for (size_t offset : ChangedOffsets(before, table)) EXPECT_TRUE(allowed.count(offset)) << "offset " << offset;
    EXPECT_TRUE(ChecksumValid(table));
  } else {
    EXPECT_EQ(table, before);
  }
  EXPECT_EQ(Evaluate(table, c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, NameRewrite,
    ::testing::Values(
        // BytePrefix, WordPrefix, DWordPrefix, QWordPrefix; higher bits of the value are dropped.
        NameCase{"BYT0", "BYT0", 0x7F, kSuccess, "\\BYT0", "0x7F", 1, false},
        NameCase{"WRD0", "WRD0", 0x12345, kSuccess, "\\WRD0", "0x2345", 2, false},
        NameCase{"DWD0", "DWD0", (uint64_t(1) << 32) + 5, kSuccess, "\\DWD0", "0x5", 4, false},
        NameCase{"QWD0", "QWD0", 0x1122334455667788ull, kSuccess, "\\QWD0", "0x1122334455667788", 8, false},
        // ZeroOp and OneOp turn into each other; a value above 1 does not fit them.
        NameCase{"ZER0", "ZER0", 1, kSuccess, "\\ZER0", "0x1", 0, false},
        NameCase{"ONE0", "ONE0", 0, kSuccess, "\\ONE0", "0x0", 0, false},
        NameCase{"ZER0", "ZER0", 2, kInvalidParameter, "\\ZER0", "0x0", 0, false},
        NameCase{"ONE0", "ONE0", 2, kInvalidParameter, "\\ONE0", "0x1", 0, false},
        // OnesOp and a string cannot be rewritten.
        NameCase{"ONS0", "ONS0", 5, kInvalidParameter, "\\ONS0", "0xFFFFFFFFFFFFFFFF", 0, false},
        NameCase{"STR0", "STR0", 5, kInvalidParameter, "\\STR0", "missing", 0, false},
        // A two-character name is the segment "TW__"; a root-path declaration is found too.
        NameCase{"TW", "TW__", 0x44, kSuccess, "\\TW__", "0x44", 1, false},
        NameCase{"RTN0", "RTN0", 0x55, kSuccess, "\\RTN0", "0x55", 1, true},
        // Names that are not declared, or cannot be a segment, change nothing.
        NameCase{"NONE", "BYT0", 1, kNotFound, "\\BYT0", "0xFF", 1, false},
        NameCase{"BYT0X", "BYT0", 1, kNotFound, "\\BYT0", "0xFF", 1, false},
        NameCase{"", "BYT0", 1, kNotFound, "\\BYT0", "0xFF", 1, false}));

TEST(NameSearch, PassesOverAReferenceInAMethodBody) {
  std::vector<uint8_t> table = Fixture("names");
  AML_CURSOR body = AmlTableBody(table.data());
  // The first occurrence of the four bytes is RBYT's Return (BYT0), with no NameOp before it.
  UINT8* first = FindNameSeg(body, "BYT0", table.size() - 37);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first[-1], 0x08);
  AmlObjectInfo info{};
  ASSERT_EQ(FindAmlObject(body, table.size() - 37, "BYT0", kAmlKindName, &info), kSuccess);
  EXPECT_GE(info.NameStart, first + 4);
  EXPECT_EQ(*info.ObjectStart, 0x08);
  EXPECT_EQ(*info.DataStart, 0x0A);
  EXPECT_EQ(info.PkgLength, 0u);
  EXPECT_EQ(info.Kind, kAmlKindName);

  ASSERT_EQ(SetDsdtNameValue(table.data(), "BYT0", 0x7F), kSuccess);
  // The method reads the rewritten declaration.
  EXPECT_EQ(Evaluate(table, "\\RBYT"), "0x7F");
}

TEST(NameSearch, RootPathDeclarationStartsAtTheRootCharacter) {
  std::vector<uint8_t> table = Fixture("names");
  AmlObjectInfo info{};
  ASSERT_EQ(FindAmlObject(AmlTableBody(table.data()), table.size() - 37, "RTN0", kAmlKindName, &info), kSuccess);
  EXPECT_EQ(*info.NameStart, 0x5C);
  EXPECT_EQ(info.ObjectStart, info.NameStart - 1);
  EXPECT_EQ(*info.ObjectStart, 0x08);
  EXPECT_EQ(std::memcmp(info.NameStart + 1, "RTN0", 4), 0);
  EXPECT_EQ(info.DataStart, info.NameStart + 5);
}

TEST(NameSearch, PackNameSegPadsWithUnderscores) {
  struct {
    const char* name;
    const char* seg;
  } cases[] = {{"UBN0", "UBN0"}, {"TW", "TW__"}, {"A", "A___"}, {"LONGER", "LONG"}};
  for (const auto& c : cases) {
    const AML_NAME_SEG seg = PackNameSeg(c.name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg.Bytes), 4), c.seg) << c.name;
  }
}

TEST(NameSearch, SecondaryTableIsRefused) {
  const std::vector<uint8_t> before = Fixture("ssdt");
  std::vector<uint8_t> table = before;
  EXPECT_EQ(SetDsdtNameValue(table.data(), "BYT0", 1), kInvalidParameter);
  EXPECT_EQ(SetDeviceNameValue(table.data(), "UNC0", "BYT0", 1), kInvalidParameter);
  EXPECT_EQ(table, before);
}

// --- Devices ------------------------------------------------------------------------------------

struct DeviceCase {
  const char* fixture;
  const char* device;
  const char* name;
  uint64_t value;
  EFI_STATUS status;
  const char* path;
  const char* expected;
  unsigned pkg_bytes;  // PkgLength bytes of the device as compiled (0: not found)
};

class DeviceRewrite : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceRewrite, FindsTheDeviceAndRewritesItsName) {
  const DeviceCase& c = GetParam();
  const std::vector<uint8_t> before = Fixture(c.fixture);
  std::vector<uint8_t> table = before;

  AmlObjectInfo device{};
  const EFI_STATUS found =
      FindAmlObject(AmlTableBody(table.data()), table.size() - 37, c.device, kAmlKindDevice, &device);
  if (c.pkg_bytes != 0) {
    ASSERT_EQ(found, kSuccess);
    EXPECT_EQ(device.ObjectStart[0], 0x5B);
    EXPECT_EQ(device.ObjectStart[1], 0x82);
    EXPECT_EQ(unsigned(device.ObjectStart[2] >> 6) + 1, c.pkg_bytes);
  } else {
    EXPECT_EQ(found, kNotFound);
  }

  EXPECT_EQ(SetDeviceNameValue(table.data(), c.device, c.name, c.value), c.status);
  if (c.status == kSuccess) {
    // One constant byte and the checksum.
    EXPECT_EQ(ChangedOffsets(before, table).size(), 2u);
    EXPECT_TRUE(ChangedOffsets(before, table).count(kChecksumAt));
    EXPECT_TRUE(ChecksumValid(table));
  } else {
    EXPECT_EQ(table, before);
  }
  EXPECT_EQ(Evaluate(table, c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceRewrite,
    ::testing::Values(
        DeviceCase{"devices", "UNC0", "UBN0", 3, kSuccess, "\\_SB.UNC0.UBN0", "0x3", 1},
        DeviceCase{"devices", "DEV2", "UBN2", 0x22, kSuccess, "\\_SB.DEV2.UBN2", "0x22", 2},
        DeviceCase{"devices", "DEV3", "UBN3", 0x33, kSuccess, "\\_SB.DEV3.UBN3", "0x33", 3},
        DeviceCase{"device_pkglength4", "UNC4", "UBN4", 0x44, kSuccess, "\\UNC4.UBN4", "0x44", 4},
        // Device (^UNC1): a parent prefix before the segment.
        DeviceCase{"devices", "UNC1", "UBN1", 0x11, kSuccess, "\\_SB.UNC1.UBN1", "0x11", 1},
        // Device (\_SB.PC00.UNC5) and Device (PC00.UNC6): multi- and dual-name paths do not match.
        DeviceCase{"devices", "UNC5", "UBN5", 0x55, kNotFound, "\\_SB.PC00.UNC5.UBN5", "0xFF", 0},
        DeviceCase{"devices", "UNC6", "UBN6", 0x66, kNotFound, "\\_SB.PC00.UNC6.UBN6", "0xFF", 0},
        // A name declared outside the device's range is not taken.
        DeviceCase{"devices", "UNC0", "UBN2", 0x22, kNotFound, "\\_SB.DEV2.UBN2", "0xFF", 1},
        DeviceCase{"devices", "NODV", "UBN0", 0x22, kNotFound, "\\_SB.UNC0.UBN0", "0xFF", 0}));

TEST(DeviceSearch, SmallDeviceAsEncoded) {
  // 5B 82 0C 'UNC0' 08 'UBN0' 0A FF: PkgLength 12, data right after the device's segment.
  std::vector<uint8_t> table = Fixture("devices");
  const size_t at = Find(table, {0x5B, 0x82, 0x0C, 'U', 'N', 'C', '0', 0x08, 'U', 'B', 'N', '0', 0x0A, 0xFF});
  ASSERT_NE(at, SIZE_MAX);
  AmlObjectInfo info{};
  ASSERT_EQ(FindAmlObject(AmlTableBody(table.data()), table.size() - 37, "UNC0", kAmlKindDevice, &info), kSuccess);
  EXPECT_EQ(info.ObjectStart, table.data() + at);
  EXPECT_EQ(info.NameStart, table.data() + at + 3);
  EXPECT_EQ(info.DataStart, table.data() + at + 7);
  EXPECT_EQ(info.PkgLength, 12u);
  EXPECT_EQ(info.Kind, kAmlKindDevice);
  ASSERT_EQ(SetDeviceNameValue(table.data(), "UNC0", "UBN0", 3), kSuccess);
  EXPECT_EQ(table[at + 13], 0x03);
}

TEST(DeviceSearch, UnsupportedKindsFindNothing) {
  std::vector<uint8_t> table = Fixture("devices");
  AmlObjectInfo info{};
  for (UINT32 kind : {0u, 2u, 10u, 0xFFFFFFFFu}) {
    EXPECT_EQ(FindAmlObject(AmlTableBody(table.data()), table.size() - 37, "UNC0", kind, &info), kNotFound) << kind;
  }
}

// --- Object kinds -------------------------------------------------------------------------------

struct KindCase {
  UINT32 kind;
  const char* name;
  std::vector<uint8_t> object;  // the bytes at ObjectStart: the prefix (if the kind has one), the opcode
  std::vector<uint8_t> data;    // the first bytes at DataStart
  const char* next;             // the Name declared right after the object's package; null: no PkgLength
};

TEST(ObjectKinds, EachKindIsFoundByItsOwnOpcodeBytes) {
  std::vector<uint8_t> table = Fixture("kinds");
  const KindCase cases[] = {
      // Scope: 10 PkgLength; the first 'DEVK' is the Device's, passed over.
      {kAmlKindScope, "DEVK", {0x10}, {0x08, 'S', 'C', 'P', 'N'}, "END1"},
      {kAmlKindName, "END0", {0x08}, {0x00}, nullptr},
      // Processor: 5B 83 PkgLength; ProcID, PblkAddr and PblkLen (6 bytes) before the term list.
      {kAmlKindProcessor, "CPU0", {0x5B, 0x83}, {0x08, 'P', 'R', 'C', 'N'}, "END2"},
      {kAmlKindThermalZone, "TZ00", {0x5B, 0x85}, {0x08, 'T', 'Z', 'N', '0'}, "END3"},
      {kAmlKindDevice, "DEVK", {0x5B, 0x82}, {0x08, '_', 'H', 'I', 'D'}, "END0"},
      // Method: 14 PkgLength; MethodFlags (1 byte), then Return (0x44).
      {kAmlKindMethod, "MTH0", {0x14}, {0xA4, 0x0A, 0x44}, "END4"},
      // PowerResource: 5B 84 PkgLength; SystemLevel and ResourceOrder (3 bytes).
      {kAmlKindPowerResource, "PWR0", {0x5B, 0x84}, {0x08, 'P', 'W', 'R', 'N'}, "END5"},
      // OperationRegion: 5B 80 right before the name, no PkgLength; the region space follows.
      {kAmlKindOperationRegion, "OPR0", {0x5B, 0x80}, {0x00, 0x0B, 0x00, 0x10}, nullptr},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    AmlObjectInfo info{};
    ASSERT_EQ(FindAmlObject(AmlTableBody(table.data()), table.size() - 37, c.name, c.kind, &info), kSuccess);
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_EQ(std::vector<uint8_t>(info.ObjectStart, info.ObjectStart + c.object.size()), c.object);
    EXPECT_EQ(std::memcmp(info.NameStart, c.name, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(info.DataStart, info.DataStart + c.data.size()), c.data);
    if (c.next == nullptr) {
      EXPECT_EQ(info.PkgLength, 0u);
      continue;
    }
    // The package length counts from its lead byte, right after the opcode, to the package's end.
    const uint8_t* end = info.ObjectStart + c.object.size() + info.PkgLength;
    ASSERT_LE(end + 5, table.data() + table.size());
    const std::vector<uint8_t> next = {0x08, uint8_t(c.next[0]), uint8_t(c.next[1]), uint8_t(c.next[2]), uint8_t(c.next[3])};
    EXPECT_EQ(std::vector<uint8_t>(end, end + 5), next);
  }
  // The same names searched as another kind: the opcode bytes before them do not fit.
  const std::pair<const char*, UINT32> mismatches[] = {{"TZ00", kAmlKindDevice},   {"OPR0", kAmlKindName},
                                                       {"MTH0", kAmlKindScope},    {"CPU0", kAmlKindPowerResource},
                                                       {"PWR0", kAmlKindProcessor}, {"END0", kAmlKindOperationRegion},
                                                       {"MTX0", kAmlKindOperationRegion}, {"TZV1", kAmlKindThermalZone}};
  for (const auto& [name, kind] : mismatches) {
    AmlObjectInfo info{};
    EXPECT_EQ(FindAmlObject(AmlTableBody(table.data()), table.size() - 37, name, kind, &info), kNotFound) << name;
  }
}

// --- A Name declared with a parent prefix ------------------------------------------------------

// Name (^UBN0, 0x05) as encoded: 08 5E 'UBN0' 0A 05. The name found starts at the prefix, the
// object at the NameOp before it, and the table-level rewrite changes the constant byte alone.
TEST(NameSearch, ANameWithAParentPrefixIsFoundAndRewritten) {
  const std::vector<uint8_t> body = {0x70, 0x08, 0x5E, 'U', 'B', 'N', '0', 0x0A, 0x05, 0xA3};
  std::vector<uint8_t> table(36, 0);
  table[0] = 'D', table[1] = 'S', table[2] = 'D', table[3] = 'T';
  table.insert(table.end(), body.begin(), body.end());
  SetLe32(table, 4, uint32_t(table.size()));
  uint8_t sum = 0;
  for (uint8_t b : table) sum = uint8_t(sum + b);
  table[kChecksumAt] = uint8_t(-sum);

  AmlObjectInfo info{};
  ASSERT_EQ(FindAmlObject(AmlTableBody(table.data()), body.size(), "UBN0", kAmlKindName, &info), kSuccess);
  EXPECT_EQ(info.ObjectStart, table.data() + 36 + 1);
  EXPECT_EQ(info.NameStart, table.data() + 36 + 2);
  EXPECT_EQ(info.DataStart, table.data() + 36 + 7);

  const std::vector<uint8_t> before = table;
  ASSERT_EQ(SetDsdtNameValue(table.data(), "UBN0", 0x42), kSuccess);
  EXPECT_EQ(table[36 + 8], 0x42);
  EXPECT_EQ(ChangedOffsets(before, table), (std::set<size_t>{kChecksumAt, 36 + 8}));
  EXPECT_TRUE(ChecksumValid(table));
}

// --- Resuming after a rejected candidate --------------------------------------------------------

TEST(NameSearch, ResumesFourBytesOnAndKeepsTheEndOfTheRange) {
  // 'Z' 'UBN0' 08 'UBN0' 0A 05: the segment at position 1 has no NameOp before it; the Name
  // object's segment is at position 6.
  const std::vector<uint8_t> name_after_reference = {'Z', 'U', 'B', 'N', '0', 0x08, 'U', 'B', 'N', '0', 0x0A, 0x05};
  // With a name of four 08 bytes, a segment one byte after the rejected one would be a Name object.
  const std::vector<uint8_t> overlapping = {0x70, 0x08, 0x08, 0x08, 0x08, 0x08, 0x70, 0x70};
  const std::vector<uint8_t> four_bytes_on = {0x70, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x70};
  const char* const kEights = "\x08\x08\x08\x08";
  struct {
    const std::vector<uint8_t>& bytes;
    const char* name;
    uint64_t count;
    size_t found_at;  // position of the Name object's segment; SIZE_MAX: EFI_NOT_FOUND
  } cases[] = {
      // Position 6 is the last of 7 candidates: after the rejection 7 - 5 = 2 remain (5 and 6).
      {name_after_reference, "UBN0", 7, 6},
      {name_after_reference, "UBN0", UINT64_MAX, 6},
      // 6 candidates: one remains (5); the Name object lies past the range.
      {name_after_reference, "UBN0", 6, SIZE_MAX},
      {name_after_reference, "UBN0", 5, SIZE_MAX},
      // The rejected segment is among the range's last three positions: nothing remains.
      {name_after_reference, "UBN0", 4, SIZE_MAX},
      {name_after_reference, "UBN0", 2, SIZE_MAX},
      // The rejected segment at 1 is followed by a fitting one at 2, which is never tried.
      {overlapping, kEights, UINT64_MAX, SIZE_MAX},
      // Four bytes on, the search takes it up again.
      {four_bytes_on, kEights, UINT64_MAX, 5},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    bytes.shrink_to_fit();
    const AML_CURSOR start = {bytes.data(), {bytes.data(), bytes.data() + bytes.size()}};
    AmlObjectInfo info{};
    const EFI_STATUS status = FindAmlObject(start, c.count, c.name, kAmlKindName, &info);
    if (c.found_at == SIZE_MAX) {
      EXPECT_EQ(status, kNotFound) << "count " << c.count;
      continue;
    }
    ASSERT_EQ(status, kSuccess) << "count " << c.count;
    EXPECT_EQ(info.NameStart, bytes.data() + c.found_at);
    EXPECT_EQ(info.ObjectStart, bytes.data() + c.found_at - 1);
    EXPECT_EQ(info.DataStart, bytes.data() + c.found_at + 4);
  }
}

// --- Table bounds -------------------------------------------------------------------------------

// The first `length` bytes of a compiled table with its Length field cut to match, in a buffer of
// exactly that size, so that a read or write past it is caught by the address sanitizer.
std::vector<uint8_t> CutTable(std::vector<uint8_t> table, size_t length) {
  table.resize(length);
  table.shrink_to_fit();
  acpi_test::SetLe32(table, 4, uint32_t(length));
  return table;
}

TEST(TableBounds, ConstantCutOffByTheTableEndIsNotWritten) {
  const std::vector<uint8_t> names = Fixture("names");
  const size_t dword = Find(names, NameDecl("DWD0"));
  ASSERT_NE(dword, SIZE_MAX);
  // The table ends two bytes into the DWord constant.
  const std::vector<uint8_t> before = CutTable(names, dword + 5 + 3);
  std::vector<uint8_t> table = before;
  EXPECT_EQ(SetDsdtNameValue(table.data(), "DWD0", 0x12345678), kInvalidParameter);
  EXPECT_EQ(table, before);
  // The table ends right after the name: there is no value byte to look at.
  std::vector<uint8_t> bare = CutTable(names, dword + 5);
  EXPECT_EQ(SetDsdtNameValue(bare.data(), "DWD0", 1), kInvalidParameter);
  // The table ends inside the segment: no match.
  std::vector<uint8_t> cut_name = CutTable(names, dword + 3);
  EXPECT_EQ(SetDsdtNameValue(cut_name.data(), "DWD0", 1), kNotFound);
}

TEST(TableBounds, DeviceRangePastTheTableEnd) {
  const std::vector<uint8_t> devices = Fixture("devices");
  const size_t at = Find(devices, {0x5B, 0x82, 0x0C, 'U', 'N', 'C', '0'});
  ASSERT_NE(at, SIZE_MAX);
  // Device UNC0 announces 12 bytes, but the table ends in the middle of its Name's segment.
  const std::vector<uint8_t> before = CutTable(devices, at + 10);
  std::vector<uint8_t> table = before;
  EXPECT_EQ(SetDeviceNameValue(table.data(), "UNC0", "UBN0", 3), kNotFound);
  EXPECT_EQ(table, before);
}

TEST(TableBounds, TablesShorterThanTheirHeader) {
  std::vector<uint8_t> table = Fixture("names");
  for (uint32_t length : {0u, 8u, 35u}) {
    acpi_test::SetLe32(table, 4, length);
    EXPECT_EQ(SetDsdtNameValue(table.data(), "BYT0", 1), kInvalidParameter) << length;
    EXPECT_EQ(SetDeviceNameValue(table.data(), "UNC0", "UBN0", 1), kInvalidParameter) << length;
  }
  // A header and nothing else: no candidate position at all.
  std::vector<uint8_t> empty = CutTable(Fixture("names"), 36);
  EXPECT_EQ(SetDsdtNameValue(empty.data(), "BYT0", 1), kNotFound);
}

TEST(TableBounds, PackageLengthEncodings) {
  struct {
    std::vector<uint8_t> bytes;
    uint64_t length;
  } cases[] = {
      {{0x0C}, 0x0C},
      {{0x3F}, 0x3F},
      {{0x4A, 0x05}, 0x5A},
      {{0x84, 0x08, 0x01}, 0x1084},
      {{0xC3, 0x7C, 0x25, 0x01}, 0x1257C3},
      // The lead byte announces more bytes than the table holds: nothing is read past it.
      {{0xC3, 0x7C, 0x25}, 0},
      {{0x40}, 0},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    bytes.shrink_to_fit();
    const AML_CURSOR at = {bytes.data(), {bytes.data(), bytes.data() + bytes.size()}};
    EXPECT_EQ(DecodePkgLength(at), c.length) << int(c.bytes[0]);
  }
}

TEST(TableBounds, SearchNeverLooksBeforeTheWindow) {
  // A Name segment at the very start of the window has no room for its NameOp.
  std::vector<uint8_t> bytes = {'B', 'Y', 'T', '0', 0x0A, 0x01};
  bytes.shrink_to_fit();
  const AML_CURSOR start = {bytes.data(), {bytes.data(), bytes.data() + bytes.size()}};
  AmlObjectInfo info{};
  EXPECT_EQ(FindAmlObject(start, bytes.size(), "BYT0", kAmlKindName, &info), kNotFound);
  EXPECT_EQ(SetAmlNameValue(start, bytes.size(), "BYT0", 2), kNotFound);
  // A huge count is bounded by the window.
  EXPECT_EQ(FindNameSeg(start, "BYT0", UINT64_MAX), bytes.data());
  EXPECT_EQ(FindNameSeg(start, "YT0\x0A", UINT64_MAX), bytes.data() + 1);
}

// --- DSDT lookup --------------------------------------------------------------------------------

constexpr uint32_t kFadt10B = 0x02;
constexpr uint32_t kFadt20To40 = 0x1C;

// A FADT of `length` bytes whose DSDT (offset 40) and X_DSDT (offset 140) fields hold the given
// numbers (the lookup only passes them on, so they need not point anywhere).
std::vector<uint8_t> Fadt(uint32_t dsdt, uint64_t x_dsdt, uint32_t length = 244) {
  std::vector<uint8_t> fadt(length, 0);
  std::memcpy(fadt.data(), "FACP", 4);
  acpi_test::SetLe32(fadt, 4, length);
  fadt[8] = 3;
  if (length >= 44) acpi_test::SetLe32(fadt, 40, dsdt);
  if (length >= 148) {
    acpi_test::SetLe32(fadt, 140, uint32_t(x_dsdt));
    acpi_test::SetLe32(fadt, 144, uint32_t(x_dsdt >> 32));
  }
  return fadt;
}

class LocateDsdtTest : public ::testing::Test {
 protected:
  // The DSDT first: installing a DSDT points every FADT already installed at it.
  LocateDsdtTest() {
    harness::ResetDriverState();
    EXPECT_NE(machine.acpi().LoadDsdt(Fixture("names")), nullptr);
  }
  ~LocateDsdtTest() override { harness::ResetDriverState(); }

  void Start() {
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
    machine.trace().Clear();
  }
  void AddFadt(const std::vector<uint8_t>& fadt, uint32_t version) {
    ASSERT_NE(machine.acpi().InstallTable(fadt, version), nullptr);
  }
  size_t Calls(const std::string& service) const {
    size_t n = 0;
    for (const auto& e : const_cast<sim::Machine&>(machine).trace().events()) n += e.service == service;
    return n;
  }
  // Every table handed out was given back, and nothing was freed that was not pool.
  void ExpectTablesGivenBack() {
    EXPECT_TRUE(machine.boot().pool_faults().empty());
    EXPECT_TRUE(machine.boot().live_allocations().empty());
  }

  sim::Machine machine;
};

TEST_F(LocateDsdtTest, VersionMaskSelectsBetweenTheTwoFadts) {
  AddFadt(Fadt(0x11110000, 0x99990000), kFadt10B);
  AddFadt(Fadt(0x22220000, 0x0000000433330000ull), kFadt20To40);
  Start();
  UINT64 address = 0;
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  EXPECT_EQ(address, 0x0000000433330000ull);
  EXPECT_EQ(DsdtAddress32, 0x11110000u);
  EXPECT_EQ(DsdtAddress64, 0x0000000433330000ull);
  ASSERT_EQ(LocateDsdt(&address, 0x02), kSuccess);
  EXPECT_EQ(address, 0x11110000u);
  // Both cached: the platform is not asked again.
  EXPECT_EQ(Calls("LocateProtocol"), 1u);
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  EXPECT_EQ(Calls("LocateProtocol"), 1u);
  ExpectTablesGivenBack();
}

TEST_F(LocateDsdtTest, FadtWithSeveralVersionBitsFillsOnlyTheWideCell) {
  AddFadt(Fadt(0x22220000, 0x33330000), 0x1E);
  Start();
  UINT64 address = 0;
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  EXPECT_EQ(address, 0x33330000u);
  EXPECT_EQ(DsdtAddress32, 0u);
  const size_t scans = Calls("AcpiSdt.GetAcpiTable");
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  // One cell still empty: the whole table list is scanned again.
  EXPECT_EQ(Calls("LocateProtocol"), 2u);
  EXPECT_EQ(Calls("AcpiSdt.GetAcpiTable"), 2 * scans);
  // Mask 1.0B only: no 32-bit address was ever cached; the scan ended with EFI_NOT_FOUND.
  EXPECT_EQ(LocateDsdt(&address, 0x02), kNotFound);
  ExpectTablesGivenBack();
}

TEST_F(LocateDsdtTest, ScanEndsOnceBothCellsAreFilled) {
  // Index 0 is the DSDT, 1 and 2 the two FADTs, 3 a table that the scan never needs.
  AddFadt(Fadt(0x11110000, 0), kFadt10B);
  AddFadt(Fadt(0, 0x22220000), kFadt20To40);
  ASSERT_NE(machine.acpi().InstallTable(Fixture("ssdt"), 0x1E), nullptr);
  Start();
  UINT64 address = 0;
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  EXPECT_EQ(address, 0x22220000u);
  EXPECT_EQ(Calls("AcpiSdt.GetAcpiTable"), 3u);
  // Every table handed out, the DSDT included, was given back.
  EXPECT_EQ(Calls("FreePool"), 3u);
  ExpectTablesGivenBack();
}

TEST_F(LocateDsdtTest, MaskBitsSelectTheCachedCell) {
  AddFadt(Fadt(0x11110000, 0), kFadt10B);
  AddFadt(Fadt(0, 0x22220000), kFadt20To40);
  Start();
  // Bit 0 or any of 2.0 to 4.0 takes X_DSDT first; 1.0B alone takes the 32-bit field.
  const std::pair<UINT32, UINT64> cases[] = {{0x01, 0x22220000}, {0x02, 0x11110000}, {0x03, 0x22220000},
                                             {0x04, 0x22220000}, {0x08, 0x22220000}, {0x10, 0x22220000},
                                             {0x1E, 0x22220000}};
  for (const auto& [mask, expected] : cases) {
    UINT64 address = 0;
    ASSERT_EQ(LocateDsdt(&address, mask), kSuccess) << mask;
    EXPECT_EQ(address, expected) << mask;
  }
}

TEST_F(LocateDsdtTest, OnlyThe32BitCellFilled) {
  AddFadt(Fadt(0x11110000, 0x99990000), kFadt10B);
  Start();
  const std::pair<UINT32, UINT64> cases[] = {{0x01, 0x11110000}, {0x02, 0x11110000}, {0x1E, 0x11110000}};
  for (const auto& [mask, expected] : cases) {
    UINT64 address = 0;
    ASSERT_EQ(LocateDsdt(&address, mask), kSuccess) << mask;
    EXPECT_EQ(address, expected) << mask;
  }
  EXPECT_EQ(DsdtAddress64, 0u);
  // A mask of 2.0 to 4.0 only finds nothing, and answers with the status that ended the scan: here
  // the third call fails with EFI_DEVICE_ERROR instead of running past the last table.
  machine.faults().Add("GetAcpiTable", "", 2, 0x8000000000000007ull);
  UINT64 address = 0x1234;
  EXPECT_EQ(LocateDsdt(&address, 0x1C), 0x8000000000000007ull);
  EXPECT_EQ(address, 0x1234u);
  ExpectTablesGivenBack();
}

TEST_F(LocateDsdtTest, FailuresAndRefusals) {
  UINT64 address = 0x1234;
  {
    sim::Machine bare;
    harness::ResetDriverState();
    bare.providers().acpi_sdt = false;
    bare.Start();
    InitServiceGlobals(bare.image_handle(), bare.system_table());
    EXPECT_EQ(LocateDsdt(&address, 0x1E), kNotAvailableYet);
  }
  harness::ResetDriverState();
  // A 1.0 FADT of 116 bytes reported as 2.0+: it has no X_DSDT field, which is not read.
  AddFadt(Fadt(0x22220000, 0, 116), 0x1C);
  Start();
  EXPECT_EQ(LocateDsdt(&address, 0x1E), kNotFound);
  // A mask with no known version bit, or no place for the result: refused before the platform.
  const size_t lookups = Calls("LocateProtocol");
  EXPECT_EQ(LocateDsdt(&address, 0x20), kInvalidParameter);
  EXPECT_EQ(LocateDsdt(nullptr, 0x1E), kInvalidParameter);
  EXPECT_EQ(Calls("LocateProtocol"), lookups);
  EXPECT_EQ(address, 0x1234u);
  ExpectTablesGivenBack();
}

TEST_F(LocateDsdtTest, FindsTheInstalledDsdtThroughTheBoardFadt) {
  ASSERT_NE(machine.acpi().InstallFadt(), nullptr);
  Start();
  UINT64 address = 0;
  ASSERT_EQ(LocateDsdt(&address, 0x1E), kSuccess);
  EXPECT_EQ(address, reinterpret_cast<uintptr_t>(machine.acpi().dsdt()));
  ASSERT_EQ(SetDsdtNameValue(reinterpret_cast<VOID*>(address), "BYT0", 0x42), kSuccess);
  EXPECT_EQ(Evaluate(machine.acpi().DsdtBytes(), "\\BYT0"), "0x42");
}

}  // namespace
