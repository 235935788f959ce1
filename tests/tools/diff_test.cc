// iioinit-sim diff: exit statuses as diff(1) gives them, the sections a board change or an action
// shows up in, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "harness/commands/cli.h"
#include "harness/commands/diff.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

using DiffRun = CliRun;

DiffRun RunArgs(const std::vector<std::string>& args) { return RunIioinitSim(args); }

DiffRun Cli(std::initializer_list<std::string> args) { return RunArgs(args); }

DiffRun Diff(std::initializer_list<std::string> args) {
  std::vector<std::string> with = {"diff"};
  with.insert(with.end(), args.begin(), args.end());
  return RunArgs(with);
}

std::string Board(const char* name) { return std::string(IIOINIT_SOURCE_DIR) + "/boards/" + name; }

json Sections(const DiffRun& run) { return json::parse(run.out)["sections"]; }

TEST(Diff, ABoardComparedWithItselfIsTheSame) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{Board("default.json"), Board("default.json"), "--json"},
        std::vector<std::string>{Board("examples/four-socket.json"), "--signal", "dmar", "--smm", "lock", "--json"}}) {
    std::vector<std::string> with = {"diff"};
    with.insert(with.end(), args.begin(), args.end());
    const DiffRun run = RunArgs(with);
    ASSERT_EQ(run.status, kExitSame) << run.err << run.out;
    const json doc = json::parse(run.out);
    EXPECT_TRUE(doc["same"].get<bool>());
    for (const auto& [name, entries] : doc["sections"].items()) EXPECT_TRUE(entries.empty()) << name;
  }
}

// Setup byte 234 turns on the uncore AND masks: the uncore bank registers (uncore bus 0xFF, D11:F3
// 0xB0..0xCC of socket 0 on the default board, enhanced configuration window) are written with
// other values and the masked clears are made, and nothing else the boot does changes but the
// Setup variable itself.
TEST(Diff, TheUncoreMaskOptionChangesTheUncoreRegisters) {
  const DiffRun run = Diff({Board("default.json"), Board("examples/uncore-mask.json"), "--json"});
  ASSERT_EQ(run.status, kExitDiffer) << run.err;
  const json sections = Sections(run);
  ASSERT_FALSE(sections["writes"].empty());
  bool socket0_bank = false;
  for (const json& e : sections["writes"]) {
    ASSERT_FALSE(e["b"].is_null()) << e.dump();  // the option adds writes and changes values; it drops none
    if (!e["a"].is_null()) {
      EXPECT_NE(e["a"]["value"], e["b"]["value"]) << e.dump();
    }
    if (e["key"].get<std::string>().rfind("mmio 32 0xEFF5B0B0", 0) == 0) {
      socket0_bank = !e["a"].is_null();
      EXPECT_EQ(e["step"], "ProgramUncoreSocketRegisters") << e.dump();
    }
  }
  EXPECT_TRUE(socket0_bank) << sections["writes"].dump();
  ASSERT_EQ(sections["variables"].size(), 1u) << sections["variables"].dump();
  const json& setup = sections["variables"][0];
  EXPECT_EQ(setup["key"], "\"Setup\" EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
  ASSERT_EQ(setup["a"]["differing_bytes"].size(), 1u);
  EXPECT_EQ(setup["a"]["differing_bytes"][0]["bytes"], "0xEA");  // byte 234
  EXPECT_EQ(setup["a"]["differing_bytes"][0]["data"], "00");
  EXPECT_EQ(setup["b"]["differing_bytes"][0]["data"], "01");
  for (const char* same : {"start-up", "dsdt-names", "dmar", "gcd", "events", "smram"}) {
    EXPECT_TRUE(sections[same].empty()) << same << ": " << sections[same].dump();
  }
}

// One board under two sets of actions: only the side that locks SMRAM leaves the control
// registers locked and the lock entries in the boot script.
TEST(Diff, OneBoardUnderOtherActions) {
  const DiffRun run = Diff({Board("default.json"), "--smm", "open", "--smm", "close", "--b-smm", "lock", "--json"});
  ASSERT_EQ(run.status, kExitDiffer) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["a"]["actions"], json({"smm open", "smm close"}));
  EXPECT_EQ(doc["b"]["actions"], json({"smm open", "smm close", "smm lock"}));
  const json sections = doc["sections"];
  EXPECT_FALSE(sections["smram"].empty());
  ASSERT_FALSE(sections["boot-script"].empty());
  for (const json& e : sections["boot-script"]) {
    EXPECT_TRUE(e["a"].is_null()) << e.dump();  // records B made and A did not
    EXPECT_EQ(e["b"]["width"], 8);
  }
}

