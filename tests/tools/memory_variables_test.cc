// The memory variables end to end: two boots of the CLI over one NVRAM file write "MrcNvramData"
// once, a training result that differs only in its uncompared bytes writes nothing, the report
// decodes the three variables, and the board's memory keys are checked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/board/board_json.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

// Runs the built iioinit-sim through the shell and parses its JSON report.
json RunJson(const std::string& args) {
  const std::string dir = ScratchDir();
  const std::string command = std::string(IIOINIT_BINARY_DIR) + "/iioinit-sim boot --json " + args + " >" + dir +
                              "/out.json 2>" + dir + "/err.txt";
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;
  std::ifstream in(dir + "/out.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string WriteBoard(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The writes of one variable this boot, as (size, attributes).
std::vector<std::pair<size_t, std::string>> WritesOf(const json& report, const std::string& name) {
  std::vector<std::pair<size_t, std::string>> out;
  for (const json& w : report["variable_writes"]) {
    if (w["name"] == name) out.emplace_back(w["size"].get<size_t>(), w["attributes"].get<std::string>());
  }
  return out;
}

// Default board with the training data's bytes 12210 (the last compared one) and 12211 to 12214
// (the block's uncompared last four) set.
std::string TrainingBoard(const std::string& name, int last_compared, int tail) {
  const std::string t = std::to_string(tail);
  return WriteBoard(name, R"({"base": "default", "training_data": {"bytes": {"12210": )" + std::to_string(last_compared) +
                              R"(, "12211": )" + t + R"(, "12212": )" + t + R"(, "12213": )" + t + R"(, "12214": )" + t +
                              "}}}");
}

TEST(MemoryNvram, TwoBootsWriteTheTrainingDataOnceAndAnUncomparedChangeNotAtAll) {
  const std::string store = ScratchDir() + "/store.nvram";
  const std::vector<std::pair<size_t, std::string>> once = {{12215, "0x7"}}, none;

  const json first = RunJson("--nvram " + store);
  EXPECT_EQ(WritesOf(first, "MrcNvramData"), once);
  EXPECT_EQ(WritesOf(first, "MemoryInfo").size(), 1u);
  const json second = RunJson("--nvram " + store);
  EXPECT_EQ(WritesOf(second, "MrcNvramData"), none);
  EXPECT_EQ(WritesOf(second, "MemoryInfo").size(), 1u);  // volatile: written on every boot
  EXPECT_EQ(second["memory"]["MrcNvramData"]["size"], 12215);
  EXPECT_EQ(second["memory"]["MrcNvramData"]["written"], false);

  // Another training result, stored once; then one that differs from it only in the last four
  // bytes of the block writes nothing, and one that differs in the byte before them does.
  const std::string other = ScratchDir() + "/other.nvram";
  EXPECT_EQ(WritesOf(RunJson(TrainingBoard("a.json", 0, 0) + " --nvram " + other), "MrcNvramData"), once);
  EXPECT_EQ(WritesOf(RunJson(TrainingBoard("b.json", 0, 255) + " --nvram " + other), "MrcNvramData"), none);
  EXPECT_EQ(WritesOf(RunJson(TrainingBoard("c.json", 1, 255) + " --nvram " + other), "MrcNvramData"), once);
}

TEST(MemoryReport, DecodesTheThreeVariablesOfTheDefaultBoard) {
  const json r = BootJson({});
  const json& info = r["memory"]["MemoryInfo"];
  EXPECT_EQ(info["size"], 137);
  EXPECT_EQ(info["attributes"], "0x6");
  EXPECT_EQ(info["memory_mb"], 65536);
  EXPECT_EQ(info["speed_code"], 3);
  ASSERT_EQ(info["dimms"].size(), 8u);
  for (const json& d : info["dimms"]) EXPECT_EQ(d["size_mb"], 8192) << d;

  const json& smbios = r["memory"]["MEMORY DATA"];
  EXPECT_EQ(smbios["size"], 582);
  EXPECT_EQ(smbios["attributes"], "0x2");
  EXPECT_EQ(smbios["last_address_kb"], "0x3FFFFFF");  // 64 GB - 1 KB
  ASSERT_EQ(smbios["dimms"].size(), 8u);
  EXPECT_EQ(smbios["dimms"][7]["start_kb"], "0x3800000");
  EXPECT_EQ(smbios["dimms"][7]["speed"], 1600);

  EXPECT_EQ(r["memory"]["MrcNvramData"]["attributes"], "0x7");
  EXPECT_EQ(r["memory"]["MrcNvramData"]["written"], true);

  std::vector<const char*> argv = {"iioinit-sim", "boot"};
  std::ostringstream out, err;
  ASSERT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitBooted);
  const std::string text = out.str();
  EXPECT_NE(text.find("\"MrcNvramData\"  12215 B  NV|BS|RT  written by this boot"), std::string::npos) << text;
  EXPECT_NE(text.find("channel 3 DIMM 1   8192 MB   1600 MT/s  KB 0x03800000..0x03FFFFFF"), std::string::npos) << text;
}

TEST(MemoryBoardKeys, RefusedWithTheMemberNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"memory_info": {"size_mb": 100}})", "memory_info.size_mb: 100 MB is not a multiple of 64 MB"},
      {R"({"memory_info": {"dimms": [{"channel": 4, "dimm": 0}]}})", "memory_info.dimms[0].channel: 4 is out of range 0..3"},
      {R"({"memory_info": {"dimms": [{"channel": 0, "dimm": 0, "size_mb": 8192}, {"channel": 1, "dimm": 0, "alternate_size_mb": 4096}]}})",
       "memory_info.dimms[1].alternate_size_mb: lies in the same HOB bytes as the size_mb of channel 0 DIMM 0"},
      {R"({"memory_info": {"length": 100, "bytes": {"200": 1}}})", "memory_info.bytes.200: offset 200 is beyond the HOB data length 100"},
      {R"({"training_data": {"size": 1000, "bytes": {"1000": 1}}})", "training_data.bytes.1000: offset 1000 is beyond the size 1000"},
      {R"({"training_data": {"size": 70000}})", "training_data.size: 70000 is out of range"},
  };
  for (const auto& [text, message] : cases) {
    const LoadResult loaded = LoadBoardText(text, "board.json");
    EXPECT_FALSE(loaded) << text;
    EXPECT_NE(loaded.error.find(message), std::string::npos) << loaded.error;
  }
}

