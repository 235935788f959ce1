// DMAR table completion: the bytes of the DRHD headers, RHSA structures, ATSR header and device
// scopes the platform's VT-d module hands out, after the driver's handler has run, for the socket
// layouts, SRAT shapes and missing interfaces that matter.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu_enumeration.h"
#include "sim/trace.h"
#include "tests/acpi/vtd_fixture.h"

namespace vtd_test {
namespace {

// The module hands out structures with recognisable contents, so that a field the handler must
// leave alone shows when it is touched.
constexpr const char* kHandedOut = R"("dmar_data": {
    "drhd": [{"flags": "0x80", "base": "0x1111"}, {"flags": "0x80", "base": "0x1111"},
             {"flags": "0x80", "base": "0x1111"}, {"flags": "0x80", "base": "0x1111"}],
    "rhsa": [{"type": 9, "base": "0x2222", "domain": "0x77"}, {"type": 9, "base": "0x2222", "domain": "0x77"},
             {"type": 9, "base": "0x2222", "domain": "0x77"}, {"type": 9, "base": "0x2222", "domain": "0x77"}],
    "atsr": {"type": 5, "flags": "0x55"},
    "device_scopes": ["eeeeeeeeeeeeeeee", "eeeeeeeeeeeeeeee", "eeeeeeeeeeeeeeee"]})";

// Bytes as the DMAR structure layouts give them (little-endian), written out.
constexpr const char* kDrhdHandedOut = "00 00 10 00 80 00 00 00 11 11 00 00 00 00 00 00";
constexpr const char* kRhsaHandedOut = "09 00 14 00 00 00 00 00 22 22 00 00 00 00 00 00 77 00 00 00";
constexpr const char* kScopes =
    "04 00 00 03 00 00 1F 07 "   // I/O APIC, enumeration ID 0, 00:1F.7
    "04 00 00 03 02 00 05 04 "   // I/O APIC, enumeration ID 2, 00:05.4
    "04 00 00 04 00 F0 0F 00";   // HPET, enumeration ID 0, F0:0F.0

std::string Text(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", p[i]);
    out += (i ? " " : "") + std::string(hex);
  }
  return out;
}

class DmarTest : public VtdTest {
 protected:
  // Builds the board (the module's structures as above) with the record published.
  void BuildDmar(const std::string& overlay) { Build(std::string(kHandedOut) + (overlay.empty() ? "" : ", " + overlay)); }

  void Complete() {
    machine->trace().SetPhase("dmar");
    CompleteDmarTable(nullptr, nullptr);
  }

