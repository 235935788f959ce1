// iioinit-sim end to end: exit statuses, the JSON report's members and types, the order of the
// actions, the NVRAM round trip and the DSDT written for the ACPI tools.
#include "harness/commands/cli.h"
#include "tests/tools/cli_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace harness {
namespace {

using json = nlohmann::json;

// Checks the simulator's command line from outside, by its exit status, its text or JSON report
// and the files it leaves behind. Some tests start the built binary through a shell, which gives
// real process statuses and redirections; the others call RunCli inside the test process, many of
// them through BootJson, which also expects the boot status before it parses the report. Board and
// NVRAM text is first written to the test's scratch directory and its path passed as an argument.
// Values are then picked out of the parsed report by variable name and byte offset. The scratch
// directory is the state that runs within one test share, so a later run sees, or overwrites, what
// an earlier one left there.
CliRun RunInProcess(std::initializer_list<std::string> args) { return RunIioinitSim(args); }

// Runs the built binary through the shell; stdout and stderr go to files.
CliRun RunBinary(const std::string& args) {
  // The directory belongs to the test and process, not to the call, so a second run in the same
  // test replaces cli.out and cli.err. That is harmless because both are read back before
  // returning.
  const std::string dir = ScratchDir();
  // The arguments are pasted in unquoted and the shell splits them, so a caller must put its own
  // single quotes around inline JSON or an empty argument.
  const std::string command = std::string(IIOINIT_BINARY_DIR) + "/iioinit-sim " + args + " >" + dir + "/cli.out 2>" +
                              dir + "/cli.err";
  CliRun run;
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not the exit code: an exit with 2 has to be unpacked by
  // WEXITSTATUS. A process ended by a signal gives -1, which matches none of the expected
  // statuses.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream o(dir + "/cli.out"), e(dir + "/cli.err");
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  run.out = os.str();
  run.err = es.str();
  return run;
}

// Returns the full path, ready to use as an argument. Writing the same name again in one test
// replaces the earlier text, which the board-knob loop relies on.
std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a run opens it.
  std::ofstream(path) << text;
  return path;
}

// Tests the form only: a string that begins with 0x. The type is checked first, so a number or a
// missing-value null gives false instead of a throw from get.
bool IsHex(const json& v) { return v.is_string() && v.get<std::string>().rfind("0x", 0) == 0; }

// Returns the first entry with that name, or null. The pointer goes into the caller's document, so
// it is valid only while that document lives and is unchanged.
const json* FindVariable(const json& list, const std::string& name) {
  for (const json& v : list) {
    if (v["name"] == name) return &v;
  }
  return nullptr;
}

// The data is plain hex with two digits per byte and no prefix, so byte 150 is read from
// characters 300 and 301. An offset just past the end gives an empty substring, on which stoul
// throws.
uint8_t DataByte(const json& variable, size_t offset) {
  const std::string hex = variable["data"].get<std::string>();
  return static_cast<uint8_t>(std::stoul(hex.substr(2 * offset, 2), nullptr, 16));
}

TEST(CliBinary, BadBoardExitsWithStatusTwoNamingTheField) {
  // The first socket is empty and accepted, so the error must carry index 1, counted from zero;
  // 300 is above the largest one-byte value, 255.
  const std::string path = WriteTemp("bad-board.json", R"({"platform_record": {"sockets": [{}, {"iio_bus": 300}]}})");
  const CliRun run = RunBinary("boot " + path);
  // The literal 2 pins the number a calling script sees, where kExitUsage would follow a change to
  // the constant.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(path + ": platform_record.sockets[1].iio_bus: 300 is out of range 0..255"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");  // nothing booted, nothing reported
}

