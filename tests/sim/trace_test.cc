// The trace's events as the reports show them: the handle database's calls spelled as one text
// each, events that keep their phase and texts after the machine that recorded them is gone, and
// a machine's trace that starts empty although it takes over the last one's storage.
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/boot_services.h"
#include "sim/cpu.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace sim {
namespace {

constexpr EFI_GUID kProtocolA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kProtocolB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr const char* kA = "11111111-2222-3333-4444-555555555501";
constexpr const char* kB = "11111111-2222-3333-4444-555555555502";

const TraceEvent& Last(Machine& machine) { return machine.trace().events().back(); }

// Each call's text, byte for byte as the report has always shown it, on its success and on its
// failure paths; nine protocols at once are more than an event holds, and the text stays whole.
TEST(TraceTest, HandleDatabaseCallsSpelledAsBefore) {
  Machine machine;
  BootServices& boot = machine.boot();
  int a = 1, b = 2;

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(boot.InstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), std::string(kA) + " iface=pointer handle=pointer");
  EXPECT_EQ(boot.InstallProtocolInterface(&handle, nullptr, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Last(machine).Detail(), "null iface=0x0");

  EFI_HANDLE multi = nullptr;
  ASSERT_EQ(boot.InstallMultipleProtocolInterfaces(&multi, {{&kProtocolB, &b}}), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), std::string("handle=0x0 ") + kB + " -> pointer");
  EXPECT_EQ(boot.InstallMultipleProtocolInterfaces(&multi, {{&kProtocolA, &a}, {&kProtocolB, &b}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Last(machine).Detail(), std::string("handle=pointer ") + kA + " " + kB + " (taken back)");

  EXPECT_EQ(boot.UninstallMultipleProtocolInterfaces(multi, {{&kProtocolB, &b}, {&kProtocolA, &a}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Last(machine).Detail(), std::string("pointer ") + kB + " " + kA + " (put back)");
  EXPECT_EQ(boot.UninstallProtocolInterface(handle, &kProtocolA, &b), EFI_NOT_FOUND);
  EXPECT_EQ(Last(machine).Detail(), std::string("pointer ") + kA + " iface=pointer");

  UINTN size = 0;
  EXPECT_EQ(boot.LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Last(machine).Detail(), std::string("search=2 ") + kA);
  EFI_HANDLE found[2] = {};
  ASSERT_EQ(boot.LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), std::string("search=2 ") + kA + " -> 1");
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(boot.LocateHandleBuffer(ByProtocol, &kProtocolB, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), std::string("search=2 ") + kB + " -> 1 at pointer");
  (void)boot.FreePool(buffer);

  EFI_HANDLE image = boot.CreateImageHandle("SomeDriver");
  EXPECT_EQ(Last(machine).Detail(), "SomeDriver -> pointer");
  EXPECT_EQ(boot.CloseProtocol(handle, &kProtocolA, image, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Last(machine).Detail(), std::string("pointer ") + kA + " agent=pointer");

  std::vector<EFI_GUID> guids(9, kProtocolA);
  std::vector<int> interfaces(9);
  ProtocolPairs pairs;
  std::string expected = "handle=0x0";
  for (size_t i = 0; i < guids.size(); ++i) {
    guids[i].Data4[7] = static_cast<UINT8>(0x10 + i);
    pairs.push_back({&guids[i], &interfaces[i]});
    expected += " 11111111-2222-3333-4444-5555555555" + std::to_string(10 + i);
  }
  EFI_HANDLE many = nullptr;
  ASSERT_EQ(boot.InstallMultipleProtocolInterfaces(&many, pairs), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), expected + " -> pointer");
}

// The other calls shown as one text: the memory and TPL services, the configuration table, the
// variable calls, an MSR that is not there.
TEST(TraceTest, OtherCallsSpelledAsBefore) {
  Machine machine;
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
  uint8_t from[16] = {1, 2, 3}, to[16] = {};
  UINT32 crc = 0;

  struct Case {
    const char* service;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"CopyMem", [&] { bs->CopyMem(to, from, 16); }, "pointer <- pointer len=0x10"},
      {"SetMem", [&] { bs->SetMem(to, 3, 0xAB); }, "pointer len=0x3 value=0xAB"},
      {"CalculateCrc32", [&] { (void)bs->CalculateCrc32(from, 0, &crc); }, "pointer len=0x0"},
      {"InstallConfigurationTable", [&] { (void)machine.boot().InstallConfigurationTable(nullptr, nullptr); }, "null"},
      {"InstallConfigurationTable", [&] { (void)machine.boot().InstallConfigurationTable(&kProtocolA, from); },
       std::string(kA) + " table=pointer"},
      {"RaiseTPL", [&] { (void)machine.boot().RaiseTPL(TPL_NOTIFY); }, "0x4 -> 0x10"},
      {"RestoreTPL", [&] { machine.boot().RestoreTPL(TPL_APPLICATION); }, "0x10 -> 0x4"},
      {"QueryVariableInfo",
       [&] { (void)machine.variables().QueryVariableInfo(0x7, nullptr, nullptr, nullptr); }, "attr=0x7"},
      {"ResetSystem", [&] { machine.variables().ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR); },
       "type=1 status=0x8000000000000007"},
      {"ReadMsr", [&] { (void)machine.cpu().ReadMsr(0x1A0); }, "MSR 0x1A0 not implemented (#GP on hardware)"},
  };
  for (const Case& c : cases) {
    c.call();
    const TraceEvent& e = Last(machine);
    EXPECT_EQ(e.service, c.service);
    EXPECT_EQ(e.Detail(), c.text) << c.service;
  }

  // Names the store hands out one after another, the first asked for with an empty name.
  std::vector<uint8_t> data = {1};
  ASSERT_EQ(machine.variables().Put(u"First", kProtocolA, 7, data), EFI_SUCCESS);
  CHAR16 name[32] = {};
  UINTN size = sizeof name;
  EFI_GUID guid{};
  ASSERT_EQ(machine.variables().GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(Last(machine).Detail(), "\"\"");
  size = sizeof name;
  (void)machine.variables().GetNextVariableName(&size, name, &guid);
  EXPECT_EQ(Last(machine).Detail(), "\"First\"");
}

// A report copies events and keeps them after the machine is dropped; their phases and texts
// must still be there, and an event copied is independent of the one it came from.
TEST(TraceTest, EventsOutliveTheirMachine) {
  std::vector<TraceEvent> kept;
  {
    auto machine = std::make_unique<Machine>();
    machine->trace().Clear();  // the core's image handle
    machine->trace().SetPhase(std::string("signal ready-to-boot, a phase name longer than any inline text"));
    machine->trace().Service("GetVariable", {TraceArg::Text("variable"), TraceArg::Number("size", 4)}, EFI_SUCCESS,
                             "a variable name well past the inline length of a string");
    machine->trace().SetPhase("entry");
    machine->trace().Service("ReadMsr", std::string("MSR 0x1A0 not implemented (#GP on hardware)"), EFI_UNSUPPORTED);
    for (const TraceEvent& e : machine->trace().events()) kept.push_back(e);
    TraceEvent copy = kept[0];
    kept[0] = kept[1];
    kept[1] = copy;
  }
  std::vector<TraceEvent> more;
  {
    Machine other;  // takes over the dropped trace's storage
    other.trace().Clear();
    other.trace().SetPhase("signal ready-to-boot, a phase name longer than any inline text");
    other.trace().Service("ReadMsr", std::string("other text"), EFI_UNSUPPORTED);
    more.assign(other.trace().events().begin(), other.trace().events().end());
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].phase, "signal ready-to-boot, a phase name longer than any inline text");
  EXPECT_EQ(kept[1].Detail(), "variable=\"a variable name well past the inline length of a string\" size=0x4");
  EXPECT_EQ(kept[0].phase, "entry");
  EXPECT_EQ(kept[0].Detail(), "MSR 0x1A0 not implemented (#GP on hardware)");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].Detail(), "other text");
  // One name for the phase, whichever machine recorded it.
  EXPECT_EQ(more[0].phase.data(), kept[1].phase.data());
}

