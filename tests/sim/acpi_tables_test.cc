// The simulated ACPI tables: placement, the FADT and SRAT the simulator builds, and the pool
// copies the two table protocols hand out.
#include "sim/acpi_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// Built byte by byte, so it works at any offset without alignment. The top byte is widened to
// uint32_t first because p[3] would otherwise promote to int, and shifting 0x80 or more left by 24
// would reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The sum wraps modulo 256. ACPI calls a table's checksum valid when all the bytes of its Length
// add up to 0 this way.
uint8_t ByteSum(const void* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + Bytes(p)[i]);
  return sum;
}

// DefinitionBlock ("", "DSDT", 2, "IIOSIM", "TESTDSDT", 1) { Device (UNC0) { Name (UBN0, 0xFF) } },
// encoded by hand: header, then 5B 82 <PkgLength> 'UNC0' 08 'UBN0' 0A FF.
std::vector<uint8_t> SmallDsdt() {
  // PkgLength 0x0C counts itself and what follows: 1 + 4 (UNC0) + 1 + 4 (UBN0) + 2 = 12. The final
  // 0xFF, at index 13, is the value of UBN0, which tests below change at table offset 36 + 13.
  const uint8_t aml[] = {0x5B, 0x82, 0x0C, 'U', 'N', 'C', '0', 0x08, 'U', 'B', 'N', '0', 0x0A, 0xFF};
  // 36 bytes of standard ACPI header plus 14 of AML give a 50-byte table. Header fields not set
  // below stay zero.
  std::vector<uint8_t> t(36 + sizeof(aml), 0);
  std::memcpy(t.data(), "DSDT", 4);
  const uint32_t length = static_cast<uint32_t>(t.size());
  std::memcpy(t.data() + 4, &length, 4);
  t[8] = 2;
  // One copy fills two adjacent fields: the 6-byte OEM ID at offset 10 and the 8-byte OEM table ID
  // at offset 16.
  std::memcpy(t.data() + 10, "IIOSIMTESTDSDT", 14);
  std::memcpy(t.data() + 36, aml, sizeof(aml));
  // This comes last because the sum must cover the finished table, with byte 9 itself still 0. If
  // the other bytes sum to 0x30, 0xD0 is stored and the total wraps to 0.
  t[9] = static_cast<uint8_t>(-ByteSum(t.data(), t.size()));
  return t;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own Machine and no
// tables from another one.
class AcpiTablesTest : public ::testing::Test {
 protected:
  AcpiTables& acpi() { return machine_.acpi(); }
  Machine machine_;
};

TEST_F(AcpiTablesTest, FadtPointsAtTheInstalledDsdtBelow4GbWithAValidChecksum) {
  EFI_ACPI_DESCRIPTION_HEADER* dsdt = acpi().LoadDsdt(SmallDsdt());
  ASSERT_NE(dsdt, nullptr);
  std::string error;
  EFI_ACPI_DESCRIPTION_HEADER* fadt = acpi().InstallFadt(EFI_ACPI_TABLE_VERSION_2_0, 5, 268, &error);
  ASSERT_NE(fadt, nullptr) << error;

  const uint64_t address = reinterpret_cast<uintptr_t>(dsdt);
  // The whole table has to lie below 4 GB because the FADT's DSDT field at offset 40 is only 32
  // bits wide.
  EXPECT_LT(address + dsdt->Length, uint64_t(1) << 32);
  EXPECT_EQ(std::memcmp(Bytes(fadt), "FACP", 4), 0);
  EXPECT_EQ(fadt->Length, 268u);
  EXPECT_EQ(fadt->Revision, 5);
  // The FADT names the DSDT twice: 32 bits at offset 40 and 64 bits (X_DSDT) at offset 140. Both
  // must agree.
  EXPECT_EQ(Le32(Bytes(fadt) + 40), address);
  EXPECT_EQ(Le64(Bytes(fadt) + 140), address);
  EXPECT_EQ(ByteSum(fadt, fadt->Length), 0);

  // A later DSDT replaces the first one, and the FADT follows it.
  EFI_ACPI_DESCRIPTION_HEADER* second = acpi().LoadDsdt(SmallDsdt());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(acpi().dsdt(), second);
  // Still two tables, the FADT and one DSDT: the second load took the first one's place instead of
  // adding an entry.
  EXPECT_EQ(acpi().table_count(), 2u);
  // fadt is the pointer obtained before the second load, so these reads show that the installed
  // FADT was rewritten in place and its checksum redone.
  EXPECT_EQ(Le32(Bytes(fadt) + 40), reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(Le64(Bytes(fadt) + 140), reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(ByteSum(fadt, fadt->Length), 0);
}

TEST_F(AcpiTablesTest, FadtLengthMustHoldXDsdt) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  // The lower limit lies between 243 and 244. X_DSDT itself, 8 bytes at offset 140, already ends
  // at 148, so the accepted minimum is larger than that field alone needs.
  for (const Case c : {Case{243, false}, Case{244, true}, Case{276, true}, Case{4097, false}}) {
    std::string error;
    EXPECT_EQ(acpi().InstallFadt(EFI_ACPI_TABLE_VERSION_1_0B, 1, c.length, &error) != nullptr, c.accepted)
        << c.length;
    // A message is set exactly when the table is refused. The string is declared inside the loop
    // so that one case's message cannot carry over to the next.
    EXPECT_EQ(error.empty(), c.accepted) << c.length;
  }
}

TEST_F(AcpiTablesTest, FadtBeforeAnyDsdtIsPointedAtItOnceLoaded) {
  EFI_ACPI_DESCRIPTION_HEADER* fadt = acpi().InstallFadt();
  ASSERT_NE(fadt, nullptr);
  EXPECT_EQ(Le64(Bytes(fadt) + 140), 0u);
  EFI_ACPI_DESCRIPTION_HEADER* dsdt = acpi().LoadDsdt(SmallDsdt());
  EXPECT_EQ(Le32(Bytes(fadt) + 40), reinterpret_cast<uintptr_t>(dsdt));
  EXPECT_EQ(ByteSum(fadt, fadt->Length), 0);
}

TEST_F(AcpiTablesTest, InstalledDsdtIsTheTableReadBackNotACopy) {
  EFI_ACPI_DESCRIPTION_HEADER* dsdt = acpi().LoadDsdt(SmallDsdt());
  ASSERT_NE(dsdt, nullptr);
  // Equality holds down to the checksum byte because SmallDsdt already carries a correct one,
  // which installation leaves at the same value.
  EXPECT_EQ(acpi().DsdtBytes(), SmallDsdt());
  // What a driver patches in place through the FADT's pointer is what --dsdt-out sees.
  reinterpret_cast<uint8_t*>(dsdt)[36 + 13] = 0x7F;
  const std::vector<uint8_t> after = acpi().DsdtBytes();
  ASSERT_EQ(after.size(), SmallDsdt().size());
  EXPECT_EQ(after[36 + 13], 0x7F);
}

// A table's memory outlives its machine and is handed to the next table of its size, which must
// find it as a new mapping is: its own bytes, then zeros to the end of the page, below 4 GB.
TEST(AcpiTableMemoryTest, ATableOnMemoryAnEarlierTableUsedReadsAsOnANewMapping) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Kept past the first machine's lifetime only to compare addresses; it is not dereferenced after
  // that machine is gone.
  uint8_t* first = nullptr;
  {
    Machine machine;
    EFI_ACPI_DESCRIPTION_HEADER* dsdt = machine.acpi().LoadDsdt(SmallDsdt());
    ASSERT_NE(dsdt, nullptr);
    first = reinterpret_cast<uint8_t*>(dsdt);
    // The fill runs past the 50-byte table to the end of the page, so stale bytes would show both
    // in the next table and in the padding after it.
    std::memset(first, 0xEE, page);  // a driver that wrote over the whole page
  }
  Machine machine;
  // A DSDT that replaces another gives its memory back at once, too.
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> table = SmallDsdt();
    // A different last AML byte in each round makes a table left over from the previous round
    // distinguishable from the new one.
    table[36 + 13] = static_cast<uint8_t>(round);
    // The old checksum must be cleared before summing, or it would be counted into the new one.
    table[9] = 0;
    table[9] = static_cast<uint8_t>(-ByteSum(table.data(), table.size()));
    EFI_ACPI_DESCRIPTION_HEADER* dsdt = machine.acpi().LoadDsdt(table);
    ASSERT_NE(dsdt, nullptr);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(dsdt);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + page, uint64_t(1) << 32);
    // Only round 0 pins the address, since it follows the destroyed machine. Later rounds replace
    // a DSDT that is still installed and check contents only.
    if (round == 0) {
      EXPECT_EQ(p, first) << "the earlier machine's mapping was not reused";
    }
    EXPECT_EQ(std::vector<uint8_t>(p, p + table.size()), table);
    size_t nonzero = 0;
    for (size_t i = table.size(); i < page; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "round " << round;
    // Dirties just the padding, leaving the installed table intact, so that the next round again
    // has something that must have been zeroed.
    std::memset(const_cast<uint8_t*>(p) + table.size(), 0xEE, page - table.size());
  }
  EXPECT_EQ(machine.acpi().table_count(), 1u);
}