TEST(CliBinary, ReadmeCommandPrintsAReadableReportOfTheDefaultBoard) {
  const CliRun run = RunBinary("boot");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("IioInitDriver on board \"default"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Entry point  EFI_"), std::string::npos);
  EXPECT_NE(run.out.find("B980C346-4A52-4A3B-9AE3-2871EFE451B5  IioPlatformDataProtocol"), std::string::npos);
  EXPECT_NE(run.out.find("S3 boot script ("), std::string::npos);
}

TEST(Cli, UsageErrorsExitWithStatusTwo) {
  // Among these, 70000 lies beyond the 1977 bytes of Setup, 256 does not fit in one byte, and
  // fw-open lacks the descriptor number that fw-open:1 carries. The last, empty entry runs the
  // tool with no command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"boot", "--signal", "reboot"},
                                                                {"boot", "--smm", "unlock"},
                                                                {"boot", "--smm", "fw-open"},
                                                                {"boot", "--install-pci-io", "00:20.0"},
                                                                {"boot", "--set-setup", "70000=1"},
                                                                {"boot", "--set-setup", "12=256"},
                                                                {"boot", "--no-such-option"},
                                                                {"boot", "/no/such/board.json"},
                                                                {}}) {
    // argv borrows the characters held by args, so args must outlive the call and stay unmodified
    // during it.
    std::vector<const char*> argv = {"iioinit-sim"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitUsage)
        << (args.empty() ? "" : args.back()) << ": " << err.str();
    // The text report has an Entry point line, so its absence shows that no boot was reported.
    EXPECT_EQ(out.str().find("Entry point"), std::string::npos);
  }
}

TEST(Cli, JsonReportHasEveryMemberWithItsType) {
  // The signal supplies the single entry expected in actions, and --s3 is there for the s3 member
  // read at the end.
  const json doc = BootJson({"--signal", "ready-to-boot", "--s3"});
  EXPECT_TRUE(IsHex(doc["entry_status"]));

  ASSERT_TRUE(doc["status_codes"].is_array());
  bool progress = false;
  for (const json& c : doc["status_codes"]) {
    EXPECT_TRUE(IsHex(c["type"]) && IsHex(c["value"])) << c;
    // These are string comparisons, so they depend on the report printing hex without leading
    // zeros: 0x68005, not 0x00068005.
    progress = progress || (c["type"] == "0x1" && c["value"] == "0x68005");
  }
  EXPECT_TRUE(progress) << "the start-up progress code 0x00068005 is missing";

  bool record_protocol = false;
  for (const json& p : doc["protocols"]) record_protocol = record_protocol || p["guid"] == "B980C346-4A52-4A3B-9AE3-2871EFE451B5";
  EXPECT_TRUE(record_protocol);

  ASSERT_FALSE(doc["variable_writes"].empty());
  for (const json& w : doc["variable_writes"]) {
    EXPECT_TRUE(w["name"].is_string() && w["guid"].is_string() && IsHex(w["attributes"])) << w;
    // Fatal, unlike its neighbours, because the next check converts size to a number. With two
    // digits per byte, Setup's 1977 bytes must give 3954 characters.
    ASSERT_TRUE(w["size"].is_number_unsigned()) << w;
    EXPECT_EQ(w["data"].get<std::string>().size(), 2 * w["size"].get<size_t>()) << w;
    EXPECT_TRUE(w["phase"].is_string());
  }
  const json* setup = FindVariable(doc["variables"], "Setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ((*setup)["size"], 1977);
  // The writes checked above carry the phase that caused them; an entry of the resulting store has
  // no such member.
  EXPECT_FALSE(setup->contains("phase"));

  ASSERT_FALSE(doc["boot_script"].empty());
  const std::vector<std::string> opcodes = {"MEM_WRITE", "MEM_READ_WRITE", "PCI_CONFIG_WRITE", "PCI_CONFIG_READ_WRITE"};
  for (const json& e : doc["boot_script"]) {
    EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), e["opcode"]), opcodes.end()) << e;
    EXPECT_TRUE(e["form"] == "save_state" || e["form"] == "framework") << e;
    EXPECT_TRUE(e["width"] == 8 || e["width"] == 16 || e["width"] == 32 || e["width"] == 64) << e;
    EXPECT_TRUE(IsHex(e["address"]) && e["count"].is_number_unsigned()) << e;
    // The substring is found in MEM_READ_WRITE and PCI_CONFIG_READ_WRITE but not in MEM_WRITE or
    // PCI_CONFIG_WRITE. A read-modify-write needs data and mask, a plain write just a value.
    if (e["opcode"].get<std::string>().find("READ_WRITE") != std::string::npos) {
      EXPECT_TRUE(IsHex(e["data"]) && IsHex(e["mask"])) << e;
    } else {
      EXPECT_TRUE(IsHex(e["value"])) << e;
    }
    EXPECT_TRUE(e["phase"].is_string());
  }

  ASSERT_FALSE(doc["writes"].empty());
  for (const json& w : doc["writes"]) {
    EXPECT_TRUE(w["space"] == "mmio" || w["space"] == "pci") << w;
    EXPECT_TRUE(w["width"].is_number_unsigned() && IsHex(w["address"]) && IsHex(w["value"]) && w["phase"].is_string()) << w;
  }
  EXPECT_FALSE(doc.contains("accesses"));  // reads only with --trace
  EXPECT_TRUE(doc["gcd"].is_array());
  for (const json& g : doc["gcd"]) EXPECT_TRUE(g["service"].is_string() && IsHex(g["base"]) && IsHex(g["status"])) << g;

  ASSERT_EQ(doc["actions"].size(), 1u);
  EXPECT_EQ(doc["actions"][0]["action"], "signal ready-to-boot");
  EXPECT_TRUE(IsHex(doc["actions"][0]["status"]));

  ASSERT_TRUE(doc["s3"]["differences"].is_array());
  // An empty list passes: the test fixes the shape of a difference, not whether replay produces
  // one.
  for (const json& d : doc["s3"]["differences"]) {
    EXPECT_TRUE((d["space"] == "mmio" || d["space"] == "pci") && d["width"].is_number_unsigned() && IsHex(d["address"]) &&
                IsHex(d["boot"]) && IsHex(d["replayed"]))
        << d;
  }
}

