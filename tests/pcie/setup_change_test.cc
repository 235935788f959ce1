// Setup-change detection: SetupChangeNotify compares the per-port options of present sockets with
// the boot-time snapshot and asks for a reset through "CspResetType".
#include "pcie/root_ports.h"

#include <functional>
#include <optional>

#include "sim/boot_services.h"
#include "sim/variables.h"
#include "tests/pcie/pcie_fixture.h"

namespace pcie_test {
namespace {

constexpr uint32_t kBootServiceAccess = 0x2;
constexpr uint32_t kNvBsRt = 0x7;

using Bytes = std::vector<uint8_t>;

// A stored Setup: every option byte (121..128, 138..153, 171..186) that fits is 1, everything else
// 0x5A.
Bytes StoredSetup(size_t size = 1977) {
  Bytes setup(size, 0x5A);
  for (unsigned base : {121u, 125u, 138u, 142u, 146u, 150u, 171u, 175u, 179u, 183u}) {
    for (unsigned s = 0; s < 4 && base + s < size; ++s) setup[base + s] = 1;
  }
  return setup;
}

struct ChangeCase {
  const char* name;
  uint8_t valid[4];
  std::optional<Bytes> at_boot;  // "Setup" when the snapshot was taken; nullopt: missing
  std::optional<Bytes> now;      // "Setup" when the group is signalled
  std::optional<Bytes> reset_type;  // "CspResetType" before the signal
  bool requested;  // "CspResetType" written with 128
  bool reset_type_read;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

Bytes With(Bytes b, size_t offset, uint8_t value) {
  b[offset] = value;
  return b;
}

class SetupChangeTest : public PcieTest, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  size_t ResetTypeReads() {
    size_t n = 0;
    for (const auto& e : machine.trace().events()) {
      n += e.kind == sim::TraceEvent::Kind::kService && e.service == "GetVariable" &&
           e.Detail().find("CspResetType") != std::string::npos;
    }
    return n;
  }
  std::vector<sim::SetVariableCall> ResetTypeWrites() {
    std::vector<sim::SetVariableCall> out;
    for (const auto& call : machine.variables().set_log()) {
      if (call.name == u"CspResetType") out.push_back(call);
    }
    return out;
  }
};

TEST_P(SetupChangeTest, RequestsAResetExactlyWhenAPresentSocketsOptionChanged) {
  const ChangeCase& c = GetParam();
  for (unsigned s = 0; s < 4; ++s) SetSocket(s, c.valid[s], 0, 0);
  if (c.at_boot) machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, *c.at_boot);
  if (c.reset_type) machine.variables().Put(u"CspResetType", kSetupChangeGroupGuid, kBootServiceAccess, *c.reset_type);
  Start();
  LoadSetupAndSnapshot();
  machine.variables().Erase(u"Setup", kSetupGuid);
  if (c.now) machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, *c.now);
  machine.trace().Clear();

  SetupChangeNotify(nullptr, nullptr);