TEST(Diff, HumanFormNamesTheSectionsThatDifferAndThoseThatDoNot) {
  const DiffRun same = Diff({Board("default.json")});
  EXPECT_EQ(same.status, kExitSame) << same.err;
  EXPECT_NE(same.out.find("The two boots are the same."), std::string::npos) << same.out;

  const DiffRun differ = Diff({Board("default.json"), Board("examples/uncore-mask.json")});
  EXPECT_EQ(differ.status, kExitDiffer) << differ.err;
  EXPECT_NE(differ.out.find("\nwrites: "), std::string::npos) << differ.out;
  EXPECT_NE(differ.out.find("\nthe same: start-up"), std::string::npos) << differ.out;
}

TEST(Diff, UsageErrorsExitTwo) {
  EXPECT_EQ(Diff({}).status, kExitUsage);
  EXPECT_EQ(Diff({""}).status, kExitUsage);
  EXPECT_EQ(Diff({Board("default.json"), ""}).status, kExitUsage);
  EXPECT_EQ(Diff({"/nonexistent/board.json"}).status, kExitUsage);
  EXPECT_EQ(Diff({Board("default.json"), "--b-signal", "no-such-group"}).status, kExitUsage);
  EXPECT_EQ(Diff({Board("default.json"), "--a-smm", "fw-open"}).status, kExitUsage);
}

// The comparison itself: repeated writes to one register pair in order, and a write only one side
// makes is listed with the other side empty.
TEST(Diff, RepeatedWritesPairInOrder) {
  using ojson = nlohmann::ordered_json;
  auto report = [](std::initializer_list<const char*> values) {
    ojson writes = ojson::array();
    for (const char* v : values) writes.push_back({{"space", "pci"}, {"width", 8}, {"address", "0x10"}, {"value", v}, {"phase", "entry"}});
    return ojson{{"board", "x"}, {"writes", writes}};
  };
  const DiffResult r = DiffReports(report({"0x1", "0x2"}), report({"0x1", "0x3", "0x4"}));
  const DiffSection& writes = r.sections[1];
  ASSERT_EQ(writes.name, "writes");
  ASSERT_EQ(writes.entries.size(), 2u);
  EXPECT_EQ(writes.entries[0].key, "pci 8 0x10 00:00.0 +0x010 #2");
  EXPECT_EQ(writes.entries[0].a["value"], "0x2");
  EXPECT_EQ(writes.entries[0].b["value"], "0x3");
  EXPECT_EQ(writes.entries[1].key, "pci 8 0x10 00:00.0 +0x010 #3");
  EXPECT_TRUE(writes.entries[1].a.is_null());
  EXPECT_FALSE(r.same());
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// sweep --diff: what a chosen combination changes against the first, in the sweep's own JSON.
TEST(SweepDiff, AChosenCombinationIsComparedWithTheFirst) {
  const DiffRun run = Cli({"sweep", "--vary", "setup.bytes.234=0,1", "-j", "1", "--diff", "1", "--json"});
  ASSERT_EQ(run.status, kExitBooted) << run.err;
  const json doc = json::parse(run.out);
  ASSERT_EQ(doc["diffs"].size(), 1u);
  EXPECT_EQ(doc["diffs"][0]["combination"], 1);
  EXPECT_FALSE(doc["diffs"][0]["diff"]["same"].get<bool>());
  EXPECT_FALSE(doc["diffs"][0]["diff"]["sections"]["writes"].empty());

  EXPECT_EQ(Cli({"sweep", "--vary", "setup.bytes.234=0,1", "-j", "1", "--diff", "2"}).status, kExitUsage);
  EXPECT_EQ(Cli({"sweep", "--vary", "setup.bytes.234=0,1", "-j", "1", "--diff", "1x"}).status, kExitUsage);
}

}  // namespace
}  // namespace harness