TEST(Cli, TraceAddsTheReadsInOrder) {
  const json doc = BootJson({"--trace"});
  ASSERT_TRUE(doc["accesses"].is_array());
  size_t reads = 0, writes = 0;
  for (const json& a : doc["accesses"]) {
    // Each comparison adds 0 or 1, so an access of some other kind would count in neither total.
    reads += a["kind"] == "read";
    writes += a["kind"] == "write";
  }
  EXPECT_GT(reads, 0u);
  // The traced writes must agree in number with the separate writes list, so tracing neither drops
  // nor repeats one.
  EXPECT_EQ(writes, doc["writes"].size());
}

// The phase of each entry names the action that caused it; order on the command line is order of
// execution. Setup byte 150 is a per-port option of socket 0 (valid on the default board), so a
// Setup-change signal after the change asks for a reset, and one before it does not.
TEST(Cli, ActionsRunInCommandLineOrder) {
  // Counts the writes of the reset-request variable, so the test can tell no request from exactly
  // one.
  auto reset_requests = [](const json& doc) {
    size_t n = 0;
    for (const json& w : doc["variable_writes"]) n += w["name"] == "CspResetType";
    return n;
  };
  // Here the signal is handled while Setup is still unchanged, and the later edit raises no signal
  // of its own, hence no request.
  const json before = BootJson({"--signal", "setup-change", "--set-setup", "150=0"});
  const json after = BootJson({"--set-setup", "150=0", "--signal", "setup-change"});
  EXPECT_EQ(reset_requests(before), 0u);
  EXPECT_EQ(reset_requests(after), 1u);
  ASSERT_EQ(after["actions"].size(), 2u);
  EXPECT_EQ(after["actions"][0]["action"], "set-setup 150=0");
  // value() falls back to an empty string when the member is absent, so a missing old value fails
  // the comparison instead of throwing.
  EXPECT_EQ(after["actions"][0].value("old", ""), "0x01");
  EXPECT_EQ(DataByte(*FindVariable(after["variables"], "Setup"), 150), 0);
  for (const json& w : after["variable_writes"]) {
    if (w["name"] == "CspResetType") {
      // The write must be charged to the signal, not to the set-setup action before it: the edit
      // alone requests nothing.
      EXPECT_EQ(w["phase"], "signal setup-change");
    }
  }
}

TEST(Cli, RepeatedActionsGetTheirOwnPhase) {
  const json doc = BootJson({"--signal", "ready-to-boot", "--signal", "ready-to-boot"});
  ASSERT_EQ(doc["actions"].size(), 2u);
  EXPECT_EQ(doc["actions"][0]["action"], "signal ready-to-boot");
  // The number keeps the two runs apart, since entries elsewhere in the report refer to an action
  // by this text as their phase.
  EXPECT_EQ(doc["actions"][1]["action"], "signal ready-to-boot (2)");
}