TEST_F(AcpiTablesTest, MalformedTablesAreRefused) {
  // 20 bytes cannot even hold the 36-byte header.
  std::vector<uint8_t> short_table(20, 0);
  std::vector<uint8_t> wrong_length = SmallDsdt();
  wrong_length.push_back(0);  // one byte more than the header's Length
  std::vector<uint8_t> not_dsdt = SmallDsdt();
  // The changed signature also makes the checksum stale, but installation recomputes checksums, so
  // the signature is what gets this table refused.
  std::memcpy(not_dsdt.data(), "SSDT", 4);
  std::string error;
  EXPECT_EQ(acpi().InstallTable(short_table, AcpiTables::kAllVersions, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(acpi().InstallTable(wrong_length, AcpiTables::kAllVersions, &error), nullptr);
  EXPECT_EQ(acpi().LoadDsdt(not_dsdt, AcpiTables::kAllVersions, &error), nullptr);
  EXPECT_EQ(acpi().LoadDsdtFile("/nonexistent/dsdt.aml", AcpiTables::kAllVersions, &error), nullptr);
  // The error string is shared by all four calls; finding the path in it proves that the last call
  // wrote its own message.
  EXPECT_NE(error.find("/nonexistent/dsdt.aml"), std::string::npos);
  EXPECT_EQ(acpi().table_count(), 0u);
}

TEST_F(AcpiTablesTest, InstallationBringsTheChecksumUpToDate) {
  std::vector<uint8_t> t = SmallDsdt();
  // XOR with a nonzero value always changes the byte, so the table handed over is sure to have a
  // wrong sum.
  t[9] ^= 0x55;
  EFI_ACPI_DESCRIPTION_HEADER* dsdt = acpi().LoadDsdt(t);
  ASSERT_NE(dsdt, nullptr);
  EXPECT_EQ(ByteSum(dsdt, dsdt->Length), 0);
  EXPECT_TRUE(AcpiChecksumValid(dsdt));
}

TEST_F(AcpiTablesTest, DsdtCompiledByIaslLoadsByteForByte) {
  if (std::system("command -v iasl >/dev/null 2>&1") != 0) GTEST_SKIP() << "iasl (acpica-tools) not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("acpi_tables_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, which flushes the source to disk before iasl reads it.
    std::ofstream asl(dir / "dsdt.asl");
    asl << "DefinitionBlock (\"\", \"DSDT\", 2, \"IIOSIM\", \"TESTDSDT\", 1)\n"
           "{\n  Device (UNC0) { Name (UBN0, 0xFF) }\n  Device (UNC1) { Name (UBN1, 0xFF) }\n}\n";
  }
  const std::string command = "cd '" + dir.string() + "' && iasl -p dsdt dsdt.asl >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "dsdt.aml", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> aml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  ASSERT_NE(acpi().LoadDsdtFile((dir / "dsdt.aml").string(), AcpiTables::kAllVersions, &error), nullptr) << error;
  EXPECT_EQ(acpi().DsdtBytes(), aml);
  std::filesystem::remove_all(dir);
}

// Both protocols hand out the same tables; they differ only in how they are called.
struct Caller {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. The index is
  // signed, as the support protocol takes it; the sdt caller casts it to UINTN.
  EFI_STATUS (*get)(AcpiTables& acpi, INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key);
};
const Caller kCallers[] = {
    {"sdt",
     [](AcpiTables& acpi, INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key) {
       return acpi.sdt_protocol()->GetAcpiTable(static_cast<UINTN>(index),
                                                reinterpret_cast<EFI_ACPI_SDT_HEADER**>(table), version, key);
     }},
    {"support",
     [](AcpiTables& acpi, INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key) {
       return acpi.support_protocol()->GetAcpiTable(acpi.support_protocol(), index, table, version, key);
     }},
};

class TableCopyTest : public AcpiTablesTest, public ::testing::WithParamInterface<Caller> {
 protected:
  // The install order fixes the indexes the tests use: 0 is the DSDT, 1 the FADT, 2 the SRAT. Each
  // gets a different version mask, so a mix-up shows. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_NE(acpi().LoadDsdt(SmallDsdt(), EFI_ACPI_TABLE_VERSION_1_0B), nullptr);
    ASSERT_NE(acpi().InstallFadt(EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0), nullptr);
    ASSERT_NE(acpi().InstallTable(AcpiTables::BuildSrat({0, 1}, false), AcpiTables::kAllVersions), nullptr);
  }
  EFI_STATUS Get(INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key) {
    return GetParam().get(acpi(), index, table, version, key);
  }
};

