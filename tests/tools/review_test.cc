// `iioinit-sim review`: the failure boards exit 1 naming their problem, the review lists every
// root port, the problem rules on a report built to show each, the completed DMAR table, and the
// ordered trace of `boot --trace` with `--dmar-out`.
#include "harness/commands/review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/commands/acpiexec.h"
#include "harness/commands/cli.h"
#include "harness/report/platform_view.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

// Callers check the returned status first and parse out as JSON only where they passed --json.
CliRun Cli(const std::vector<std::string>& args) { return RunIioinitSim(args); }

std::string Example(const std::string& name) { return std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/" + name; }

// True when at least one entry has severity "error" and a concerns text starting with the prefix.
// rfind with position 0 can match only at index 0, so it serves as a starts-with test. Entries of
// another severity do not count, even for the same subject.
bool HasError(const json& problems, const std::string& concerns_prefix) {
  for (const json& p : problems) {
    if (p["severity"] == "error" && p["concerns"].get<std::string>().rfind(concerns_prefix, 0) == 0) return true;
  }
  return false;
}

// concerns is a prefix, not the whole text, so "TSEG" also matches a longer subject that begins
// with it.
struct FailureCase {
  const char* board;
  const char* concerns;
};

class FailureBoardTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureBoardTest, ExitsOneNamingTheProblem) {
  const CliRun run = Cli({"review", Example(GetParam().board), "--json"});
  // Stops here on any other status, so a run that failed to start shows its error text instead of
  // a JSON parse exception. The board may have further problems, since the check below needs just
  // one matching error.
  ASSERT_EQ(run.status, 1) << run.err << run.out;
  const json doc = json::parse(run.out);
  EXPECT_TRUE(HasError(doc["problems"], GetParam().concerns)) << doc["problems"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(Boards, FailureBoardTest,
                         ::testing::Values(FailureCase{"fail-tseg-on-mmio.json", "TSEG"},
                                           FailureCase{"fail-vtd1-16bit.json", "DSDT name VTD1"}));

TEST(Review, ListsEveryRootPortWithItsVisibilityAndExitsByTheProblems) {
  // The empty string stands for the default board. It must not reach the command line, because an
  // empty board argument is itself a usage error, as UsageErrorsExitTwo checks.
  for (const std::string& board : {std::string(), Example("four-socket.json")}) {
    std::vector<std::string> args = {"review", "--json"};
    // Puts the board between "review" and "--json".
    if (!board.empty()) args.insert(args.begin() + 1, board);
    const CliRun run = Cli(args);
    // Rules out a usage error before the output is parsed. Whether 0 or 1 is right is worked out
    // from the problems further down.
    ASSERT_NE(run.status, kExitUsage) << run.err;
    const json doc = json::parse(run.out);
    // The ports are listed socket by socket, so port p of socket s is at index 11 * s + p. The
    // fixed indexes below rely on this.
    ASSERT_EQ(doc["root_ports"].size(), 44u);  // eleven ports on each of four sockets
    for (const json& port : doc["root_ports"]) {
      EXPECT_TRUE(port["hidden"].is_boolean());
      EXPECT_FALSE(port["reason"].get<std::string>().empty());
    }
    // Recomputes the expected exit status from the report itself: one problem of severity "error"
    // makes it 1, while problems of other severities leave it at 0.
    bool error = false;
    for (const json& p : doc["problems"]) error = error || p["severity"] == "error";
    EXPECT_EQ(run.status, error ? 1 : 0) << doc["problems"].dump(2);
    // Every port of the default board's second socket without a slot ends hidden for it.
    if (board.empty()) {
      const json& port = doc["root_ports"][11 + 1];  // socket 1, 80:01.0
      EXPECT_EQ(port["address"], "80:01.0");
      EXPECT_EQ(port["hidden"], true);
      EXPECT_EQ(port["reason"], "no slot");
      EXPECT_EQ(doc["root_ports"][4]["reason"], "merged by bifurcation");  // 00:02.1 under code 4
      // Index 30 is 2 * 11 + 8, a port of socket 2, which the default board does not populate.
      EXPECT_EQ(doc["root_ports"][30]["reason"], "absent socket");
    }
  }
}

// Every shipped board that describes a sound server platform reviews clean: the default board and
// every example whose name does not say it exists to show a failure ("fail-"). The q35 boards
// describe QEMU's machine for the OVMF run, not a server platform.
TEST(Review, EveryShippedSoundBoardReviewsClean) {
  std::vector<std::string> boards = {std::string(IIOINIT_SOURCE_DIR) + "/boards/default.json"};
  for (const auto& entry : std::filesystem::directory_iterator(std::string(IIOINIT_SOURCE_DIR) + "/boards/examples")) {
    const std::string name = entry.path().filename().string();
    // A new .json file in the examples directory joins this test by itself and must review clean
    // unless its name starts with "fail-". Directory order is unspecified, but nothing here
    // depends on it.
    if (entry.path().extension() == ".json" && name.rfind("fail-", 0) != 0) boards.push_back(entry.path().string());
  }
  // Keeps the test from passing on the default board alone if the directory holds too few
  // examples; at least nine must be found.
  ASSERT_GE(boards.size(), 10u);
  for (const std::string& board : boards) {
    const CliRun run = Cli({"review", board, "--json"});
    // The output is parsed only when the check fails, because the streamed message is not
    // evaluated otherwise.
    EXPECT_EQ(run.status, 0) << board << "\n" << json::parse(run.out)["problems"].dump(2);
  }
}

TEST(Review, UsageErrorsExitTwo) {
  EXPECT_EQ(Cli({"review", "/nonexistent/board.json"}).status, kExitUsage);
  EXPECT_EQ(Cli({"review", ""}).status, kExitUsage);
  EXPECT_EQ(Cli({"review", "--signal", "nonsense"}).status, kExitUsage);
}

// A report built by hand: two sockets, nothing wrong until a case adds it.
Report SoundReport() {
  Report r;
  // The last value of each present socket is the base of its DMAR unit below: 0xD0000000 for
  // socket 0 and 0xC0000000 for socket 1.
  r.platform.sockets = {{0, true, 0x00, 0x3F, 0xD0000000}, {1, true, 0x80, 0x7F, 0xC0000000},
                        {2, false, 0, 0, 0}, {3, false, 0, 0, 0}};
  // Type 3 is memory-mapped I/O. The range runs from 0xC0000000 to 0xDFFFFFFF and so covers both
  // unit bases. The unit_not_reserved case replaces it with one starting at 0xD0000000, which
  // leaves out only socket 1's unit.
  r.resources.memory_map.push_back({false, 0xC0000000, 0x20000000, 3, 0, 0, "IioInitDriver"});
  DmarTableView dmar;
  // Socket 1 comes first, so the case that changes units[0] expects a problem about socket 1.
  dmar.units = {{1, 0, 0, 0xC0000000, {}}, {0, 1, 0, 0xD0000000, {}}};
  r.platform.dmar = dmar;
  SmramState smram;
  smram.installed = true;
  smram.pi_lock = true;
  smram.low_memory_top = 0x80000000;
  // TSEG spans 0x7E800000 up to 0x7F000000, below the memory top of 0x80000000. The cases break
  // this by lowering the top to 0x7E000000 or by placing an MMIO page at 0x7EC00000, inside the
  // range.
  smram.tseg_base = 0x7E800000;
  smram.tseg_size = 0x800000;
  // Copied before the socket entry is added, so only smram_final carries the per-socket control
  // value that the SMRAM cases change.
  r.smram = smram;
  // The last value is the control byte, 0x12. The smram_left_open case turns it into 0x52, which
  // adds bit 6, and smram_not_locked into 0x02, which drops bit 4.
  smram.sockets = {{0, 1, 0, 0x3F, 0, 0, "3F:0C.6 +0x04C", true, 0x12}};
  r.smram_final = smram;
  // An empty list, not an absent one: the rule test dereferences r.s3, and one case appends to it.
  r.s3 = std::vector<sim::RegisterDifference>{};
  return r;
}

// change is a plain function pointer, so the lambdas in the table cannot capture. name becomes the
// test's suffix and must be unique and made of letters, digits and underscores.
struct RuleCase {
  const char* name;
  void (*change)(Report&);
  const char* concerns;  // "" when no problem is expected
};

class ProblemRuleTest : public ::testing::TestWithParam<RuleCase> {
 protected:
  std::vector<sim::RegisterDifference> unaccounted_;
};

// Each case changes a fresh sound report, so demanding exactly one problem also shows that the
// change sets off no other rule.
TEST_P(ProblemRuleTest, FindsWhatIsWrongAndNothingElse) {
  Report r = SoundReport();
  GetParam().change(r);
  unaccounted_ = *r.s3;  // the cases' differences stand for ones the design does not account for
  const std::vector<Problem> problems = ReviewProblems(r, {}, "", unaccounted_);
  if (*GetParam().concerns == '\0') {
    // front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(problems.empty()) << problems.front().concerns << ": " << problems.front().why;
    return;
  }
  ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems.back().concerns);
  EXPECT_EQ(problems[0].concerns.rfind(GetParam().concerns, 0), 0u) << problems[0].concerns;
  EXPECT_FALSE(problems[0].why.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ProblemRuleTest,
    ::testing::Values(
        RuleCase{"sound", [](Report&) {}, ""},
        RuleCase{"tseg_above_memory_top", [](Report& r) { r.smram->low_memory_top = 0x7E000000; }, "TSEG"},
        RuleCase{"tseg_on_mmio",
                 [](Report& r) { r.resources.memory_map.push_back({false, 0x7EC00000, 0x1000, 3, 0, 0, ""}); }, "TSEG"},
        RuleCase{"smram_left_open", [](Report& r) { r.smram_final->sockets[0].control = 0x52; }, "SMRAM control of socket 0"},
        RuleCase{"smram_not_locked", [](Report& r) { r.smram_final->sockets[0].control = 0x02; }, "SMRAM control of socket 0"},
        RuleCase{"unit_at_base_0", [](Report& r) { r.platform.dmar->units[0].base = 0; }, "DMAR unit of socket 1"},
        RuleCase{"unit_not_reserved",
                 [](Report& r) { r.resources.memory_map[0] = {false, 0xD0000000, 0x10000000, 3, 0, 0, "IioInitDriver"}; },
                 "DMAR unit of socket 1"},
        RuleCase{"slotted_card_hidden",
                 [](Report& r) {
                   // Function is left unset, and the expected address is 00:02.0. The next case
                   // also hides a slotted port but sets no card_present, and there no problem is
                   // expected.
                   RootPortView p;
                   p.bus = 0, p.device = 2, p.present = true, p.slot = 4, p.slot_implemented = true;
                   p.card_present = true, p.hidden = true, p.reason = "Setup option";
                   r.platform.root_ports.push_back(p);
                 },
                 "root port 00:02.0"},
        RuleCase{"slotted_empty_hidden",
                 [](Report& r) {
                   RootPortView p;
                   p.present = true, p.slot = 4, p.slot_implemented = true, p.hidden = true;
                   r.platform.root_ports.push_back(p);
                 },
                 ""},
        RuleCase{"ioapic_on_vtd_window",
                 [](Report& r) {
                   // The I/O APIC window starts 0x1000 above the VT-d window's base, so comparing
                   // the two bases for equality would miss the conflict.
                   IoApicReport a;
                   a.window_base = 0xD0001000;
                   r.ioapic_device4.ioapics.push_back(a);
                   VtdUnitReport u;
                   u.window_base = 0xD0000000;
                   r.vtd.units.push_back(u);
                 },
                 "I/O APIC window"},
        RuleCase{"s3_difference_unaccounted",
                 [](Report& r) { r.s3->push_back({sim::AccessSpace::kMmio, 32, 0xE0000100, 1, 0, "", ""}); }, "S3 replay"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(ReviewDsdt, NamesTooNarrowMissingOrWrongAndStaAgainstPresence) {
  Report r = SoundReport();
  std::vector<DsdtCheck> checks(5);
  // A 16-bit name keeps only the low half of the wanted 0xFBFFE000, which is 0xE000.
  checks[0] = {"VTD1", "\\_SB_.UNC1.VTD1", 16, 0xFBFFE000, 0xE000, 1, false};
  // An empty path with no value stands for a name that was not found.
  checks[1] = {"UBN1", "", 0, 0x7F, std::nullopt, 1, false};
  checks[2] = {"UBN0", "\\_SB_.UNC0.UBN0", 8, 0x3F, 0x3E, 0, false};
  checks[3] = {"UNC1._STA", "\\_SB_.UNC1._STA", 0, 1, 0, 1, true};
  // Wanted and found values agree, so this check must add nothing to the list. The other four are
  // expected in the order of the checks, with the _STA entry named by its full path.
  checks[4] = {"VTD0", "\\_SB_.UNC0.VTD0", 32, 0xD0000000, 0xD0000000, 0, false};
  const std::vector<Problem> problems = ReviewProblems(r, checks, "", {});
  std::vector<std::string> concerns;
  for (const Problem& p : problems) concerns.push_back(p.concerns);
  EXPECT_EQ(concerns, (std::vector<std::string>{"DSDT name VTD1", "DSDT name UBN1", "DSDT name UBN0",
                                                "\\_SB_.UNC1._STA"}));
  EXPECT_NE(problems[0].why.find("16-bit"), std::string::npos) << problems[0].why;
}

// Index r of the module's arrays is socket 3 - r. Sockets 1 and 3 were left out by the completion
// (their RHSA kept the type 0 it was handed out with), sockets 0 and 2 were made live.
TEST(ReviewDmar, TheTableHoldsTheLiveUnitsWithSocketZeroLastAndSumsToZero) {
  sim::DmarData::Contents c;
  // Gives every index its own base, so socket 0 at index 3 gets 0x4000, the value checked below.
  for (size_t r = 0; r < 4; ++r) c.drhd[r].base = 0x1000 * (r + 1), c.rhsa[r] = {3, 20, 0x1000 * (r + 1), uint32_t(r)};
  // With indexes 0 and 2 dropped, index 1 (socket 2) and index 3 (socket 0) remain, in that order.
  c.rhsa[0].type = 0;  // socket 3
  c.rhsa[2].type = 0;  // socket 1
  c.drhd[3].flags = 1;
  c.atsr.type = 2;
  // The only scope is expected under socket 0's unit, where its 8 bytes make that unit 24 bytes
  // long. Its seventh byte, 0x05, is the device number.
  c.scopes[0] = {0x04, 0x00, 0x00, 0x03, 0x02, 0x00, 0x05, 0x04};
  const DmarTableView d = AssembleDmar({}, c);
  ASSERT_EQ(d.units.size(), 2u);
  EXPECT_EQ(d.units[0].socket, 2u);
  EXPECT_EQ(d.units[1].socket, 0u);
  EXPECT_EQ(d.units[1].base, 0x4000u);
  ASSERT_EQ(d.units[1].scopes.size(), 1u);
  EXPECT_EQ(d.units[1].scopes[0].device, 0x05);
  // Header 48, two units (16, 16 + 8), ATSR 8, two RHSA 20 each.
  EXPECT_EQ(d.bytes.size(), 48u + 16 + 24 + 8 + 40);
  // The table length is little-endian from byte 4. Reading two of its bytes is enough for the
  // expected 136.
  EXPECT_EQ(d.bytes[4] | d.bytes[5] << 8, static_cast<int>(d.bytes.size()));
  uint8_t sum = 0;
  // The cast keeps the sum modulo 256, which an ACPI table's checksum byte must bring to zero.
  for (uint8_t b : d.bytes) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
}

TEST(ReviewAcpiexec, RefusesAPathThatCouldAddACommand) {
  std::vector<AmlEvaluation> results;
  std::string error;
  // The text after the semicolon could be read as a second command. The error must name the path
  // as the reason for refusal.
  EXPECT_FALSE(EvaluateAml({0}, {"\\_SB_.UNC0._STA; quit"}, &results, &error));
  EXPECT_NE(error.find("not an ACPI name path"), std::string::npos);
}

TEST(BootTrace, OneOrderedListOfEveryKindEachWithItsStep) {
  const json doc = BootJson({"--trace", "--signal", "dmar", "--signal", "ready-to-boot"});
  ASSERT_TRUE(doc["trace"].is_array());
  std::set<std::string> kinds;
  bool setup_read = false, script_values = false, acpi = false, descriptor = false;
  // For first_script, 0 means none seen yet, while last_read is overwritten by each later read.
  size_t first_script = 0, last_read = 0;
  for (size_t i = 0; i < doc["trace"].size(); ++i) {
    const json& e = doc["trace"][i];
    kinds.insert(e["kind"]);
    ASSERT_TRUE(e["step"].is_string());
    ASSERT_TRUE(e["phase"].is_string());
    if (e["kind"] == "service") {
      ASSERT_TRUE(e["args"].is_object());
      ASSERT_TRUE(e["status_name"].is_string());
      // A read of "Setup" must carry the step GetVariableAlloc; the flag makes sure that at least
      // one such read was present, since the check would otherwise never run.
      if (e["service"] == "GetVariable" && e["args"]["variable"] == "Setup") {
        setup_read = true;
        EXPECT_EQ(e["step"], "GetVariableAlloc");
      }
      if (e["service"] == "GetMemorySpaceDescriptor") {
        descriptor = true;
        EXPECT_EQ(e["step"], "ReserveFixedResources");
      }
      if (e["service"] == "AcpiSdt.GetAcpiTable" || e["service"] == "AcpiSupport.GetAcpiTable") acpi = true;
    }
    if (e["kind"] == "boot-script") {
      if (first_script == 0) first_script = i;
      EXPECT_EQ(e["opcode"].get<std::string>().rfind("EFI_BOOT_SCRIPT_", 0), 0u);
      script_values = script_values || !e["values"].empty();
    }
    if (e["kind"] == "read") last_read = i;
  }
  // Set equality demands that each of the four kinds occurs and that no other does.
  EXPECT_EQ(kinds, (std::set<std::string>{"service", "read", "write", "boot-script"}));
  EXPECT_TRUE(setup_read && script_values && acpi && descriptor);
  EXPECT_LT(first_script, last_read);  // interleaved in one order, not one list after another
  EXPECT_FALSE(BootJson({}).contains("trace"));
}

TEST(BootDmarOut, WritesATableThatIaslDecodes) {
  const std::string dir = ScratchDir();
  const std::string table = dir + "/dmar.dat";
  const CliRun run = Cli({"boot", "--signal", "dmar", "--dmar-out", table});
  ASSERT_EQ(run.status, kExitBooted) << run.err;
  // Changes into the scratch directory so that the dmar.dsl read below is written there. iasl must
  // be on the PATH, or the command fails and the test with it.
  const std::string command = "cd '" + dir + "' && iasl -d dmar.dat >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir + "/dmar.dsl");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Hardware Unit Definition"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Root Port ATS Capability"), std::string::npos);
  // iasl can decode a table with a bad checksum and only remark on it in the listing, so the text
  // is searched as well as the exit status checked.
  EXPECT_EQ(text.str().find("Incorrect"), std::string::npos) << "checksum or length: " << text.str();

  // No DMAR data interface: nothing to write.
  const CliRun none = Cli({"boot", R"({"base": "default", "providers": {"dmar_data": false}})", "--dmar-out",
                        dir + "/none.dat"});
  // Asking for a table that cannot be produced must end in the output failure status, not in the
  // status of a plain successful boot.
  EXPECT_EQ(none.status, kExitOutputFailed) << none.err;
}

}  // namespace
}  // namespace harness