// The SMM actions reach the installed interfaces; each one reports every socket's SMRAM control
// register, the map's RegionState and both instances' members as the call left them. The default
// board's control register (uncore D12:F6 +0x4C on buses 0xFF and 0x7F) powers on as 0x02.
TEST(Cli, SmmActionsReportTheSmramStateAfterEachCall) {
  const json doc = BootJson({"--smm", "open", "--smm", "fw-lock:0", "--smm", "lock", "--smm", "fw-open:1",
                             "--smm", "fw-lock:2", "--smm", "capabilities"});
  ASSERT_EQ(doc["actions"].size(), 6u);
  // One row per action, in command-line order. The control value and RegionState describe state
  // both interfaces share, while the four flags belong to the separate instances: after open only
  // the pi flag is set, and fw-open:1 later sets its own without changing the register.
  struct Expected {
    const char* status;
    const char* control;
    const char* region_state;
    bool pi_open, pi_lock, fw_open, fw_lock;
  };
  // From the power-on 0x02, opening adds bits 6 and 3: 0x02 + 0x40 + 0x08 = 0x4A. Status
  // 0x800000000000000F is EFI_ACCESS_DENIED and 0x8000000000000002 is EFI_INVALID_PARAMETER.
  // Refused calls leave every column but the status as in the row before.
  const Expected expected[] = {
      {"0x0", "0x4A", "0x1", true, false, false, false},                   // open
      {"0x800000000000000F", "0x4A", "0x1", true, false, false, false},    // fw-lock:0 while open
      {"0x800000000000000F", "0x4A", "0x1", true, false, false, false},    // lock while open
      {"0x0", "0x4A", "0x1", true, false, true, false},                    // fw-open:1
      {"0x8000000000000002", "0x4A", "0x1", true, false, true, false},     // fw-lock:2, no such descriptor
      {"0x0", "0x4A", "0x1", true, false, true, false},                    // capabilities
  };
  for (size_t i = 0; i < 6; ++i) {
    // Adds the action's name to a failure message, since the assertions are the same for all six
    // rows.
    SCOPED_TRACE(doc["actions"][i]["action"].get<std::string>());
    const json& a = doc["actions"][i];
    EXPECT_EQ(a["status"], expected[i].status);
    const json& smram = a["smram"];
    ASSERT_EQ(smram["sockets"].size(), 2u);
    EXPECT_EQ(smram["sockets"][0]["control_at"], "FF:0C.6 +0x04C");
    EXPECT_EQ(smram["sockets"][1]["control_at"], "7F:0C.6 +0x04C");
    for (const json& socket : smram["sockets"]) EXPECT_EQ(socket["control"], expected[i].control);
    for (const json& d : smram["smram_map"]) EXPECT_EQ(d["region_state"], expected[i].region_state);
    EXPECT_EQ(smram["smm_access2"]["open_state"], expected[i].pi_open);
    EXPECT_EQ(smram["smm_access2"]["lock_state"], expected[i].pi_lock);
    EXPECT_EQ(smram["framework_smm_access"]["open_state"], expected[i].fw_open);
    EXPECT_EQ(smram["framework_smm_access"]["lock_state"], expected[i].fw_lock);
  }
  // The default board's map has two descriptors, numbered 0 and 1, of four 8-byte fields each: 2 *
  // 32 = 64 bytes.
  EXPECT_EQ(doc["actions"][5]["size"], 64);
}

// Locked SMRAM stays closed: the open after the lock is refused and leaves the open bit clear.
TEST(Cli, OpenAfterLockIsDeniedWithSmramStillClosed) {
  const CliRun run = RunBinary("boot --smm lock --smm open");
  // A refused SMM call is a result inside the report, so the tool itself still exits with 0.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("smm open: EFI_ACCESS_DENIED"), std::string::npos) << run.out;
  // Cuts off the report of the preceding lock, which could otherwise satisfy the checks below. If
  // the heading is missing, substr throws and the test fails.
  const std::string after_open = run.out.substr(run.out.find("smm open:"));
  // 0x12 is the power-on 0x02 plus the lock bit 0x10; the open bit 0x40 is clear.
  EXPECT_NE(after_open.find("FF:0C.6 +0x04C = 0x12 (not open, locked)"), std::string::npos) << after_open;
  EXPECT_NE(after_open.find("7F:0C.6 +0x04C = 0x12 (not open, locked)"), std::string::npos) << after_open;
  EXPECT_NE(after_open.find("SmramMap RegionState: 0x04 (LOCKED), 0x04 (LOCKED)"), std::string::npos);
}