TEST_P(TableCopyTest, EveryTableComesAsAPoolCopyThatFreeingReleases) {
  const EFI_ACPI_TABLE_VERSION expected_versions[] = {EFI_ACPI_TABLE_VERSION_1_0B,
                                                      EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0,
                                                      AcpiTables::kAllVersions};
  std::vector<UINTN> keys;
  INTN index = 0;
  for (;; ++index) {
    VOID* copy = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    const EFI_STATUS status = Get(index, &copy, &version, &key);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // Stops a protocol that never reports the end of the list before expected_versions is read out
    // of range.
    ASSERT_LT(index, 3);
    const EFI_ACPI_DESCRIPTION_HEADER* installed = acpi().table(static_cast<size_t>(index));
    EXPECT_NE(copy, installed);
    EXPECT_EQ(std::memcmp(copy, installed, installed->Length), 0);
    EXPECT_EQ(version, expected_versions[index]);
    keys.push_back(key);
    const PoolBlock* block = machine_.boot().FindBlock(copy);
    ASSERT_NE(block, nullptr) << "the copy is not pool memory";
    EXPECT_EQ(block->size, installed->Length);
    EXPECT_EQ(block->type, EfiBootServicesData);
    EXPECT_EQ(machine_.boot().FreePool(copy), EFI_SUCCESS);
  }
  EXPECT_EQ(index, 3);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_TRUE(machine_.boot().live_allocations().empty());
  EXPECT_TRUE(machine_.boot().pool_faults().empty());
}