// Arguments are kept apart from their events, in blocks: events recorded across several blocks,
// and again after the trace is cleared, each keep their own.
TEST(TraceTest, EventsKeepTheirArgumentsAcrossBlocks) {
  Machine machine;
  Trace& trace = machine.trace();
  for (int round = 0; round < 2; ++round) {
    trace.Clear();
    constexpr uint64_t kEvents = 1500;  // three arguments each: more than one block holds
    for (uint64_t i = 0; i < kEvents; ++i) {
      trace.Service("LocateProtocol",
                    {TraceArg::Protocol(&kProtocolA), TraceArg::Number("n", i + round), TraceArg::Number("m", ~i)},
                    EFI_SUCCESS);
      if (i % 100 == 0) trace.Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, 32, i, i);
    }
    size_t services = 0;
    for (const TraceEvent& e : trace.events()) {
      if (e.kind != TraceEvent::Kind::kService) {
        EXPECT_TRUE(e.args().empty());
        continue;
      }
      const uint64_t i = services++;
      ASSERT_EQ(e.args().size(), 3u);
      EXPECT_EQ(e.Detail(), std::string("protocol=") + kA + " n=" + TraceHex(i + round) + " m=" + TraceHex(~i));
    }
    EXPECT_EQ(services, kEvents);
  }
}

