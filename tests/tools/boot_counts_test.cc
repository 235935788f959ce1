// The hardware accesses of each driver step held against the count its definition implies, on the
// default and the four-socket boards, through the boot_counts tool's own output: a step that makes
// an access beyond its definition (or one fewer) is marked there, and fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string RunBootCounts() {
  const std::string command = std::string(IIOINIT_BINARY_DIR) + "/bench/boot_counts 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  return output;
}

TEST(BootCounts, EveryStepMakesTheAccessesItsDefinitionImplies) {
  const std::string output = RunBootCounts();
  ASSERT_NE(output.find("== default board"), std::string::npos) << output;
  ASSERT_NE(output.find("== four-socket.json"), std::string::npos) << output;
  std::istringstream lines(output);
  std::string line;
  std::set<std::string> checked;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("DIFFERS"), std::string::npos) << line;
    // A step line: the name, four counts, then the four implied counts when they are worked out.
    std::istringstream fields(line);
    std::string step;
    unsigned counts[8];
    fields >> step;
    unsigned n = 0;
    while (n < 8 && fields >> counts[n]) ++n;
    if (n == 8) checked.insert(step);
  }
  // The steps that program registers on these boards, each held against its definition.
  for (const char* step : {"InitSocketRootPorts", "HideMergedPortFunctions", "ProgramPortGroupLinks",
                           "ProgramIioGlobalRegisters", "ProgramUncoreSocketRegisters", "HideUnslottedPorts",
                           "SetupDrivenInit", "SetupDrivenReadyToBoot", "ReadyToBootDsdtHandler", "InitSmmAccess",
                           "InitIoApics", "InitVtdRemapping", "SmmAccess2Lock"}) {
    EXPECT_TRUE(checked.count(step)) << step << " has no implied count\n" << output;
  }
  // Both boards write the same non-volatile variables on a first boot, and only Setup again.
  EXPECT_NE(output.find("second boot: 1 calls, 1977 data bytes"), std::string::npos) << output;
}

}  // namespace
