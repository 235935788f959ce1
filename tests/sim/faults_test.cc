// Fault rules: every spelling the board format accepts for an argument matches the form in which
// the simulator consults it, and an argument that can match nothing is refused.
#include "sim/faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/boot_services.h"
#include "sim/gcd.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/pci_root_bridge.h"
#include "sim/variables.h"

namespace sim {
namespace {

// Tests fault rules at three depths. CanonicalFaultArgument is checked alone for the spellings it
// accepts and the reasons it gives when it refuses one. A bare Faults object then shows which
// calls a rule matches, whether the argument arrives as text or as a typed value. Last, a started
// Machine gets a rule injecting a warning or an error, and each case makes the real call and
// checks for itself whether the work was done.
TEST(FaultsTest, EverySpellingOfAnArgumentMatchesTheConsultedForm) {
  const struct {
    const char* service;
    // The decimal spellings are the same numbers as the hex ones: 327888 is 5 * 65536 + 208, which
    // is 0x500D0, and 425989 is 6 * 65536 + 32773, which is 0x68005.
    const char* given;
    const char* consulted;  // as the simulator names the call
  } cases[] = {
      {"PciRead", "0x000500D0", "0x500D0"},  // zero-padded root-bridge address
      {"PciRead", "0x500d0", "0x500D0"},     // lower case
      {"PciRead", "327888", "0x500D0"},      // decimal
      {"PciWrite", "0X7F0C064C", "0x7F0C064C"},
      {"PciRead", "0x0000018400050000", "0x18400050000"},  // extended register above 0xFF
      {"AllocateMemorySpace", "0x00000000FEE00000", "0xFEE00000"},
      {"GetIoSpaceDescriptor", "0xcf8", "0xCF8"},
      {"ReportStatusCode", "0x68005", "0x00068005"},
      {"ReportStatusCode", "425989", "0x00068005"},
      {"LocateProtocol", "eb97088e-cfdf-49c6-be4b-d906a5b20e86", "EB97088E-CFDF-49C6-BE4B-D906A5B20E86"},
      {"InstallProtocolInterface", "C2702B74-800C-4131-8746-8FB5B89CE4AC", "C2702B74-800C-4131-8746-8FB5B89CE4AC"},
      {"GetVariable", "Setup", "Setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.given);
    std::string canonical, why;
    ASSERT_TRUE(CanonicalFaultArgument(c.service, c.given, &canonical, &why)) << why;
    EXPECT_EQ(canonical, c.consulted);
    Faults faults;
    faults.Add(c.service, c.given);
    // No case consults with this text, so a rule that ignored its argument would be caught here.
    EXPECT_FALSE(faults.ShouldFail(c.service, "0x1"));
    EXPECT_TRUE(faults.ShouldFail(c.service, c.consulted));
  }
}

// Calls hand their argument over as a GUID or a number; the rule's argument, parsed when it was
// added, must match exactly the calls whose text it would match, and the log still names the text.
TEST(FaultsTest, AnArgumentHandedOverAsAValueMatchesAsItsTextWould) {
  constexpr EFI_GUID kGuid = {0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};
  // This GUID and the next differ from kGuid only in the last byte and only in the first field, so
  // a comparison that skips either end would match wrongly.
  constexpr EFI_GUID kLastByte = {0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x87}};
  constexpr EFI_GUID kFirstField = {0xEB97088F, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};
  // The second name begins with the first, so a prefix comparison would match by mistake.
  const std::u16string setup = u"Setup", other = u"Setup2";
  const struct {
    const char* service;
    const char* rule;
    // The 0xFEE00000ull << 32 case carries the rule's digits in the upper half of the value, so it
    // must not match: the comparison has to cover all 64 bits in place.
    FaultArgument call;
    const char* text;  // the call's argument as the log names it
    bool matches;
  } cases[] = {
      {"LocateProtocol", "eb97088e-cfdf-49c6-be4b-d906a5b20e86", FaultArgument::Guid(kGuid),
       "EB97088E-CFDF-49C6-BE4B-D906A5B20E86", true},
      {"LocateProtocol", "{EB97088E-CFDF-49C6-BE4B-D906A5B20E86}", FaultArgument::Guid(kLastByte),
       "EB97088E-CFDF-49C6-BE4B-D906A5B20E87", false},
      {"OpenProtocol", "EB97088E-CFDF-49C6-BE4B-D906A5B20E86", FaultArgument::Guid(kFirstField),
       "EB97088F-CFDF-49C6-BE4B-D906A5B20E86", false},
      {"LocateHandleBuffer", "EB97088E-CFDF-49C6-BE4B-D906A5B20E86", FaultArgument(), "", false},  // null GUID
      {"LocateProtocol", "EB97088E-CFDF-49C6-BE4B", FaultArgument::Guid(kGuid),  // kept as given: no GUID
       "EB97088E-CFDF-49C6-BE4B-D906A5B20E86", false},
      {"PciRead", "0x000500D0", FaultArgument::Hex(0x500D0), "0x500D0", true},
      {"PciRead", "327888", FaultArgument::Hex(0x500D4), "0x500D4", false},
      {"PciWrite", "0x0000018400050000", FaultArgument::Hex(0x18400050000), "0x18400050000", true},
      {"AllocateMemorySpace", "0xfee00000", FaultArgument::Hex(0xFEE00000), "0xFEE00000", true},
      {"AllocateMemorySpace", "0xfee00000", FaultArgument::Hex(0xFEE00000ull << 32), "0xFEE0000000000000", false},
      {"ReportStatusCode", "425989", FaultArgument::Hex32(0x68005), "0x00068005", true},
      {"ReportStatusCode", "0x68005", FaultArgument::Hex32(0x68006), "0x00068006", false},
      {"SetVariable", "Setup", FaultArgument::Name(setup), "Setup", true},
      {"GetVariable", "Setup", FaultArgument::Name(other), "Setup2", false},
      {"PciRead", "0x500D0", FaultArgument("0x500D0"), "0x500D0", true},  // a call that still hands over text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.rule + " / " + c.text);
    Faults faults;
    // Add also takes an argument that CanonicalFaultArgument refuses, such as the shortened GUID
    // above. The rule is kept but does not match the full GUID.
    faults.Add(c.service, c.rule);
    // An empty argument matches every call of its own service, so this rule's count stays 0 only
    // if the service name is compared as well.
    faults.Add("Unrelated", "");
    faults.StartLog();
    EXPECT_EQ(faults.Consult(c.service, c.call, uint64_t{0x800000000000000E}).fail, c.matches);
    EXPECT_EQ(faults.rules()[0].seen, c.matches ? 1u : 0u);
    EXPECT_EQ(faults.rules()[1].seen, 0u);
    // The consultation is logged whether or not a rule matched, with the text of the call's
    // argument and not that of the rule.
    ASSERT_EQ(faults.log().size(), 1u);
    EXPECT_EQ(faults.log()[0].service, c.service);
    EXPECT_EQ(faults.log()[0].argument, c.text);
  }
}

TEST(FaultsTest, AnArgumentThatCanMatchNothingIsRefusedWithTheReason) {
  const struct {
    const char* service;
    const char* given;
    // A fragment to be found in the explanation, so the rest of the wording can change without
    // breaking the test.
    const char* reason;
  } cases[] = {
      {"PciRead", "00:05.0 0xD0", "root-bridge address"},
      {"PciRead", "0x00200000", "no root-bridge address"},      // device 0x20
      {"PciRead", "0x00000800", "no root-bridge address"},      // function 8
      {"PciRead", "0x100000000010", "no root-bridge address"},  // extended register and bits 7:0 both set
      {"PciRead", "0x100000000000000", "no root-bridge address"},  // extended register past 4 KB
      {"LocateProtocol", "EB97088E-CFDF-49C6-BE4B", "GUID"},
      {"AllocateMemorySpace", "FEE00000", "base address"},
      {"ReportStatusCode", "0x100000000", "32-bit"},
      {"AllocatePool", "0x10", "only with the empty argument"},
      {"CreateEventEx", "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B", "only with the empty argument"},
      {"InstallMultipleProtocolInterfaces", "x", "only with the empty argument"},
      {"BootScriptWrite", "0x1", "only with the empty argument"},
      {"GetAcpiTable", "DSDT", "only with the empty argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.given);
    std::string canonical, why;
    EXPECT_FALSE(CanonicalFaultArgument(c.service, c.given, &canonical, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  std::string canonical, why;
  // The services above that refuse any other argument show why this matters: the empty one has to
  // be accepted for each injectable service, and it must stay empty in canonical form.
  for (const char* service : kInjectableServices) {
    EXPECT_TRUE(CanonicalFaultArgument(service, "", &canonical, &why)) << service;  // "" matches every call
    EXPECT_EQ(canonical, "");
  }
}

// Serves both as the protocol GUID and as the vendor GUID of the variable in the cases below.
constexpr EFI_GUID kProtocol = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// UEFI statuses without bit 63 are warnings: the service did what it was asked and says something
// more. An injected warning therefore lets every service do its work; an injected error does none.
TEST(FaultsTest, AWarningStillDoesTheWorkAndAnErrorDoesNone) {
  // Bit 63 is clear, which makes this a warning. EFI_ERROR is false for it although it is not
  // EFI_SUCCESS.
  constexpr uint64_t kWarnStaleData = 5;
  const struct {
    const char* service;
    // Makes the call and says whether its work was done.
    bool (*call)(Machine& machine, EFI_STATUS* status);
  } cases[] = {
      {"InstallProtocolInterface",
       [](Machine& m, EFI_STATUS* status) {
         // Static, because the machine still holds this address after the lambda has returned.
         static int interface;
         EFI_HANDLE handle = nullptr;
         *status = m.boot().InstallProtocolInterface(&handle, &kProtocol, EFI_NATIVE_INTERFACE, &interface);
         void* found = nullptr;
         // The rule is dropped before the check, so the lookup below reports what the install
         // really did and cannot be failed by injection.
         m.faults().Clear();
         return !EFI_ERROR(m.boot().LocateProtocol(&kProtocol, nullptr, &found)) && found == &interface;
       }},
      {"LocateProtocol",
       [](Machine& m, EFI_STATUS* status) {
         // Starts null, so a non-null value afterwards can only have come from the call. The
         // status cannot tell, since it is the injected one in both runs.
         void* found = nullptr;
         *status = m.boot().LocateProtocol(&kProtocol, nullptr, &found);
         return found != nullptr;
       }},
      {"AllocatePool",
       [](Machine& m, EFI_STATUS* status) {
         void* buffer = nullptr;
         *status = m.boot().AllocatePool(EfiBootServicesData, 16, &buffer);
         return buffer != nullptr;
       }},
      {"SetVariable",
       [](Machine& m, EFI_STATUS* status) {
         // The call below passes attributes 7, which is non-volatile (1), boot service access (2)
         // and runtime access (4), then a size of 1 for this byte.
         const uint8_t data = 1;
         *status = m.variables().SetVariable(u"Probe", &kProtocol, 7, 1, &data);
         return m.variables().Find(u"Probe", kProtocol) != nullptr;
       }},
      {"PciRead",
       [](Machine& m, EFI_STATUS* status) {
         // Puts a known value at device 5, function 0, register 0xD0, the same place that
         // root-bridge address 0x000500D0 names. The output starts at 0, so only a completed read
         // can produce it.
         m.pci().SetPowerOnValue({0, 5, 0}, 0xD0, 32, 0x7C000001);
         uint32_t value = 0;
         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = m.root_bridge().protocol();
         *status = rb->Pci.Read(rb, EfiPciWidthUint32, 0x000500D0, 1, &value);
         return value == 0x7C000001;
       }},
      {"AllocateMemorySpace",
       [](Machine& m, EFI_STATUS* status) {
         (void)m.gcd().AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x1000, 0);
         // Allocation by address takes the wanted base as input. The range was added to the map
         // just before, since only space already in the map can be allocated.
         EFI_PHYSICAL_ADDRESS base = 0xFED00000;
         *status = m.gcd().AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000,
                                               &base, m.image_handle(), nullptr);
         EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
         m.faults().Clear();
         // A completed allocation shows as this image's handle in the descriptor of the range,
         // which is read back once the rule is gone.
         return !EFI_ERROR(m.gcd().GetMemorySpaceDescriptor(0xFED00000, &d)) && d.ImageHandle == m.image_handle();
       }},
  };
  for (const auto& c : cases) {
    // The second value has bit 63 set and so is an error. Each case runs once with either status
    // on a new Machine, so nothing done in one run can pass for work in the next.
    for (const uint64_t injected : {kWarnStaleData, uint64_t{0x8000000000000007}}) {
      SCOPED_TRACE(std::string(c.service) + (injected == kWarnStaleData ? " warning" : " error"));
      Machine machine;
      machine.Start();
      static int installed;
      // The lookup needs something to find, or the warning run would leave its output null too.
      if (std::string(c.service) == "LocateProtocol") {
        ASSERT_EQ(machine.boot().InstallOnNewHandle(kProtocol, &installed), 0u);
      }
      // Added only after Start and the install above, because the empty argument matches every
      // call of the service, including any made while setting up.
      machine.faults().Add(c.service, "", 0, injected);
      EFI_STATUS status = 0;
      const bool done = c.call(machine, &status);
      // Neither injected value is 0, the starting value of status, so equality shows that the call
      // returned the injected status unchanged.
      EXPECT_EQ(status, injected);
      EXPECT_EQ(done, injected == kWarnStaleData);
    }
  }
}

}  // namespace
}  // namespace sim