TEST_P(TableCopyTest, ACopyNeverFreedStaysALiveAllocation) {
  VOID* copy = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  ASSERT_EQ(Get(1, &copy, &version, &key), EFI_SUCCESS);
  const auto live = machine_.boot().live_allocations();
  // Exactly one block is live, so the tables installed by SetUp do not themselves count as pool
  // allocations.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, copy);
  // SetUp passes no length to InstallFadt, so 268 is its default.
  EXPECT_EQ(live[0].size, 268u);
}

TEST_P(TableCopyTest, FailuresHandOutNothing) {
  VOID* copy = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  EXPECT_EQ(Get(0, nullptr, &version, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(0, &copy, nullptr, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(0, &copy, &version, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(3, &copy, &version, &key), EFI_NOT_FOUND);

  machine_.faults().Add("GetAcpiTable");
  EXPECT_EQ(Get(0, &copy, &version, &key), EFI_NOT_FOUND);
  // Cleared first, because the GetAcpiTable fault would otherwise still answer EFI_NOT_FOUND and
  // hide the allocation failure.
  machine_.faults().Clear();
  machine_.faults().Add("AllocatePool");
  EXPECT_EQ(Get(0, &copy, &version, &key), EFI_OUT_OF_RESOURCES);

  // The same variable went through every failing call that took it, so one check shows that none
  // of them stored a pointer.
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(machine_.boot().live_allocations().empty());
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, TableCopyTest, ::testing::ValuesIn(kCallers),
                         [](const ::testing::TestParamInfo<Caller>& info) { return std::string(info.param.name); });

TEST_F(AcpiTablesTest, SdtCanHandOutTheInstalledTablesThemselves) {
  ASSERT_NE(acpi().LoadDsdt(SmallDsdt()), nullptr);
  ASSERT_NE(acpi().InstallFadt(), nullptr);
  acpi().SetSdtHandsOutInstalledTables(true);
  const size_t allocations = machine_.boot().allocations().size();
  for (UINTN index = 0; index < 2; ++index) {
    EFI_ACPI_SDT_HEADER* table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    ASSERT_EQ(acpi().sdt_protocol()->GetAcpiTable(index, &table, &version, &key), EFI_SUCCESS);
    EXPECT_EQ(table, acpi().table(index));
  }
  EXPECT_EQ(machine_.boot().allocations().size(), allocations);
  // Giving an installed table to FreePool is a pool fault; the table stays as it was.
  EXPECT_EQ(machine_.boot().FreePool(acpi().table(0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine_.boot().pool_faults().size(), 1u);
  EXPECT_EQ(acpi().DsdtBytes(), SmallDsdt());
  // The framework protocol still hands out copies.
  VOID* copy = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  ASSERT_EQ(acpi().support_protocol()->GetAcpiTable(acpi().support_protocol(), 0, &copy, &version, &key),
            EFI_SUCCESS);
  EXPECT_NE(copy, acpi().table(0));
  EXPECT_NE(machine_.boot().FindBlock(copy), nullptr);
}

TEST_F(AcpiTablesTest, FadtFieldsLeftOutStayZero) {
  // The first flag selects the 32-bit field at offset 40, the second the 64-bit one at 140.
  const FadtPointers only_32{true, false}, only_64{false, true};
  EFI_ACPI_DESCRIPTION_HEADER* narrow = acpi().InstallFadt(EFI_ACPI_TABLE_VERSION_1_0B, 1, 244, nullptr, only_32);
  EFI_ACPI_DESCRIPTION_HEADER* wide = acpi().InstallFadt(EFI_ACPI_TABLE_VERSION_2_0, 3, 244, nullptr, only_64);
  ASSERT_NE(narrow, nullptr);
  ASSERT_NE(wide, nullptr);
  // Loaded after the FADTs: each is pointed at it through its own field only.
  EFI_ACPI_DESCRIPTION_HEADER* dsdt = acpi().LoadDsdt(SmallDsdt());
  ASSERT_NE(dsdt, nullptr);
  const uint64_t address = reinterpret_cast<uintptr_t>(dsdt);
  EXPECT_EQ(Le32(Bytes(narrow) + 40), address);
  EXPECT_EQ(Le64(Bytes(narrow) + 140), 0u);
  EXPECT_EQ(Le32(Bytes(wide) + 40), 0u);
  EXPECT_EQ(Le64(Bytes(wide) + 140), address);
  EXPECT_EQ(ByteSum(narrow, 244), 0);
  EXPECT_EQ(ByteSum(wide, 244), 0);
}

TEST_F(AcpiTablesTest, SupportProtocolRefusesANegativeIndexAndAForeignInterface) {
  ASSERT_NE(acpi().LoadDsdt(SmallDsdt()), nullptr);
  EFI_ACPI_SUPPORT_PROTOCOL* p = acpi().support_protocol();
  VOID* copy = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  EXPECT_EQ(p->GetAcpiTable(p, -1, &copy, &version, &key), EFI_INVALID_PARAMETER);
  // The copy has the same contents and function pointer but another address, so the refusal
  // depends on which object is passed as the interface.
  EFI_ACPI_SUPPORT_PROTOCOL other = *p;
  EXPECT_EQ(p->GetAcpiTable(&other, 0, &copy, &version, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(acpi().sdt_protocol()->AcpiVersion, AcpiTables::kAllVersions);
}

TEST_F(AcpiTablesTest, SratCarriesOneProcessorEntryPerDomain) {
  // The two SRAT entry layouts: type 0 (local APIC) is 16 bytes with the domain's low byte at 2,
  // type 2 (x2APIC) is 24 bytes with the domain at 4.
  struct Case {
    bool x2apic;
    size_t stride;
    size_t domain_byte;
    uint8_t type;
  };
  for (const Case c : {Case{false, 16, 2, 0}, Case{true, 24, 4, 2}}) {
    SCOPED_TRACE(c.x2apic ? "x2apic" : "local apic");
    const std::vector<uint8_t> srat = AcpiTables::BuildSrat({0, 1, 0x23}, c.x2apic);
    // Entries start at 48, after the 36-byte header and 12 reserved bytes. Three entries give 96
    // bytes for local APIC and 120 for x2APIC.
    ASSERT_EQ(srat.size(), 48 + 3 * c.stride);
    EXPECT_EQ(std::memcmp(srat.data(), "SRAT", 4), 0);
    EXPECT_EQ(Le32(srat.data() + 4), srat.size());
    EXPECT_EQ(ByteSum(srat.data(), srat.size()), 0);
    const uint8_t domains[] = {0, 1, 0x23};
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* e = srat.data() + 48 + i * c.stride;
      EXPECT_EQ(e[0], c.type);
      EXPECT_EQ(e[1], c.stride);
      EXPECT_EQ(e[c.domain_byte], domains[i]);
    }
  }
}

}  // namespace
}  // namespace sim