  const DMAR_DATA_PROTOCOL* Dmar() const {
    void* interface = nullptr;
    EXPECT_EQ(machine->boot().LocateProtocol(&kDmarDataProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<const DMAR_DATA_PROTOCOL*>(interface);
  }
  std::string Drhd(size_t r) const { return Text(static_cast<uint8_t*>(Dmar()->GetDrhdHeaders()) + 16 * r, 16); }
  std::string Rhsa(size_t r) const { return Text(static_cast<uint8_t*>(Dmar()->GetRhsaArray()) + 20 * r, 20); }
  std::string Atsr() const { return Text(static_cast<uint8_t*>(Dmar()->GetAtsrHeader()), 8); }
  std::string Scopes() const {
    void* buffer = nullptr;
    EXPECT_EQ(Dmar()->GetDeviceScopeBuffer(&buffer), EFI_SUCCESS);
    return Text(static_cast<uint8_t*>(buffer), 24);
  }
  // The proximity domain byte of RHSA r (structure byte 16).
  unsigned Domain(size_t r) const { return static_cast<uint8_t*>(Dmar()->GetRhsaArray())[20 * r + 16]; }

  // Pool blocks the handler left allocated (every table it was handed must go back).
  size_t HandlerLeftovers() const {
    size_t n = 0;
    for (const sim::PoolBlock& b : machine->boot().live_allocations()) n += b.phase == "dmar";
    return n;
  }
};

TEST_F(DmarTest, OneSocketFillsIndexThreeAndLeavesTheOthersAlone) {
  BuildDmar(R"("platform_record": {"sockets": [{}, {"valid": 0}]})");
  VtdBaseAddress[0] = 0xCFFFE000;
  Complete();

  EXPECT_EQ(Drhd(3), "00 00 10 00 01 00 00 00 00 E0 FF CF 00 00 00 00");
  EXPECT_EQ(Rhsa(3), "03 00 14 00 00 00 00 00 00 E0 FF CF 00 00 00 00 00 00 00 00");
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(Drhd(r), kDrhdHandedOut) << r;
    EXPECT_EQ(Rhsa(r), kRhsaHandedOut) << r;
  }
  EXPECT_EQ(Atsr(), "02 00 08 00 00 00 00 00");
  EXPECT_EQ(Scopes(), kScopes);
  EXPECT_EQ(HandlerLeftovers(), 0u);
  EXPECT_TRUE(machine->dmar_data().damaged_guards().empty());
}

TEST_F(DmarTest, SocketsAboveZeroGetTheirBaseWithoutIncludeAll) {
  BuildDmar(R"("platform_record": {"sockets": [{}, {}, {"valid": 1}, {"valid": 1}]})");
  VtdBaseAddress[0] = 0xCFFFE000;
  VtdBaseAddress[1] = 0xFBFFE000;
  VtdBaseAddress[3] = 0x12345000;
  // Socket 2 is present but its set-up gave it no base: a live unit at 0 would make the OS refuse
  // the whole table, so its structures stay as handed out, as an absent socket's do.
  Complete();

  // Flags, reserved, segment and base (bytes 4 to 15).
  EXPECT_EQ(Drhd(0).substr(12), "00 00 00 00 00 50 34 12 00 00 00 00");
  EXPECT_EQ(Drhd(1), kDrhdHandedOut);
  EXPECT_EQ(Rhsa(1), kRhsaHandedOut);
  EXPECT_EQ(Drhd(2).substr(12), "00 00 00 00 00 E0 FF FB 00 00 00 00");
  EXPECT_EQ(Drhd(3).substr(12), "01 00 00 00 00 E0 FF CF 00 00 00 00");
  EXPECT_EQ(Rhsa(0).substr(0, 2), "03");
  EXPECT_EQ(Rhsa(0).substr(24, 23), "00 50 34 12 00 00 00 00");
}

// Socket 0 without a base has no unit to cover the remaining devices, and the default scopes would
// name I/O APICs under no live unit: the handler writes nothing at all, present sockets included.
TEST_F(DmarTest, SocketZeroWithoutABaseLeavesTheWholeTableAsHandedOut) {
  BuildDmar(R"("platform_record": {"sockets": [{}, {"valid": 1}]})");
  VtdBaseAddress[1] = 0xFBFFE000;
  Complete();

  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(Drhd(r), kDrhdHandedOut) << r;
    EXPECT_EQ(Rhsa(r), kRhsaHandedOut) << r;
  }
  EXPECT_EQ(Atsr(), "05 00 08 00 55 00 00 00");
  EXPECT_EQ(Scopes(), "EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE");
  EXPECT_EQ(HandlerLeftovers(), 0u);
}

struct DomainCase {
  const char* name;
  const char* overlay;  // sockets, x2APIC mode, enumeration, SRAT
  std::array<int, 4> domain;  // expected RHSA domain per socket; -1: structure left as handed out
};

class DmarDomainTest : public DmarTest, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(DmarDomainTest, DomainsComeFromTheEntryOfEachPresentSocket) {
  const DomainCase& c = GetParam();
  BuildDmar(c.overlay);
  for (size_t s = 0; s < 4; ++s) VtdBaseAddress[s] = 0x90000000u + 0x2000u * s;
  Complete();
  for (size_t s = 0; s < 4; ++s) {
    if (c.domain[s] < 0) {
      EXPECT_EQ(Rhsa(3 - s), kRhsaHandedOut) << "socket " << s;
    } else {
      EXPECT_EQ(Domain(3 - s), unsigned(c.domain[s])) << "socket " << s;
    }
  }
  EXPECT_EQ(HandlerLeftovers(), 0u);
}

