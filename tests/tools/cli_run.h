// Runs `iioinit-sim boot --json ...` in-process and returns the parsed report.
#ifndef TESTS_TOOLS_CLI_RUN_H_
#define TESTS_TOOLS_CLI_RUN_H_

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "harness/commands/cli.h"

namespace harness {

// A directory of the running test's own: ctest runs tests in parallel processes (and the default
// and sanitizer builds may run at once), so no two tests may share a file name under TempDir().
inline std::string ScratchDir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  const std::string dir = ::testing::TempDir() + "/iioinit-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// What one in-process run of the command gave.
struct CliRun {
  int status = -1;
  std::string out, err;
};

// Runs `iioinit-sim ARGS...` in-process.
inline CliRun RunIioinitSim(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"iioinit-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  CliRun run;
  run.status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

inline nlohmann::json BootJson(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = {"boot", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<const char*> argv = {"iioinit-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitBooted) << err.str();
  return nlohmann::json::parse(out.str());
}

}  // namespace harness

#endif  // TESTS_TOOLS_CLI_RUN_H_
