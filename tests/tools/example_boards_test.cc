// The example boards under boards/examples: each loads, boots, and shows the behaviour it is there
// to show.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

std::string Example(const char* name) { return std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/" + name; }

bool HasWrite(const json& report, const std::string& space, unsigned width, const std::string& address) {
  for (const json& w : report["writes"]) {
    if (w["space"] == space && w["width"] == width && w["address"] == address) return true;
  }
  return false;
}

struct ExampleCase {
  const char* file;
  const char* entry_status;
  std::function<void(const json&)> check;
};
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.file; }

class ExampleBoardTest : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleBoardTest, BootsAndShowsItsCase) {
  const ExampleCase& c = GetParam();
  const json report = BootJson({Example(c.file)});
  EXPECT_EQ(report["entry_status"], c.entry_status);
  c.check(report);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ExampleBoardTest,
    ::testing::Values(
        ExampleCase{"framework-boot-script.json", "0x0",
                    [](const json& r) {
                      ASSERT_FALSE(r["boot_script"].empty());
                      for (const json& e : r["boot_script"]) EXPECT_EQ(e["form"], "framework") << e.dump();
                    }},
        ExampleCase{"no-platform-record.json", "0x800000000000000E",
                    [](const json& r) {
                      // Progress code, then the start-up error code; nothing published or written.
                      ASSERT_EQ(r["status_codes"].size(), 2u);
                      EXPECT_EQ(r["status_codes"][1]["type"], "0x80000002");
                      EXPECT_EQ(r["status_codes"][1]["value"], "0x6800D");
                      EXPECT_TRUE(r["protocols"].empty());
                      EXPECT_TRUE(r["writes"].empty());
                    }},
        ExampleCase{"no-setup.json", "0x0",
                    [](const json& r) {
                      // No port-group clears (read-write entries) and no bit-25 write at D6:F7 0x450.
                      for (const json& e : r["boot_script"]) EXPECT_NE(e["opcode"], "MEM_READ_WRITE") << e.dump();
                      EXPECT_FALSE(HasWrite(r, "mmio", 32, "0xE0037450"));
                      EXPECT_FALSE(HasWrite(r, "mmio", 32, "0xE8037450"));
                    }},
        ExampleCase{"non-target-processor.json", "0x0",
                    [](const json& r) {
                      // D1:F1 has no adapter: its companion D6:F1 gets 0x4BE, 0x11C and 0x12C.
                      EXPECT_TRUE(HasWrite(r, "mmio", 16, "0xE00314BE"));
                      EXPECT_TRUE(HasWrite(r, "mmio", 32, "0xE003111C"));
                      EXPECT_TRUE(HasWrite(r, "mmio", 32, "0xE003112C"));
                    }},
        ExampleCase{"single-socket.json", "0x0",
                    [](const json& r) {
                      // Bit 25 is set on socket 0's IIO bus only.
                      EXPECT_TRUE(HasWrite(r, "mmio", 32, "0xE0037450"));
                      EXPECT_FALSE(HasWrite(r, "mmio", 32, "0xE8037450"));
                    }}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace harness