// A cleared trace records into the same slots again: an event keeps nothing of the one recorded
// there before (its text, arguments or fields).
TEST(TraceTest, AClearedTraceRecordsAnew) {
  Machine machine;
  Trace& trace = machine.trace();
  trace.Clear();
  trace.Service("GetVariable", {TraceArg::Text("variable"), TraceArg::Number("size", 4)}, EFI_NOT_FOUND, "Setup");
  trace.Spelled("ReadMsr", SpelledArgs().Add(TraceArg::Number("MSR ", 0x1A0)), EFI_UNSUPPORTED);
  trace.FailedAccess(TraceEvent::Kind::kWrite, AccessSpace::kPci, 16, 0x10, EFI_DEVICE_ERROR);
  trace.BootScript("S3SaveState.Write", 0, EFI_SUCCESS, 7, 1)[0] = TraceArg::Number("opcode", 0);
  trace.Clear();
  EXPECT_TRUE(trace.events().empty());
  trace.Service("LocateProtocol", {}, EFI_SUCCESS);
  trace.Service("Stall", std::string(), EFI_SUCCESS);
  trace.Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, 32, 0x40, 0x50);
  ASSERT_EQ(trace.events().size(), 3u);
  EXPECT_EQ(trace.events()[0].Detail(), "");
  EXPECT_TRUE(trace.events()[0].text.empty());
  EXPECT_EQ(trace.events()[0].status, EFI_SUCCESS);
  EXPECT_EQ(trace.events()[1].Detail(), "");
  EXPECT_FALSE(trace.events()[1].spelled);
  const TraceEvent& read = trace.events()[2];
  EXPECT_EQ(read.kind, TraceEvent::Kind::kRead);
  EXPECT_EQ(read.space, AccessSpace::kMmio);
  EXPECT_FALSE(read.has_status);
  EXPECT_EQ(read.status, 0u);
  trace.Service("Stall", std::string(), EFI_SUCCESS);
  EXPECT_FALSE(trace.events().back().boot_script);
  EXPECT_EQ(trace.events().back().script_index, -1);
}

// The memory writes' positions name exactly the memory writes, failed ones included, and start
// over with a cleared trace.
TEST(TraceTest, MemoryWritesArePositionsOfTheMemoryWrites) {
  Machine machine;
  Trace& trace = machine.trace();
  trace.Clear();
  trace.Access(TraceEvent::Kind::kWrite, AccessSpace::kMmio, 32, 0x100, 1);
  trace.Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, 32, 0x100, 1);
  trace.Access(TraceEvent::Kind::kWrite, AccessSpace::kPci, 32, 0x200, 2);
  trace.Service("Stall", std::string(), EFI_SUCCESS);
  trace.FailedAccess(TraceEvent::Kind::kWrite, AccessSpace::kMmio, 16, 0x300, EFI_DEVICE_ERROR);
  trace.Access(TraceEvent::Kind::kWrite, AccessSpace::kMmio, 8, 0x400, 3);
  EXPECT_EQ(std::vector<uint32_t>(trace.memory_writes().begin(), trace.memory_writes().end()),
            (std::vector<uint32_t>{0, 4, 5}));
  trace.Clear();
  EXPECT_TRUE(trace.memory_writes().empty());
  trace.Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, 32, 0x100, 1);
  trace.Access(TraceEvent::Kind::kWrite, AccessSpace::kMmio, 32, 0x500, 4);
  ASSERT_EQ(trace.memory_writes().size(), 1u);
  EXPECT_EQ(trace.events()[trace.memory_writes()[0]].address, 0x500u);
}

// The storage a dropped trace hands on holds none of its events.
TEST(TraceTest, ATraceStartsEmpty) {
  {
    Machine first;
    for (int i = 0; i < 100; ++i) first.trace().Access(TraceEvent::Kind::kRead, AccessSpace::kMmio, 32, i, i);
  }
  Machine second;
  EXPECT_EQ(second.trace().phase(), "entry");
  for (const TraceEvent& e : second.trace().events()) {
    EXPECT_NE(e.kind, TraceEvent::Kind::kRead) << "an access of the dropped machine at " << e.address;
  }
}

}  // namespace
}  // namespace sim
