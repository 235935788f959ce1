// The whole start-up sequence on the default board: every step's first service call or hardware
// access, in the order the sequence fixes, and the failures it runs past. The default board has
// sockets 0 and 1 valid (IIO buses 0x00 and 0x80, uncore buses 0xFF and 0x7F), a FeatureLevel
// that gives VT-d, Setup bytes 206 and 293 set and byte 203 clear, and the target processor; the
// hook list's bound of 1 lets the bounded loops visit socket 0 only.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acpi/ioapic.h"
#include "acpi/ready_to_boot.h"
#include "acpi/setup_driven.h"
#include "core/entry_point.h"
#include "core/firmware_services.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/machine/driver_state.h"
#include "sim/machine.h"
#include "sim/status_codes.h"
#include "sim/trace.h"

namespace core_test {
namespace {

using Kind = sim::TraceEvent::Kind;

bool IsService(const sim::TraceEvent& e, const char* name, const std::string& detail_part) {
  return e.kind == Kind::kService && e.service == name && e.Detail().find(detail_part) != std::string::npos;
}
bool IsPci(const sim::TraceEvent& e, Kind kind, unsigned width, uint64_t address) {
  return e.kind == kind && e.space == sim::AccessSpace::kPci && e.width == width && e.address == address;
}
bool IsGcd(const sim::TraceEvent& e) {
  static const char* const kGcd[] = {"AddMemorySpace",           "AddIoSpace",
                                     "AllocateMemorySpace",      "AllocateIoSpace",
                                     "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor",
                                     "SetMemorySpaceAttributes"};
  if (e.kind != Kind::kService) return false;
  for (const char* name : kGcd) {
    if (e.service == name) return true;
  }
  return false;
}
// Enhanced configuration address, written out from its definition.
uint64_t Ecam(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return 0xE0000000ull + (uint64_t(bus) << 20) + (uint64_t(dev) << 15) + (uint64_t(fn) << 12) + reg;
}
// Whether a service event passes `function` as its notify function (traces show host addresses
// only as "pointer", so the argument's value is compared).
bool PassesNotify(const sim::TraceEvent& e, EFI_EVENT_NOTIFY function) {
  for (const sim::TraceArg& a : e.args()) {
    if (std::string_view(a.name) == "notify") {
      return a.number == reinterpret_cast<uintptr_t>(function);
    }
  }
  return false;
}

// The hook list of the test: one hook that returns 1, as the image's does, and notes where in the
// trace it ran and whether the service globals were already set.
sim::Machine* g_machine = nullptr;
size_t g_hook_position = 0;
bool g_hook_saw_globals = false;
UINT8 TracingHook() {
  g_hook_position = g_machine->trace().events().size();
  g_hook_saw_globals = gBS == g_machine->system_table()->BootServices && gImageHandle == g_machine->image_handle();
  return 1;
}
constexpr INIT_HOOK kTracingHooks[] = {TracingHook, nullptr};

class StartupSequenceTest : public ::testing::Test {
 protected:
  ~StartupSequenceTest() override {
    harness::ResetDriverState();
    g_machine = nullptr;
  }
  std::unique_ptr<sim::Machine> Build() {
    std::string error;
    std::unique_ptr<sim::Machine> machine = harness::BuildMachine(harness::DefaultBoard(), &error);
    EXPECT_NE(machine, nullptr) << error;
    return machine;
  }
  // The entry point with the tracing hook list, on a trace holding only the driver's work.
  EFI_STATUS Boot(sim::Machine& machine) {
    harness::ResetDriverState();
    g_machine = &machine;
    g_hook_position = 0;
    g_hook_saw_globals = false;
    gInitHookList = kTracingHooks;
    machine.trace().Clear();
    machine.trace().SetPhase(harness::kEntryPhase);
    return IioInitEntryPoint(machine.image_handle(), machine.system_table());
  }
};

struct Marker {
  const char* step;
  std::function<bool(const sim::TraceEvent&)> matches;  // null: the hook call
};

// Setting the service globals, finding the HOB list and the platform HOB, and taking FeatureLevel
// make no service call and no access (the hook sees the globals set); ProgramSocketIioSettings
// makes none for socket 0 on the target processor. Every other step is pinned by the first event
// only it makes.
TEST_F(StartupSequenceTest, EveryStepRunsInItsPlaceOnTheDefaultBoard) {
  std::unique_ptr<sim::Machine> machine = Build();
  ASSERT_NE(machine, nullptr);
  ASSERT_EQ(Boot(*machine), EFI_SUCCESS);
  EXPECT_TRUE(g_hook_saw_globals) << "the hooks ran before the service globals were set";

  using Match = std::function<bool(const sim::TraceEvent&)>;
  auto progress = [](uint32_t value) -> Match {
    return [value](const sim::TraceEvent& e) {
      return e.kind == Kind::kStatusCode && e.address == 0x00000001 && e.value == value;
    };
  };
  auto service = [](const char* name, std::string detail_part) -> Match {
    return [name, detail_part](const sim::TraceEvent& e) { return IsService(e, name, detail_part); };
  };
  auto registers = [](const char* name, EFI_EVENT_NOTIFY function) -> Match {
    return [name, function](const sim::TraceEvent& e) { return IsService(e, name, "") && PassesNotify(e, function); };
  };
  auto pci = [](Kind kind, unsigned width, uint64_t address) -> Match {
    return [kind, width, address](const sim::TraceEvent& e) { return IsPci(e, kind, width, address); };
  };
  // A 32-bit store into the enhanced configuration window that sets bit 25 where it was clear.
  auto sets_bit25 = [](uint64_t address) -> Match {
    return [address](const sim::TraceEvent& e) {
      return e.kind == Kind::kWrite && e.address == address && (e.old_value & 0x02000000) == 0 &&
             (e.value & 0x02000000) != 0;
    };
  };
  const std::vector<Marker> markers = {
      {"progress code 0x00068005", progress(0x00068005)},
      {"hook list", nullptr},
      {"ReserveFixedResources: first GCD call", IsGcd},
      {"root-bridge lookup", service("LocateProtocol", "2F707EBB-4A1A-11D4-9A38-0090273FC14D")},
      {"S3 save-state lookup", service("LocateProtocol", "E857CAF6-C046-45DC-BE3F-EE0765FBA887")},
      {"PublishMemoryInfo: memory variables",
       [](const sim::TraceEvent& e) {
         return e.kind == Kind::kService && (e.service == "GetVariable" || e.service == "SetVariable") &&
                (e.Detail().find("\"MrcNvramData\"") != std::string::npos ||
                 e.Detail().find("\"MemoryInfo\"") != std::string::npos);
       }},
      {"851-byte record copy allocated", service("AllocatePool", "size=0x353 ")},
      {"record published", service("InstallMultipleProtocolInterfaces", "B980C346-4A52-4A3B-9AE3-2871EFE451B5")},
      {"LoadSetupAndSnapshot: Setup read", service("GetVariable", "\"Setup\"")},
      {"host-bridge device ID read", pci(Kind::kRead, 16, 0x02)},
      {"device ID copied to 0x2E", pci(Kind::kWrite, 16, 0x2E)},
      {"host-bridge vendor ID read", pci(Kind::kRead, 16, 0x00)},
      {"vendor ID copied to 0x2C", pci(Kind::kWrite, 16, 0x2C)},
      {"InitSocketRootPorts(0, 0x00): D1:F0 read", pci(Kind::kRead, 32, 0x00010000)},
      {"SetupCpuFeatures read", service("GetVariable", "\"SetupCpuFeatures\"")},
      {"SetupCpuFeatures written", service("SetVariable", "\"SetupCpuFeatures\"")},
      {"ProgramHostBridgeMmioPage: 4 KB page", service("AllocateMemorySpace", "length=0x1000 ")},
      {"page written to 0x50", pci(Kind::kWrite, 32, 0x50)},
      {"SetupDrivenInit: Setup stored back", service("SetVariable", "\"Setup\"")},
      {"SetupDrivenReadyToBoot registered", registers("CreateEventEx", SetupDrivenReadyToBoot)},
      {"InitIoApics: D5:F4 of IIO bus 0x00",
       [](const sim::TraceEvent& e) {
         return (e.kind == Kind::kRead || e.kind == Kind::kWrite) && e.space == sim::AccessSpace::kMmio &&
                e.address >= Ecam(0x00, 5, 4, 0) && e.address < Ecam(0x00, 5, 4, 0) + 0x1000;
       }},
      {"IoApicPciIoNotify registered", registers("CreateEvent", IoApicPciIoNotify)},
      {"InitVtdRemapping: 8 KB window", service("AllocateMemorySpace", "length=0x2000 ")},
      {"DMAR event group", service("CreateEventEx", "group=E8794934-4C77-4C40-979E-34D2A903D3D8")},
      {"InitSmmAccess: progress code 0x00068006", progress(0x00068006)},
      {"SMM access protocols installed",
       service("InstallMultipleProtocolInterfaces", "C2702B74-800C-4131-8746-8FB5B89CE4AC")},
      {"PublishSmbiosMemoryData", service("SetVariable", "\"MEMORY DATA\"")},
      {"bit 25 of socket 0's D6:F7 0x450", sets_bit25(Ecam(0x00, 6, 7, 0x450))},
      {"bit 25 of socket 1's D6:F7 0x450", sets_bit25(Ecam(0x80, 6, 7, 0x450))},
      {"ReadyToBootDsdtHandler registered", registers("CreateEventEx", ReadyToBootDsdtHandler)},
      {"ProgramIioGlobalRegisters: D6:F7 0x504 of IIO bus 0x00",
       [](const sim::TraceEvent& e) { return e.kind == Kind::kRead && e.address == Ecam(0x00, 6, 7, 0x504); }},
      {"HideUnslottedPorts: 32-bit hide entry of FF:0B.3 0xB4",
       service("S3SaveState.Write", "opcode=0x4 width=0x2 address=0xFF0B03B4 ")},
      {"Setup-change event", service("CreateEventEx", "group=308DD02C-092B-4123-A2AF-3EF4440A6B4A")},
  };


  // Positions on one scale: event i at 2i + 1, the hook (which ran before event g_hook_position)
  // at 2 * g_hook_position.
  const auto events = machine->trace().events();
  size_t previous_key = 0;
  size_t last_event = 0;
  std::string order;
  for (const Marker& marker : markers) {
    size_t key = 2 * g_hook_position;
    if (marker.matches) {
      size_t at = 0;
      while (at < events.size() && !marker.matches(events[at])) ++at;
      ASSERT_LT(at, events.size()) << marker.step << " left no trace";
      key = 2 * at + 1;
      last_event = at;
    }
    order += std::string("\n  ") + marker.step + " at " + std::to_string(key / 2);
    EXPECT_GT(key, previous_key) << marker.step << " out of place; order found:" << order;
    previous_key = key;
  }
  // The Setup-change registration is the last thing the sequence does.
  EXPECT_EQ(last_event + 1, events.size()) << "the sequence went on after the Setup-change registration";
}

// Failures the sequence does not examine, in the steps the start-up failure table of the tools
// tests leaves out: the progress report, the fixed-resource reservation, the host-bridge page, the
// Setup-driven, I/O APIC and VT-d set-ups, the SMBIOS memory data and the DSDT handler's
// ready-to-boot registration. An error or a warning there lets the sequence run to its end and
// return EFI_SUCCESS without the error code.
struct IgnoredCase {
  const char* name;
  const char* service;
  const char* argument;
  uint64_t after;   // calls that succeed first
  uint64_t status;  // 0: the service's own failure status
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredFailureTest : public StartupSequenceTest, public ::testing::WithParamInterface<IgnoredCase> {};

constexpr uint64_t kWarnStaleData = 0x5;

TEST_P(IgnoredFailureTest, SequenceRunsToItsEnd) {
  const IgnoredCase& c = GetParam();
  std::unique_ptr<sim::Machine> machine = Build();
  ASSERT_NE(machine, nullptr);
  machine->faults().Add(c.service, c.argument, c.after, c.status, 1);

  EXPECT_EQ(Boot(*machine), EFI_SUCCESS);
  // The call the case names was made, and failed.
  ASSERT_EQ(machine->faults().rules().size(), 1u);
  EXPECT_GT(machine->faults().rules()[0].seen, c.after) << "the fault never hit";

  size_t errors = 0;
  bool memory_data = false;
  bool setup_change = false;
  for (const sim::TraceEvent& e : machine->trace().events()) {
    errors += e.kind == Kind::kStatusCode && e.address == 0x80000002 && e.value == 0x0006800D;
    memory_data |= IsService(e, "SetVariable", "\"MEMORY DATA\"");
    setup_change |= IsService(e, "CreateEventEx", "group=308DD02C-092B-4123-A2AF-3EF4440A6B4A") && e.status == 0;
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(memory_data);
  EXPECT_TRUE(setup_change);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IgnoredFailureTest,
    ::testing::Values(
        IgnoredCase{"ProgressCode", "ReportStatusCode", "0x00068005", 0, 0},
        IgnoredCase{"FixedResourceAdd", "AddMemorySpace", "", 0, 0},
        IgnoredCase{"FixedResourceAllocation", "AllocateMemorySpace", "0xFEE00000", 0, 0},
        IgnoredCase{"FixedResourceAllocationWarns", "AllocateMemorySpace", "0xFEE00000", 0, kWarnStaleData},
        IgnoredCase{"HostBridgePage", "AllocateMemorySpace", "0xCFFFFFFF", 0, 0},
        IgnoredCase{"SetupDrivenSetupWrite", "SetVariable", "Setup", 0, 0},
        IgnoredCase{"IoApicPciIoEvent", "CreateEvent", "", 0, 0},
        IgnoredCase{"VtdWindow", "AllocateMemorySpace", "0xD0000000", 0, 0},
        IgnoredCase{"SmbiosMemoryData", "SetVariable", "MEMORY DATA", 0, 0},
        // CreateEventEx calls of the sequence, in order: SetupDrivenInit's ready-to-boot event,
        // the DMAR group's, the DSDT handler's ready-to-boot event, the Setup-change group's.
        IgnoredCase{"ReadyToBootDsdtEvent", "CreateEventEx", "", 2, 0},
        IgnoredCase{"ReadyToBootDsdtEventWarns", "CreateEventEx", "", 2, kWarnStaleData}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