TEST(Cli, NvramCarriesTheStoreIntoTheNextBoot) {
  const std::string nvram = ScratchDir() + "/nvram.txt";
  // A leftover file would be loaded as the store of the first boot. Removing a file that does not
  // exist is not an error.
  std::filesystem::remove(nvram);
  const json first = BootJson({"--nvram", nvram, "--set-setup", "293=0"});
  ASSERT_TRUE(std::filesystem::exists(nvram));
  EXPECT_EQ(DataByte(*FindVariable(first["variables"], "Setup"), 293), 0);

  // The board says 1; the second boot starts from what the first one stored.
  const json second = BootJson({"--nvram", nvram});
  EXPECT_EQ(DataByte(*FindVariable(second["variables"], "Setup"), 293), 0);

  // The control run: without the file, byte 293 is the board's 1, so the 0 in the second boot can
  // only have come from the stored variables.
  const json fresh = BootJson({});
  EXPECT_EQ(DataByte(*FindVariable(fresh["variables"], "Setup"), 293), 1);
}

TEST(Cli, UnreadableNvramFileIsAUsageError) {
  // The file opens and reads normally; it is the content that cannot be parsed. The tool must
  // report that instead of booting with an empty store.
  const std::string nvram = WriteTemp("broken-nvram.txt", "this is not an NVRAM file\n");
  const CliRun run = RunInProcess({"boot", "--nvram", nvram});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_NE(run.err.find("--nvram"), std::string::npos);
}

// The board's variable store limits bind the board's own variables and what --nvram loads: either
// not fitting is a usage error naming what did not fit, before anything boots.
TEST(Cli, VariablesThatDoNotFitTheBoardsStoreAreRefused) {
  // Setup is 1977 bytes of data and 12 of name.
  const std::string tight = WriteTemp("tight-store.json", R"({"base": "default", "variable_store": {"max_variable_size": 1988}})");
  // The name counts towards the limit: 1977 + 12 = 1989, one byte more than the 1988 allowed. The
  // 12 are five letters and a terminator at two bytes each.
  CliRun run = RunInProcess({"boot", tight});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_NE(run.err.find("setup is larger than variable_store.max_variable_size (1988"), std::string::npos) << run.err;

  // A limit of exactly 1989 admits Setup, so the bound is inclusive and a refusal in the next run
  // must come from the loaded file.
  const std::string fits = WriteTemp("fitting-store.json", R"({"base": "default", "variable_store": {"max_variable_size": 1989}})");
  // 3980 hex digits make 1990 bytes of data, over the limit of 1989 even before the name is added.
  const std::string nvram = WriteTemp("big-variable.nvram", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 0x00000007 Big " +
                                                                std::string(2 * 1990, '0') + "\n");
  run = RunInProcess({"boot", fits, "--nvram", nvram});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_NE(run.err.find("--nvram"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"Big\""), std::string::npos) << run.err;

  // The same board boots without the file, which shows that the board was not what the previous
  // run refused.
  run = RunInProcess({"boot", fits});
  EXPECT_EQ(run.status, kExitBooted) << run.err;
}

// Every file the tool reads or writes: a directory, a device, a file that never ends or one that
// is too large is refused with one line naming the file, exit status 2, before anything boots, and
// the --nvram file is left as it was.
struct HostileFile {
  const char* name;
  // Each string goes into a shell line as it stands, so inline JSON and empty paths carry their
  // own single quotes.
  std::vector<std::string> args;  // "@NVRAM" stands for the scratch NVRAM file
  // A part of the expected error text, searched for in stderr, so it may leave out the scratch
  // path.
  std::string message;
};