// Entry strides: 16 bytes (domain at entry byte 2) with local APIC entries, 24 bytes (domain at
// entry byte 4) with x2APIC entries. An absent socket does not move the walk on.
INSTANTIATE_TEST_SUITE_P(
    Srat, DmarDomainTest,
    ::testing::Values(
        DomainCase{"LocalApicStrideSixteen",
                   R"("acpi": {"srat": {"domains": [3, 3, 3, 3, 9, 9, 9, 9], "x2apic": false}},
                      "cpu_enumeration": [{"thread_count": 4}, {"thread_count": 4}])",
                   {3, 9, -1, -1}},
        DomainCase{"X2ApicSocketsZeroAndTwoTwelveThreads",
                   R"("platform_record": {"sockets": [{}, {"valid": 0}, {"valid": 1}]},
                      "cpu": {"apic_base_msr": "0xFEE00D00"},
                      "cpu_enumeration": [{"thread_count": 12}],
                      "acpi": {"srat": {"x2apic": true, "domains": [5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                                    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]}})",
                   {5, -1, 6, -1}},
        // B is what the calls leave in the cell: the last entry's count (4), not the first's (2).
        DomainCase{"ThreadCountFromTheLastCall",
                   R"("acpi": {"srat": {"domains": [1, 1, 2, 2, 3, 3, 3, 3]}},
                      "cpu_enumeration": [{"thread_count": 2}, {"thread_count": 4}])",
                   {1, 3, -1, -1}},
        DomainCase{"FirstEnumerationCallFailsOnlySocketZeroRead",
                   R"("cpu_enumeration": [], "acpi": {"srat": {"domains": [4, 4, 8, 8]}})", {4, 0, -1, -1}},
        DomainCase{"SratShorterThanTheWalkGivesZero",
                   R"("platform_record": {"sockets": [{}, {}, {"valid": 1}, {"valid": 1}]},
                      "acpi": {"srat": {"domains": [1, 1, 1, 1, 2, 2]}})",
                   {1, 2, 0, 0}},
        DomainCase{"NoSratAllZero", R"("acpi": {"srat": null})",
                   {0, 0, -1, -1}}),
    [](const ::testing::TestParamInfo<DomainCase>& info) { return std::string(info.param.name); });

// The walk steps by the fixed stride of its mode, never by the entries' own Length bytes: an SRAT
// of 16-byte local APIC entries that each claim 24 bytes puts socket 1 (two threads per socket) at
// entry 2, 32 bytes on, where a walk by the Length bytes would land on entry 3.
TEST_F(DmarTest, TheWalkStepsByItsStrideNotByTheEntryLength) {
  std::string srat = "53524154";  // "SRAT"
  const uint8_t domains[] = {1, 1, 2, 3, 4, 5, 6, 7};
  const uint32_t length = 48 + 16 * sizeof domains;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X%02X0000", length & 0xFF, length >> 8);
  srat += hex;
  srat += std::string(2 * 40, '0');  // the rest of the header, the revision and the reserved bytes
  for (uint8_t domain : domains) {
    // Type 0, Length 24 (not 16), domain bits 7:0 at byte 2, the rest 0.
    std::snprintf(hex, sizeof hex, "0018%02X", domain);
    srat += hex + std::string(2 * 13, '0');
  }
  BuildDmar(R"("acpi": {"srat": null, "tables": [{"data": ")" + srat + R"("}]},
               "cpu_enumeration": [{"thread_count": 2}, {"thread_count": 2}])");
  VtdBaseAddress[0] = 0xCFFFE000;
  VtdBaseAddress[1] = 0xFBFFE000;
  Complete();

  EXPECT_EQ(Domain(3), 1u);
  EXPECT_EQ(Domain(2), 2u);
}

