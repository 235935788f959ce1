// The example boards under boards/examples: each loads, boots, and shows the behaviour it is there
// to show.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// Whether a 32-bit write at the address leaves any of the bits set.
bool WriteSets(const json& report, const std::string& address, uint32_t bits) {
  for (const json& w : report["writes"]) {
    if (w["space"] == "mmio" && w["width"] == 32 && w["address"] == address &&
        (std::stoul(w["value"].get<std::string>(), nullptr, 16) & bits) != 0) {
      return true;
    }
  }
  return false;
}

// Index of the first MEM_WRITE entry at the address; the script's size when there is none.
size_t ScriptIndex(const json& report, uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
  const json& script = report["boot_script"];
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i]["opcode"] == "MEM_WRITE" && script[i]["address"] == text) return i;
  }
  return script.size();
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
        ExampleCase{"dmar-x2apic.json", "0x0",
                    [](const json& r) {
                      // Sockets 0 and 2 get their windows (socket 0's below the host-bridge page);
                      // the absent sockets 1 and 3 none.
                      std::map<std::string, std::string> windows;
                      for (const json& u : r["vtd_units"]) windows[u["bus"]] = u["window_base"];
                      EXPECT_EQ(windows["0x0"], "0x9FFFC000");
                      EXPECT_EQ(windows["0x80"], "0xBFFFE000");
                      EXPECT_EQ(windows["0x40"], "0x0");
                      EXPECT_EQ(windows["0xC0"], "0x0");
                      std::vector<std::string> names;
                      for (const json& n : r["dsdt_names"]) {
                        names.push_back(n["name"].get<std::string>() + "=" + n["after"].get<std::string>());
                      }
                      EXPECT_NE(std::find(names.begin(), names.end(), "\\_SB.UNC2.VTD2=0xBFFFE000"), names.end());
                    }},
        ExampleCase{"four-socket.json", "0x0",
                    [](const json& r) {
                      // Each socket's IIO pass opens with D6:F7 0x504 on its IIO bus and its uncore
                      // pass closes with D10:F3 0x5C on its uncore bus; sockets follow each other.
                      const unsigned iio[4] = {0x00, 0x40, 0x80, 0xC0}, uncore[4] = {0x3F, 0x7F, 0xBF, 0xFF};
                      std::vector<size_t> marks;
                      for (unsigned s = 0; s < 4; ++s) {
                        marks.push_back(ScriptIndex(r, 0xE0037504ull + (uint64_t(iio[s]) << 20)));
                        marks.push_back(ScriptIndex(r, 0xE005305Cull + (uint64_t(uncore[s]) << 20)));
                      }
                      for (size_t i = 0; i + 1 < marks.size(); ++i) {
                        EXPECT_LT(marks[i], marks[i + 1]) << "mark " << i;
                      }
                      EXPECT_LT(marks.back(), r["boot_script"].size());
                    }},
        ExampleCase{"gcd-taken.json", "0x0",
                    [](const json& r) {
                      // Nothing free below socket 0's limit: the page is LowMmioBase, another
                      // image's. The window at 0xFEB00000 and the ports keep their owner; the
                      // window still gets UC.
                      EXPECT_EQ(r["host_bridge"]["mmio_page"], "0x90000000");
                      EXPECT_EQ(r["host_bridge"]["mmio_page_owner"], "another image");
                      bool window = false, ports = false;
                      for (const json& d : r["gcd_map"]["memory"]) {
                        if (d["base"] != "0xFEB00000") continue;
                        window = d["owner"] == "another image" && d["attributes"] == "0x1" &&
                                 d["type"] == "MemoryMappedIo";
                      }
                      for (const json& d : r["gcd_map"]["io"]) {
                        if (d["base"] == "0xCF8") ports = d["owner"] == "another image" && d["length"] == "0x8";
                      }
                      EXPECT_TRUE(window) << r["gcd_map"].dump();
                      EXPECT_TRUE(ports) << r["gcd_map"].dump();
                      for (const json& c : r["gcd"]) {
                        EXPECT_FALSE(c["service"] == "AllocateIoSpace") << c.dump();
                        EXPECT_FALSE(c["service"] == "AllocateMemorySpace" && c["base"] == "0xFEB00000") << c.dump();
                      }
                    }},
        ExampleCase{"fail-no-platform-record.json", "0x800000000000000E",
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
                      EXPECT_FALSE(WriteSets(r, "0xE0037450", 0x02000000));
                      EXPECT_FALSE(WriteSets(r, "0xE8037450", 0x02000000));
                    }},
        ExampleCase{"non-target-processor.json", "0x0",
                    [](const json& r) {
                      // D1:F1 has no adapter: its companion D6:F1 gets 0x4BE, 0x11C and 0x12C.
                      EXPECT_TRUE(HasWrite(r, "mmio", 16, "0xE00314BE"));
                      EXPECT_TRUE(HasWrite(r, "mmio", 32, "0xE003111C"));
                      EXPECT_TRUE(HasWrite(r, "mmio", 32, "0xE003112C"));
                    }},
        ExampleCase{"smram-locked-d22.json", "0x0",
                    [](const json& r) {
                      // Socket 0's D12:F6 is absent: every socket's control register is D22:F0
                      // +0x4C, whose lock bit the boot leaves as it found it.
                      const json& smram = r["smram"];
                      EXPECT_EQ(smram["control_register"], "D22:F0 +0x4C");
                      ASSERT_EQ(smram["sockets"].size(), 2u);
                      EXPECT_EQ(smram["sockets"][0]["control_at"], "FF:16.0 +0x04C");
                      EXPECT_EQ(smram["sockets"][1]["control_at"], "7F:16.0 +0x04C");
                      for (const json& s : smram["sockets"]) EXPECT_EQ(s["control"], "0x12");
                    }},
        ExampleCase{"single-socket.json", "0x0",
                    [](const json& r) {
                      // Bit 25 is set on socket 0's IIO bus only.
                      EXPECT_TRUE(WriteSets(r, "0xE0037450", 0x02000000));
                      EXPECT_FALSE(WriteSets(r, "0xE8037450", 0x02000000));
                    }}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// The resume replays what the boot left on every socket of the largest example board, and on the
// default board. The one register the driver programs without a record is socket 0's I/O APIC ID,
// which the resume leaves at its power-on 0.
TEST(ExampleBoardResume, ReplayRestoresEveryRegister) {
  for (const std::string& board : {Example("four-socket.json"), std::string()}) {
    SCOPED_TRACE(board.empty() ? "default board" : board);
    const json report = board.empty() ? BootJson({"--s3"}) : BootJson({board, "--s3"});
    ASSERT_TRUE(report.contains("s3"));
    const json expected = json::parse(
        R"([{"space": "mmio", "width": 32, "address": "0xFEC01000", "boot": "0x2000000", "replayed": "0x0",
             "note": "I/O APIC 0 register 0x0", "reason": "I/O APIC ID"}])");
    EXPECT_EQ(report["s3"]["differences"], expected) << report["s3"].dump();
    EXPECT_GT(report["boot_script"].size(), 100u);
  }
}

}  // namespace
}  // namespace harness