TEST(CliBinary, HostileFilesAreRefusedBeforeTheBoot) {
  const std::string dir = ScratchDir();
  const std::string nvram = dir + "/store.txt";
  const std::string big = dir + "/big.json";
  {
    std::ofstream out(big);
    // 17 MiB of padding exceeds the 16 MiB limit, and the text is otherwise well-formed JSON, so
    // size is the reason left to refuse it. The enclosing block closes the stream before the tool
    // runs.
    out << "{\"name\": \"" << std::string(17u << 20, 'x') << "\"}";
  }
  const std::string board = dir + "/board.json";
  std::ofstream(board) << "{\"name\": \"a board\"}";
  const std::string dsdt = dir + "/dsdt.aml";
  // Works on a copy because one case names this file as an output, and a failure there must not
  // damage the built table. Without overwrite_existing, a leftover copy would make copy_file
  // throw.
  std::filesystem::copy_file(std::string(IIOINIT_BINARY_DIR) + "/boards/default_dsdt.aml", dsdt,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string short_table = dir + "/short.aml";
  std::ofstream(short_table) << "SSDT";
  const std::string board_with_dsdt = "'{\"acpi\":{\"dsdt\":\"" + dsdt + "\"}}'";
  const std::vector<HostileFile> cases = {
      {"board is a directory", {"/tmp"}, "/tmp: is a directory, not a file"},
      {"board never ends", {"/dev/zero"}, "/dev/zero: is a device, not a file"},
      {"board too large", {big}, "big.json: is larger than 16 MiB"},
      {"DSDT is a directory", {"'{\"acpi\":{\"dsdt\":\"/tmp\"}}'"}, "acpi.dsdt: /tmp: is a directory, not a file"},
      {"extra table is a device", {"'{\"acpi\":{\"tables\":[{\"path\":\"/dev/zero\"}]}}'"}, "/dev/zero: is a device"},
      {"duplicate key", {"'{\"cpu\":{\"signature\":\"bogus\",\"signature\":1}}'"}, "key \"signature\" appears twice"},
      {"DSDT output is a device", {"--dsdt-out", "/dev/full"}, "--dsdt-out /dev/full: is a device, not a file"},
      {"DSDT output is a directory", {"--dsdt-out", "/tmp"}, "--dsdt-out /tmp: is a directory, not a file"},
      {"NVRAM is a directory", {"--nvram", "/tmp"}, "--nvram /tmp: is a directory, not a file"},
      {"NVRAM is a device", {"--nvram", "/dev/zero"}, "--nvram /dev/zero: is a device, not a file"},
      {"NVRAM path is empty", {"--nvram", "''"}, "--nvram: an empty path"},
      {"DSDT output path is empty", {"--dsdt-out", "''"}, "--dsdt-out: an empty path"},
      {"DSDT output is the board file", {board, "--dsdt-out", board}, "--dsdt-out " + board + ": is the board file"},
      {"DSDT output is the DSDT read", {board_with_dsdt, "--dsdt-out", dsdt}, ": is acpi.dsdt, which the boot reads"},
      {"DSDT output is the NVRAM file", {"--dsdt-out", nvram}, ": is the --nvram file too"},
      {"extra table shorter than its header", {"'{\"acpi\":{\"tables\":[{\"path\":\"" + short_table + "\"}]}}'"},
       "acpi.tables[0]: " + short_table + ": ACPI table of 4 bytes is shorter than its 36-byte header"},
  };
  for (const HostileFile& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each case, so a file damaged in one round does not make the following ones
    // fail.
    std::ofstream(nvram) << "# IioInitDriver NVRAM\n";
    const bool names_nvram = std::find(c.args.begin(), c.args.end(), "--nvram") != c.args.end();
    // Cases that do not name --nvram get the scratch store added, so its survival is tested with
    // them too. It also sets up the clash in the NVRAM output case, which passes the same path to
    // --dsdt-out.
    std::string args = names_nvram ? "boot" : "boot --nvram " + nvram;
    for (const std::string& a : c.args) args += " " + a;
    const CliRun run = RunBinary(args);
    EXPECT_EQ(run.status, kExitUsage) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Counting newlines holds the tool to a single, terminated message: a second complaint or a
    // usage text would raise the count.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << "something booted";
    std::ifstream in(nvram);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "# IioInitDriver NVRAM\n") << "the NVRAM file was written";
  }
  // The inputs an output was refused for are as they were.
  std::ifstream in(board);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "{\"name\": \"a board\"}");
  // Compares sizes with the built table, which is enough to notice truncation or a table of
  // another length, though not a same-length rewrite.
  EXPECT_EQ(std::filesystem::file_size(dsdt), std::filesystem::file_size(std::string(IIOINIT_BINARY_DIR) + "/boards/default_dsdt.aml"));
}