TEST_F(DmarTest, EverySignalOfTheGroupWritesTheSameValuesAgain) {
  BuildDmar("");
  ASSERT_EQ(Run(), EFI_SUCCESS);  // sets up socket 0 and registers the handler
  machine->boot().SignalEventGroup(kVtdDmarEventGroupGuid);
  const std::string first = Drhd(3) + Rhsa(3) + Drhd(2) + Rhsa(2) + Atsr() + Scopes();
  EXPECT_EQ(Drhd(3), "00 00 10 00 01 00 00 00 00 E0 FF CF 00 00 00 00");

  static_cast<uint8_t*>(Dmar()->GetDrhdHeaders())[3 * 16 + 9] = 0;  // the module changes a field
  machine->boot().SignalEventGroup(kVtdDmarEventGroupGuid);
  EXPECT_EQ(Drhd(3) + Rhsa(3) + Drhd(2) + Rhsa(2) + Atsr() + Scopes(), first);
  ASSERT_EQ(DmarEvents().size(), 1u);
  EXPECT_EQ(DmarEvents()[0].notifies, 2u);
}

// The handler's calls into the two modules: enumeration indexes 0, 1, 2 (the third fails), then
// DMAR data members 0, 1, 2 and 3 once each in that order, then member 5; member 4 never.
TEST_F(DmarTest, ModuleInterfacesAreCalledInTheirOrder) {
  BuildDmar(R"("cpu_enumeration": [{"thread_count": 4}, {"thread_count": 4}])");
  Complete();
  std::vector<std::string> calls;
  for (const sim::TraceEvent& e : machine->trace().events()) {
    if (e.kind != sim::TraceEvent::Kind::kService) continue;
    if (e.service.rfind("DmarData.", 0) == 0) calls.emplace_back(e.service);
    if (e.service == "CpuEnumeration.GetEntry") calls.push_back(e.Detail());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"index=0x0", "index=0x1", "index=0x2", "DmarData.GetDrhdHeaders",
                                             "DmarData.GetDmarHeader", "DmarData.GetAtsrHeader",
                                             "DmarData.GetRhsaArray", "DmarData.GetDeviceScopeBuffer"}));
}

// A missing interface or a failing device-scope call stops the handler before it writes anything.
TEST_F(DmarTest, AMissingInterfaceOrScopeBufferLeavesEveryStructureAsHandedOut) {
  for (const char* overlay :
       {R"("providers": {"cpu_enumeration": false})", R"("providers": {"acpi_support": false})",
        ""}) {
    harness::ResetDriverState();
    BuildDmar(overlay);
    if (*overlay == '\0') machine->dmar_data().SetDeviceScopeStatus(EFI_DEVICE_ERROR);
    VtdBaseAddress[0] = 0xCFFFE000;
    Complete();
    EXPECT_EQ(machine->dmar_data().current(), machine->dmar_data().initial()) << overlay;
  }
}

// A module that hands out no DRHD headers: nothing else may be written either.
uint8_t gRhsa[4 * 20];
uint8_t gAtsr[8];
uint8_t gScopes[24];
VOID* EFIAPI NoStructure() { return nullptr; }
VOID* EFIAPI RhsaArray() { return gRhsa; }
VOID* EFIAPI AtsrHeader() { return gAtsr; }
EFI_STATUS EFIAPI ScopeBuffer(VOID** Buffer) {
  *Buffer = gScopes;
  return EFI_SUCCESS;
}

TEST_F(DmarTest, ANullStructureFromTheModuleStopsTheHandler) {
  BuildDmar(R"("providers": {"dmar_data": false})");
  static DMAR_DATA_PROTOCOL module = {NoStructure, NoStructure, AtsrHeader, RhsaArray, NoStructure, ScopeBuffer};
  std::memset(gRhsa, 0x5A, sizeof gRhsa);
  std::memset(gAtsr, 0x5A, sizeof gAtsr);
  std::memset(gScopes, 0x5A, sizeof gScopes);
  ASSERT_EQ(machine->boot().InstallOnNewHandle(kDmarDataProtocolGuid, &module), EFI_SUCCESS);
  VtdBaseAddress[0] = 0xCFFFE000;
  Complete();
  for (const uint8_t* p : {&gRhsa[0], &gAtsr[0], &gScopes[0]}) EXPECT_EQ(*p, 0x5A);
  EXPECT_EQ(gRhsa[3 * 20 + 16], 0x5A);
  EXPECT_EQ(gScopes[23], 0x5A);
}

}  // namespace
}  // namespace vtd_test