  const auto writes = ResetTypeWrites();
  if (c.requested) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].attributes, kBootServiceAccess);
    EXPECT_EQ(writes[0].size, 4u);
    EXPECT_EQ(writes[0].data, (Bytes{0x80, 0, 0, 0}));
    const sim::Variable* stored = machine.variables().Find(u"CspResetType", kSetupChangeGroupGuid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->data, (Bytes{0x80, 0, 0, 0}));
  } else {
    EXPECT_TRUE(writes.empty());
  }
  EXPECT_EQ(ResetTypeReads(), c.reset_type_read ? 1u : 0u);
  // "Setup" itself is only read.
  for (const auto& call : machine.variables().set_log()) EXPECT_NE(call.name, u"Setup");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupChangeTest,
    ::testing::Values(
        ChangeCase{"Unchanged", {1, 1, 0, 0}, StoredSetup(), StoredSetup(), std::nullopt, false, false},
        ChangeCase{"Option5OfSocket0Changed", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(), 150, 2), std::nullopt,
                   true, true},
        ChangeCase{"LastOptionOfSocket3Changed", {0, 0, 0, 1}, StoredSetup(), With(StoredSetup(), 186, 0),
                   std::nullopt, true, true},
        ChangeCase{"AbsentSocketChanged", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(), 122, 2), std::nullopt,
                   false, false},
        ChangeCase{"SocketValid2Changed", {1, 2, 0, 0}, StoredSetup(), With(StoredSetup(), 122, 2), std::nullopt,
                   false, false},
        ChangeCase{"ByteOutsideTheOptions", {1, 1, 1, 1}, StoredSetup(), With(StoredSetup(), 206, 1), std::nullopt,
                   false, false},
        ChangeCase{"AlreadyRequested", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(), 121, 2), Bytes{0x80, 0, 0, 0}, false,
                   true},
        ChangeCase{"OtherResetTypeIsOverwritten", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(), 121, 2),
                   Bytes{0x01, 0, 0, 0}, true, true},
        // One byte holding 0x80 is not the 4-byte value 128.
        ChangeCase{"ShortResetTypeIsOverwritten", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(), 121, 2),
                   Bytes{0x80}, true, true},
        ChangeCase{"MissingThenAndNow", {1, 1, 1, 1}, std::nullopt, std::nullopt, std::nullopt, false, false},
        // At boot a valid socket's option held 0; now "Setup" is missing: the default 1 differs.
        ChangeCase{"PresentThenMissingNow", {1, 0, 0, 0}, With(StoredSetup(), 142, 0), std::nullopt, std::nullopt,
                   true, true},
        // The same bytes in a variable larger than 1977 bytes cannot be read into the buffer.
        ChangeCase{"LargerThan1977", {1, 0, 0, 0}, With(StoredSetup(), 142, 0), With(StoredSetup(1978), 142, 0),
                   std::nullopt, true, true},
        // A variable that ends inside the option bytes keeps the options it holds; those past its end
        // take the default 1, as in the snapshot.
        ChangeCase{"EndsInsideTheOptions", {1, 1, 1, 1}, StoredSetup(), StoredSetup(150), std::nullopt, false, false},
        ChangeCase{"EndsInsideTheOptionsKeepsA0", {1, 0, 0, 0}, With(StoredSetup(), 121, 0),
                   With(StoredSetup(150), 121, 0), std::nullopt, false, false},
        ChangeCase{"ShortThenAndNowUnchanged", {1, 1, 0, 0}, With(StoredSetup(150), 138, 0),
                   With(StoredSetup(150), 138, 0), std::nullopt, false, false},
        ChangeCase{"ShortNowWithAChangedOption", {1, 0, 0, 0}, StoredSetup(), With(StoredSetup(150), 138, 2),
                   std::nullopt, true, true},
        // An option past the end of a short variable reads as 1, so a 0 taken at boot is a change.
        ChangeCase{"ShortNowLosesAnOption", {1, 0, 0, 0}, With(StoredSetup(), 171, 0), StoredSetup(150), std::nullopt,
                   true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcieTest, UnreadableResetTypeIsWritten) {
  SetSocket(0, 1, 0, 0);
  machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, StoredSetup());
  machine.variables().Put(u"CspResetType", kSetupChangeGroupGuid, kBootServiceAccess, Bytes{0x80, 0, 0, 0});
  Start();
  LoadSetupAndSnapshot();
  machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, With(StoredSetup(), 125, 3));
  machine.faults().Add("GetVariable", "CspResetType");

  SetupChangeNotify(nullptr, nullptr);

  ASSERT_FALSE(machine.variables().set_log().empty());
  EXPECT_EQ(machine.variables().set_log().back().name, u"CspResetType");
}

// Registered in the Setup-change group as the start-up sequence does, the function runs on every
// signal and compares with the boot-time snapshot each time.
TEST_F(PcieTest, RunsWhenTheSetupChangeGroupIsSignalled) {
  SetSocket(0, 1, 0, 0);
  machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, StoredSetup());
  Start();
  LoadSetupAndSnapshot();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetupChangeNotify, nullptr,
                               &kSetupChangeGroupGuid, &event),
            EFI_SUCCESS);

  machine.boot().SignalEventGroup(kSetupChangeGroupGuid);
  EXPECT_EQ(machine.variables().Find(u"CspResetType", kSetupChangeGroupGuid), nullptr);

  machine.variables().Put(u"Setup", kSetupGuid, kNvBsRt, With(StoredSetup(), 171, 2));
  machine.boot().SignalEventGroup(kSetupChangeGroupGuid);
  machine.boot().SignalEventGroup(kSetupChangeGroupGuid);
  size_t writes = 0;
  for (const auto& call : machine.variables().set_log()) writes += call.name == u"CspResetType";
  EXPECT_EQ(writes, 1u);  // the second signal finds 128 already there
}

}  // namespace
}  // namespace pcie_test