TEST(CliBinary, AReportThatCannotBeWrittenExitsWithStatusOne) {
  for (const char* command : {"boot", "boot --json", "checks", "sweep -j 1 --vary cpu.signature=0x306E4"}) {
    SCOPED_TRACE(command);
    const int raw =
        std::system((std::string(IIOINIT_BINARY_DIR) + "/iioinit-sim " + command + " >/dev/full 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), kExitOutputFailed);
  }
}

TEST(Cli, AFailedDsdtWriteAfterTheBootExitsWithStatusOneAndLeavesNoPartialFile) {
  // ScratchDir creates just its own directory, so the parent of the output path is absent and the
  // file cannot be opened.
  const std::string dir = ScratchDir() + "/no-such-dir";
  const CliRun run = RunInProcess({"boot", "--dsdt-out", dir + "/dsdt.aml"});
  // Unlike an output path refused up front with the usage status, this failure appears after the
  // boot, so the report must still be printed.
  EXPECT_EQ(run.status, kExitOutputFailed) << run.err;
  EXPECT_NE(run.err.find("dsdt.aml: cannot write"), std::string::npos) << run.err;
  EXPECT_FALSE(run.out.empty()) << "the boot ran and is reported";
}

TEST(Cli, DsdtOutWritesATableTheAcpiToolsRead) {
  const std::string dir = ScratchDir();
  const std::string aml = dir + "/dsdt.aml";
  const CliRun run = RunInProcess({"boot", "--signal", "ready-to-boot", "--dsdt-out", aml});
  ASSERT_EQ(run.status, kExitBooted) << run.err;
  std::ifstream in(aml, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fatal, because the signature and length below are read by index; 36 bytes is the size of the
  // standard ACPI table header.
  ASSERT_GE(bytes.size(), 36u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "DSDT");
  // The header stores the table length in bytes 4 to 7, lowest byte first: 34 12 00 00 would mean
  // 0x1234. It must match the file size, so a cut-off or padded file fails.
  EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, static_cast<int>(bytes.size()));

  // Skipping leaves the test at this point; the signature and length checks above have run by then
  // even on a machine without the tool.
  if (std::system("command -v iasl >/dev/null 2>&1") != 0) GTEST_SKIP() << "iasl is not installed";
  // Changing directory first keeps the disassembly, dsdt.dsl, and the log in the scratch
  // directory, where the next lines look for them.
  const std::string command = "cd " + dir + " && iasl -d dsdt.aml >iasl.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream dsl(dir + "/dsdt.dsl");
  std::stringstream text;
  text << dsl.rdbuf();
  // The two Name entries stop at the comma, so the test requires the objects to exist whatever
  // values they hold.
  for (const char* name : {"Device (UNC0)", "Name (UBN0,", "Name (VTD3,"}) {
    EXPECT_NE(text.str().find(name), std::string::npos) << name;
  }
}

TEST(Cli, BoardKnobsReachTheDriver) {
  struct Case {
    const char* board;
    const char* entry_status;
  };
  // An error from the driver's entry point still counts as a completed boot for the tool: BootJson
  // expects kExitBooted for every board here, and the error shows only in entry_status. The last
  // board injects a status for one protocol lookup, and the driver must return that same status.
  for (const Case& c : {
           Case{R"({"base": "default"})", "0x0"},
           // No platform HOB: the start-up sequence ends with EFI_NOT_FOUND.
           Case{R"({"base": "default", "platform_record": null})", "0x800000000000000E"},
           // Without the S3 save-state protocol the lookup's status is returned.
           Case{R"({"base": "default", "providers": {"s3_save_state": false}})", "0x800000000000000E"},
           Case{R"({"base": "default", "faults": [{"service": "LocateProtocol",
                   "argument": "2F707EBB-4A1A-11D4-9A38-0090273FC14D", "status": "0x8000000000000007"}]})",
                "0x8000000000000007"},
       }) {
    const std::string path = WriteTemp("knob.json", c.board);
    const json doc = BootJson({path});
    EXPECT_EQ(doc["entry_status"], c.entry_status) << c.board;
  }
}

}  // namespace
}  // namespace harness
