// Where the IIO and uncore programming runs in the start-up sequence: after the ready-to-boot
// registrations, as one block of enhanced-configuration accesses, before the unslotted ports are
// hidden and before the Setup-change registration.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "tests/core/startup_fixture.h"

namespace iio_test {
namespace {

using core_test::Ecam;
using core_test::kIioBuses;
using core_test::kUncoreBuses;

class IioStartupTest : public core_test::StartupTest {};

TEST_F(IioStartupTest, RunsBetweenTheReadyToBootRegistrationAndTheHiding) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  const auto& events = machine.trace().events();
  using Match = std::function<bool(const sim::TraceEvent&)>;
  auto find_first = [&](size_t from, const Match& matches) {
    for (size_t i = from; i < events.size(); ++i) {
      if (matches(events[i])) return i;
    }
    return events.size();
  };
  auto find_last = [&](const Match& matches) {
    size_t found = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
      if (matches(events[i])) found = i;
    }
    return found;
  };
  auto registration = [](const char* group) {
    return [group](const sim::TraceEvent& e) {
      return e.kind == sim::TraceEvent::Kind::kService && e.service == "CreateEventEx" &&
             e.Detail().find(std::string("group=") + group) != std::string::npos;
    };
  };
  auto mmio_write = [](uint64_t address) {
    return [address](const sim::TraceEvent& e) {
      return e.kind == sim::TraceEvent::Kind::kWrite && e.space == sim::AccessSpace::kMmio && e.address == address;
    };
  };

  // Both ready-to-boot registrations (the DSDT handler and the Setup-driven one) come first.
  const size_t ready_to_boot = find_last(registration("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"));
  // Socket 0's first global register, socket 1's last second-bank register.
  const size_t first_write = find_first(0, mmio_write(Ecam(kIioBuses[0], 6, 7, 0x504)));
  const size_t last_write = find_last(mmio_write(Ecam(kUncoreBuses[1], 10, 3, 0x5C)));
  // The unslotted ports' hide registers are recorded as PCI configuration writes.
  const size_t hiding = find_first(last_write, [](const sim::TraceEvent& e) {
    return e.kind == sim::TraceEvent::Kind::kService && e.service == "S3SaveState.Write" &&
           e.Detail().find("opcode=0x4") != std::string::npos;
  });
  const size_t setup_change = find_first(0, registration("308DD02C-092B-4123-A2AF-3EF4440A6B4A"));

  ASSERT_LT(ready_to_boot, events.size());
  ASSERT_LT(setup_change, events.size());
  EXPECT_LT(ready_to_boot, first_write);
  EXPECT_LT(first_write, last_write);
  EXPECT_LT(last_write, hiding);
  EXPECT_LT(hiding, setup_change);
  for (size_t i = first_write; i <= last_write && i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    if (e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite) {
      EXPECT_EQ(e.space, sim::AccessSpace::kMmio) << i;
      EXPECT_GE(e.address, 0xE0000000u) << i;
      EXPECT_LT(e.address, 0xF0000000u) << i;
    }
  }
}

}  // namespace
}  // namespace iio_test
