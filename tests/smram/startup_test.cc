// The SMRAM set-up inside the whole start-up on the default board: what it programs there, and an
// installation that fails or only warns ends the start-up with that status, the error code
// reported once and nothing of the later steps done.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/machine/driver_state.h"
#include "sim/machine.h"
#include "sim/pci_config.h"
#include "sim/status_codes.h"
#include "sim/trace.h"
#include "smram/smm_access.h"

namespace smram_test {
namespace {

bool IsSmmInstall(const sim::TraceEvent& e) {
  return e.kind == sim::TraceEvent::Kind::kService && e.service == "InstallMultipleProtocolInterfaces" &&
         e.Detail().find("C2702B74-800C-4131-8746-8FB5B89CE4AC") != std::string::npos;
}

class DefaultBoardTest : public ::testing::Test {
 protected:
  ~DefaultBoardTest() override { harness::ResetDriverState(); }
  std::unique_ptr<sim::Machine> Build() {
    std::string error;
    std::unique_ptr<sim::Machine> machine = harness::BuildMachine(harness::DefaultBoard(), &error);
    EXPECT_NE(machine, nullptr) << error;
    return machine;
  }
};

// The default board: D5:F0 0xD0 reads 0x7C000001 on both IIO buses, 8 MB of TSEG, sockets 0 and
// 1 valid with IIO buses 0x00 and 0x80 and uncore buses 0xFF and 0x7F, D12:F6 present.
TEST_F(DefaultBoardTest, ProgramsTsegAndInstallsBothInterfaces) {
  std::unique_ptr<sim::Machine> machine = Build();
  ASSERT_NE(machine, nullptr);
  ASSERT_EQ(harness::Boot(*machine), EFI_SUCCESS);

  for (uint8_t bus : {uint8_t{0x00}, uint8_t{0x80}}) {
    EXPECT_EQ(machine->pci().Read({bus, 5, 0}, 0xA8, 32), 0x7E800000u) << int(bus);
    EXPECT_EQ(machine->pci().Read({bus, 5, 0}, 0xAC, 32), 0x7EFFFFFFu) << int(bus);
  }
  EXPECT_EQ(SmramMap[1].PhysicalStart, 0x7E800000u);
  EXPECT_EQ(SmramMap[1].PhysicalSize, 0x00800000u);
  EXPECT_EQ(SmramControlAtD22, FALSE);
  size_t installs = 0;
  for (const sim::TraceEvent& e : machine->trace().events()) installs += IsSmmInstall(e) && e.status == 0;
  EXPECT_EQ(installs, 1u);
}

// The installation is made to answer an error and a warning; both stop the start-up.
class InstallStatusTest : public DefaultBoardTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(InstallStatusTest, EndsTheStartupWithThatStatusReportedOnce) {
  // Which InstallMultipleProtocolInterfaces call of the start-up is the SMM one.
  uint64_t earlier_installs = 0;
  {
    std::unique_ptr<sim::Machine> clean = Build();
    ASSERT_NE(clean, nullptr);
    ASSERT_EQ(harness::Boot(*clean), EFI_SUCCESS);
    for (const sim::TraceEvent& e : clean->trace().events()) {
      if (IsSmmInstall(e)) break;
      earlier_installs += e.kind == sim::TraceEvent::Kind::kService && e.service == "InstallMultipleProtocolInterfaces";
    }
  }
  std::unique_ptr<sim::Machine> machine = Build();
  ASSERT_NE(machine, nullptr);
  machine->faults().Add("InstallMultipleProtocolInterfaces", "", earlier_installs, GetParam());

  EXPECT_EQ(harness::Boot(*machine), GetParam());

  size_t errors = 0;
  for (const sim::StatusCodeReport& r : machine->status_codes().reports()) {
    if (r.phase != harness::kEntryPhase) continue;
    errors += r.type == 0x80000002 && r.value == 0x0006800D;
  }
  EXPECT_EQ(errors, 1u);
  // After the refused installation the driver only reports its error code: no register access,
  // no variable written, no event created (the bit-25 writes and every later step are gone).
  const auto& events = machine->trace().events();
  size_t at = 0;
  while (at < events.size() && !IsSmmInstall(events[at])) ++at;
  ASSERT_LT(at, events.size());
  EXPECT_EQ(events[at].status, GetParam());
  for (size_t i = at + 1; i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    if (e.phase != harness::kEntryPhase) continue;
    const bool reporting = e.kind == sim::TraceEvent::Kind::kStatusCode ||
                           (e.kind == sim::TraceEvent::Kind::kService && e.service.find("StatusCode") != std::string::npos);
    EXPECT_TRUE(reporting) << "after the installation: " << e.service << " " << e.Detail() << " at 0x" << std::hex
                           << e.address;
  }
  EXPECT_EQ(machine->pci().Read({0x00, 6, 7}, 0x450, 32) & 0x02000000, 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, InstallStatusTest,
                         ::testing::Values(uint64_t{0x8000000000000009},  // EFI_OUT_OF_RESOURCES
                                           uint64_t{0x0000000000000004}),  // EFI_WARN_BUFFER_TOO_SMALL
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 4 ? std::string("warning") : std::string("error");
                         });

}  // namespace
}  // namespace smram_test