// The board keys lay the HOBs out at the offsets the memory initialisation uses.
TEST(MemoryBoardKeys, HobBytesByField) {
  const LoadResult loaded = LoadBoardText(
      R"({"memory_info": {"byte_2": 9, "size_mb": 128, "byte_376": 1, "byte_378": 2, "speed_code": 4, "speed_code_2": 5,
          "dimms": [{"channel": 3, "dimm": 1, "size_mb": 192, "byte_385": 7, "byte_386": 8},
                    {"channel": 0, "dimm": 1, "alternate_size_mb": 256}]},
          "training_data": {"size": 16, "seed": 0, "bytes": {"15": 170}}})",
      "board.json");
  ASSERT_TRUE(loaded) << loaded.error;
  const std::vector<uint8_t> info = BuildMemoryInfoBytes(*loaded.board->memory_info);
  ASSERT_EQ(info.size(), 442u);
  EXPECT_EQ(info[2], 9);
  EXPECT_EQ(info[6], 2);  // 128 MB in 64 MB units
  EXPECT_EQ(info[376], 1);
  EXPECT_EQ(info[378], 2);
  EXPECT_EQ(info[379], 4);
  EXPECT_EQ(info[441], 5);
  EXPECT_EQ(info[170 + 36 + 2], 3);  // channel 3 DIMM 1: 192 MB
  EXPECT_EQ(info[385 + 42 + 4], 7);
  EXPECT_EQ(info[386 + 42 + 4], 8);
  EXPECT_EQ(info[158 + 2], 4);  // channel 0 DIMM 1 alternate: 256 MB
  std::vector<uint8_t> training(16, 0);
  training[15] = 0xAA;
  EXPECT_EQ(BuildTrainingDataBytes(*loaded.board->training_data), training);
}

}  // namespace
}  // namespace harness
