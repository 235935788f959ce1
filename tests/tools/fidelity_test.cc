// The simulator, the report and the command line tell the truth about the board and the boot:
// hardware that holds what it holds, board entries that mean what they say, and inputs that can
// only mislead refused with exit status 2.
#include "harness/commands/cli.h"
#include "tests/tools/cli_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/board/board_json.h"
#include "harness/commands/acpiexec.h"
#include "harness/report/format.h"
#include "harness/board/embedded_boards.h"
#include "harness/machine/build_machine.h"
#include "sim/acpi_tables.h"
#include "sim/pci_config.h"

namespace harness {
namespace {

using json = nlohmann::json;

CliRun RunCommand(std::initializer_list<std::string> args) { return RunIioinitSim(args); }

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::unique_ptr<sim::Machine> Build(const std::string& board_text) {
  LoadResult loaded = LoadBoard(board_text);
  EXPECT_TRUE(loaded) << loaded.error;
  if (!loaded) return nullptr;
  std::string error;
  std::unique_ptr<sim::Machine> machine = BuildMachine(*loaded.board, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// Socket 1's SMRAM control register is locked at power-on, socket 0's is not. Open and Close test
// every socket they would write, find socket 1 locked and answer EFI_DEVICE_ERROR without writing
// any register, so no success is reported that the hardware does not hold; the report names no
// socket left locked behind a success.
TEST(Fidelity, SmramControlLockOnAnotherSocketFailsOpenAndClose) {
  const std::string board = R"({"base": "default",
      "pci": [{"bus": "0x7F", "device": 12, "function": 6, "config8": {"0x4C": "0x12"}}]})";
  for (const char* op : {"open", "close"}) {
    const json doc = BootJson({board, "--smm", op});
    ASSERT_EQ(doc["actions"].size(), 1u);
    const json& action = doc["actions"][0];
    EXPECT_EQ(action["status"], "0x8000000000000007") << op;
    EXPECT_EQ(action["smram"]["sockets"][0]["control"], "0x2") << op;
    EXPECT_EQ(action["smram"]["sockets"][1]["control"], "0x12") << op;
    EXPECT_FALSE(action.contains("sockets_left_locked")) << op;
  }

  // Without a locked socket Open succeeds and nothing is named.
  const json plain = BootJson({"--smm", "open"});
  EXPECT_EQ(plain["actions"][0]["status"], "0x0");
  EXPECT_EQ(plain["actions"][0]["sockets_left_locked"], json::array());
}

// After the driver's own Lock, a later write to the register (here by a boot-script replay on the
// reset machine, which starts unlocked) and within the boot (an Open) cannot clear the lock.
TEST(Fidelity, SmramLockSetByTheDriverHoldsUntilReset) {
  std::unique_ptr<sim::Machine> machine = Build(R"({"base": "default"})");
  ASSERT_NE(machine, nullptr);
  sim::PciConfig& pci = machine->pci();
  const sim::PciFunction control{0xFF, 12, 6};
  pci.Write(control, 0x4C, 8, 0x12);  // Lock's value
  pci.Write(control, 0x4C, 8, 0x4A);  // an Open that ignored the lock
  EXPECT_EQ(pci.Read(control, 0x4C, 8), 0x1Au);
  pci.Reset();
  EXPECT_EQ(pci.Read(control, 0x4C, 8), 0x02u);
}

// A function the board marks absent stays absent, even where a VT-d unit of the board sits on it:
// it reads all ones, and the unit has no register window.
TEST(Fidelity, AFunctionMarkedAbsentStaysAbsentUnderItsVtdUnit) {
  std::unique_ptr<sim::Machine> machine =
      Build(R"({"base": "default", "pci": [{"bus": 0, "device": 5, "function": 0, "present": false}]})");
  ASSERT_NE(machine, nullptr);
  EXPECT_FALSE(machine->pci().IsPresent({0, 5, 0}));
  EXPECT_EQ(machine->pci().Read({0, 5, 0}, 0xD0, 32), 0xFFFFFFFFu);
  EXPECT_EQ(machine->pci().Read({0, 5, 0}, 0x0, 16), 0xFFFFu);
  EXPECT_TRUE(machine->pci().IsPresent({0x80, 5, 0}));  // the other unit's function is untouched
  // A unit whose function the board does not list still gets one.
  std::unique_ptr<sim::Machine> unlisted = Build(R"({"vtd": [{"bus": 3}]})");
  ASSERT_NE(unlisted, nullptr);
  EXPECT_TRUE(unlisted->pci().IsPresent({3, 5, 0}));
}

// A fault argument matches in every spelling the board format accepts, and one that can match
// nothing is refused before the boot.
TEST(Fidelity, FaultArgumentsMatchInEverySpellingOrAreRefused) {
  // 00:05.0 +0xD0 is the first SMRAM read of socket 0's TSEG set-up; its failure ends the start-up.
  for (const char* argument : {"0x500D0", "0x000500D0", "0x000500d0", "327888"}) {
    SCOPED_TRACE(argument);
    const json doc = BootJson(
        {std::string(R"({"base": "default", "faults": [{"service": "PciRead", "argument": ")") + argument + R"("}]})"});
    EXPECT_EQ(doc["entry_status"], "0x8000000000000007");
  }
  const json lower = BootJson({R"({"base": "default", "faults": [{"service": "LocateProtocol",
      "argument": "2f707ebb-4a1a-11d4-9a38-0090273fc14d"}]})"});
  EXPECT_EQ(lower["entry_status"], "0x800000000000000E");

  for (const std::string fault : {R"({"service": "PciRead", "argument": "00:05.0"})",
                                   R"({"service": "PciRead", "argument": "0x00200000"})",
                                   R"({"service": "CreateEventEx", "argument": "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"})",
                                   R"({"service": "LocateProtocol", "argument": "root bridge"})"}) {
    SCOPED_TRACE(fault);
    const CliRun run = RunCommand({"boot", R"({"base": "default", "faults": [)" + fault + "]}"});
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_NE(run.err.find("faults[0].argument: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const CliRun sweep = RunCommand({"sweep", "--vary", "fault=PciRead:00:05.0,none"});
  EXPECT_EQ(sweep.status, kExitUsage);
  EXPECT_NE(sweep.err.find("root-bridge address"), std::string::npos) << sweep.err;
}

// Inputs that cannot mean what they say are refused with exit status 2 and a message naming them,
// before anything boots.
TEST(Fidelity, MisleadingInputsAreRefusedBeforeTheBoot) {
  const std::string nul_board = WriteTemp("nul.json", std::string("{\"base\": \"default\"}\0{\"setup\": null}", 36));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"boot", nul_board}, nul_board + ": a NUL byte at offset 19"},
      {{"boot", ""}, "board: an empty path"},
      {{"checks", ""}, "board: an empty path"},
      {{"sweep", ""}, "board: an empty path"},
      {{"boot", R"({"base": "default", "setup": {"bytes": {"16": 1, "0x10": 2}}})"},
       "setup.bytes.16: offset 16 is given twice, as \"0x10\" and \"16\""},
      {{"boot", R"({"base": "default", "pci": [{"bus": 0, "device": 0, "function": 0, "config16": {"0x92": 1, "146": 1}}]})"},
       "offset 146 is given twice"},
      {{"boot", "--set-setup", "1977=1"}, "--set-setup 1977=1: Setup holds 1977 bytes, so byte 1977 does not exist"},
      {{"boot", R"({"base": "default", "setup": {"size": 100}})", "--set-setup", "100=1"}, "Setup holds 100 bytes"},
      {{"boot", R"({"base": "default", "acpi": {"dsdt": "none"}})", "--dsdt-out", ScratchDir() + "/out.aml"},
       "--dsdt-out " + ScratchDir() + "/out.aml: the board has no DSDT to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    std::vector<const char*> argv = {"iioinit-sim"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitUsage);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::ifstream(ScratchDir() + "/out.aml").good());
  // The last byte of Setup is still there to change.
  const json doc = BootJson({"--set-setup", "1976=1"});
  EXPECT_EQ(doc["actions"][0]["status"], "0x0");
}

// A derived board removes what its base sets: a null Setup byte, and a smaller Setup size that
// drops the base's bytes beyond it (the board's own bytes must still fit).
TEST(Fidelity, ADerivedBoardRemovesWhatItsBaseSets) {
  const std::string base =
      WriteTemp("base.json", R"({"base": "default", "setup": {"bytes": {"203": 1, "1500": 7}}, "pci": [
          {"bus": 0, "device": 0, "function": 0, "config8": {"0x40": "0x5A"}}]})");
  const std::string derived = WriteTemp(
      "derived.json", R"({"base": "base.json", "setup": {"size": 1000, "bytes": {"203": null}},
                          "pci": [{"bus": 0, "device": 0, "function": 0, "config8": {"0x40": null}}]})");
  LoadResult loaded = LoadBoard(derived);
  ASSERT_TRUE(loaded) << loaded.error;
  const Board& board = *loaded.board;
  ASSERT_TRUE(board.setup);
  EXPECT_EQ(board.setup->size, 1000u);
  EXPECT_EQ(board.setup->bytes.count(203), 0u);
  EXPECT_EQ(board.setup->bytes.count(1500), 0u);
  EXPECT_EQ(board.setup->bytes.at(206), 1u);  // the default board's bytes below the size stay
  EXPECT_EQ(BuildSetupBytes(*board.setup).size(), 1000u);
  for (const PciFunctionConfig& f : board.pci) {
    if (f.bus == 0 && f.device == 0 && f.function == 0) {
      EXPECT_EQ(f.config8.count(0x40), 0u);
    }
  }
  // The board's own byte beyond its own size is still refused.
  const LoadResult own = LoadBoard(R"({"base": "default", "setup": {"size": 100, "bytes": {"150": 1}}})");
  ASSERT_FALSE(own);
  EXPECT_NE(own.error.find("setup.bytes.150: offset 150 is beyond the variable size 100"), std::string::npos) << own.error;
  // The boot stores the smaller Setup.
  const json doc = BootJson({derived});
  bool found = false;
  for (const json& v : doc["variables"]) {
    if (v["name"] == "Setup") {
      found = true;
      EXPECT_EQ(v["size"], 1000);
    }
  }
  EXPECT_TRUE(found);
}

// acpiexec's value of each path in `aml`, as hex ("0xF"), or "missing", through the harness's
// evaluator (the one review uses).
std::vector<std::string> Evaluate(const std::vector<uint8_t>& aml, const std::vector<std::string>& paths) {
  std::vector<AmlEvaluation> evaluated;
  std::string error;
  EXPECT_TRUE(EvaluateAml(aml, paths, &evaluated, &error)) << error;
  std::vector<std::string> results;
  for (const std::string& path : paths) {
    std::string value = "missing";
    for (const AmlEvaluation& e : evaluated) {
      if (e.path == path && e.integer) value = Hex(*e.integer);
    }
    results.push_back(value);
  }
  return results;
}

// The default board's DSDT says which sockets exist: every bus number, 0xFF included, is one the
// driver may write into UBNn, so "no socket" is a value outside them. Socket 0's uncore bus is 0xFF.
TEST(Fidelity, DefaultDsdtShowsThePresentSocketsAfterReadyToBoot) {
  const std::string aml = ScratchDir() + "/dsdt.aml";
  const CliRun run = RunCommand({"boot", "--signal", "ready-to-boot", "--dsdt-out", aml});
  ASSERT_EQ(run.status, kExitBooted) << run.err;
  std::ifstream in(aml, std::ios::binary);
  const std::vector<uint8_t> patched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Evaluate(patched, {"\\_SB.UNC0._STA", "\\_SB.UNC1._STA", "\\_SB.UNC2._STA", "\\_SB.UNC3._STA",
                               "\\_SB.UNC0._BBN", "\\_SB.UNC1._BBN"}),
            (std::vector<std::string>{"0xF", "0xF", "0x0", "0x0", "0xFF", "0x7F"}));
  // Before ready-to-boot no socket is shown.
  const std::vector<uint8_t> before(kDefaultDsdtAml, kDefaultDsdtAml + kDefaultDsdtAmlSize);
  EXPECT_EQ(Evaluate(before, {"\\_SB.UNC0._STA"}), std::vector<std::string>{"0x0"});
}

// After an InstallMultipleProtocolInterfaces that was rolled back, the report lists nothing that
// is not installed: the SMM access interfaces go on together or not at all.
TEST(Fidelity, ARolledBackInstallationIsNotListedAsInstalled) {
  const std::string board = R"({"base": "default", "faults": [{"service": "InstallProtocolInterface",
      "argument": "3792095A-E309-4C1E-AA01-85F5655A17F1"}]})";
  const json doc = BootJson({board});
  EXPECT_EQ(doc["entry_status"], "0x8000000000000009");  // EFI_OUT_OF_RESOURCES
  ASSERT_FALSE(doc["protocols"].empty());  // the platform record's protocol stays
  for (const json& p : doc["protocols"]) {
    EXPECT_NE(p["guid"], "C2702B74-800C-4131-8746-8FB5B89CE4AC") << p;
    EXPECT_NE(p["guid"], "3792095A-E309-4C1E-AA01-85F5655A17F1") << p;
  }
  const CliRun human = RunCommand({"boot", board});
  EXPECT_EQ(human.out.find("C2702B74-800C-4131-8746-8FB5B89CE4AC"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("B980C346-4A52-4A3B-9AE3-2871EFE451B5"), std::string::npos);
}

std::string CheckLine(const std::string& out, const std::string& check) {
  const size_t at = out.find(" " + check + ": ");
  if (at == std::string::npos) return "";
  const size_t begin = out.rfind('\n', at);
  return out.substr(begin == std::string::npos ? 0 : begin + 1, out.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
}

// `checks` boots the board it is given, its socket-loop bound included, and checks a second boot
// over an NVRAM store by what the driver guarantees: "MrcNvramData" holds this boot's training
// result, whether this boot wrote it or an earlier one did.
TEST(Fidelity, ChecksFollowTheBoardAndASecondBoot) {
  const CliRun loop = RunCommand({"checks", R"({"base": "default", "socket_loop_count": 2})"});
  EXPECT_EQ(loop.status, kExitBooted) << loop.out;
  EXPECT_NE(CheckLine(loop.out, "VtdDmarEventGroup").find("socket 1 unit at 0xFBFFE000"), std::string::npos) << loop.out;

  const std::string nvram = ScratchDir() + "/nvram.bin";
  ASSERT_EQ(RunCommand({"boot", "--nvram", nvram}).status, kExitBooted);
  const auto file_bytes = [&] {
    std::ifstream in(nvram, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string stored = file_bytes();
  // The same training result but for the four bytes that are not compared: no write is due.
  const std::string same = R"({"base": "default", "training_data": {"bytes": {"12212": 1}}})";
  const CliRun second = RunCommand({"checks", same, "--nvram", nvram});
  EXPECT_EQ(second.status, kExitBooted) << second.out;
  EXPECT_EQ(CheckLine(second.out, "MrcNvramData").rfind("PASS", 0), 0u) << second.out;
  // A store written by someone else, with other attributes, over the same result is left alone.
  std::string data;
  TrainingDataConfig training;
  const std::vector<uint8_t> bytes = BuildTrainingDataBytes(training);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 12215; ++i) data += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  const std::string foreign = R"({"base": "default", "variables": [{"name": "MrcNvramData",
      "guid": "4398A686-20A6-4A5B-9CC3-9148647615D9", "attributes": 3, "data": ")" + data + "\"}]}";
  const CliRun kept = RunCommand({"checks", foreign});
  EXPECT_EQ(CheckLine(kept.out, "MrcNvramData").rfind("PASS MrcNvramData: 12215 bytes, attributes 0x3,", 0), 0u)
      << kept.out;
  // A different result stored and the write refused: the variable is not this boot's result.
  const std::string stale = R"({"base": "default", "training_data": {"bytes": {"5": 1}},
      "faults": [{"service": "SetVariable", "argument": "MrcNvramData"}]})";
  const CliRun failed = RunCommand({"checks", stale, "--nvram", nvram});
  EXPECT_EQ(failed.status, kExitChecksFailed);
  EXPECT_NE(CheckLine(failed.out, "MrcNvramData").find("FAIL MrcNvramData: 12215 bytes, attributes 0x7"), std::string::npos)
      << failed.out;
  EXPECT_NE(CheckLine(failed.out, "MrcNvramData").find("not the training-data HOB's result"), std::string::npos);
  // The checks read the store and write nothing back.
  EXPECT_EQ(file_bytes(), stored);
  EXPECT_EQ(RunCommand({"checks", "--nvram", ""}).status, kExitUsage);
}

// A write that no function takes is shown as dropped, not as a change; the S3 differences give
// addresses as the write list and the boot script do, each with the reason the design gives.
TEST(Fidelity, DroppedWritesAndS3DifferencesAreShownAsTheyAre) {
  // Socket 1's D5:F0 is absent: the TSEG registers placed from socket 0's go nowhere there.
  const std::string board = R"({"base": "default", "pci": [{"bus": "0x80", "device": 5, "function": 0, "present": false}]})";
  const json doc = BootJson({board});
  bool dropped = false;
  for (const json& w : doc["writes"]) {
    if (w["space"] == "pci" && w["address"] == "0x800500A8") {
      dropped = true;
      EXPECT_EQ(w["dropped"], true) << w;
    }
    if (w["space"] == "pci" && w["address"] == "0x500A8") {
      EXPECT_FALSE(w.contains("dropped")) << w;
    }
  }
  EXPECT_TRUE(dropped);
  const CliRun human = RunCommand({"boot", board});
  EXPECT_NE(human.out.find("+0x0A8      32  cfg    0x7E800000 dropped (no function answers; reads 0xFFFFFFFF)"),
            std::string::npos)
      << human.out;

  const CliRun s3 = RunCommand({"boot", "--smm", "open", "--s3"});
  ASSERT_EQ(s3.status, kExitBooted) << s3.err;
  const std::string section = s3.out.substr(s3.out.find("S3 resume"));
  for (const char* line : {"FF:0C.6 +0x04C ", "by design, not recorded: SMRAM control open/closed bits",
                           "0xFEC01000 (I/O APIC 0 register 0x0)", "by design, not recorded: I/O APIC ID"}) {
    EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
  }
  EXPECT_EQ(section.find("not accounted for"), std::string::npos) << section;
  const json s3doc = BootJson({"--smm", "open", "--s3"});
  for (const json& d : s3doc["s3"]["differences"]) EXPECT_TRUE(d.contains("reason")) << d;
}

// Options that reach the cases the interfaces define: a GetCapabilities size the caller chose
// (EFI_BUFFER_TOO_SMALL below 64 bytes), a PCI I/O instance's supported and current attributes, and
// SRAT proximity domains of 32 bits in either entry kind.
TEST(Fidelity, OptionsReachTheCasesTheInterfacesDefine) {
  const json doc = BootJson({"--smm", "capabilities:63", "--smm", "capabilities:100", "--smm", "capabilities:0x40",
                             "--install-pci-io", "00:05.4:0x700:0x100"});
  const json& small = doc["actions"][0];
  EXPECT_EQ(small["status"], "0x8000000000000005");  // EFI_BUFFER_TOO_SMALL
  EXPECT_EQ(small["size_given"], 63);
  EXPECT_EQ(small["size"], 64);
  EXPECT_FALSE(small.contains("descriptors"));
  for (size_t i : {size_t{1}, size_t{2}}) {
    const json& fits = doc["actions"][i];
    EXPECT_EQ(fits["status"], "0x0");
    EXPECT_EQ(fits["size"], 64);
    ASSERT_EQ(fits["descriptors"].size(), 2u);
    EXPECT_EQ(fits["descriptors"][0]["physical_start"], "0xA0000");
  }
  const json& pci_io = doc["actions"][3];
  EXPECT_EQ(pci_io["supported"], "0x700");
  EXPECT_EQ(pci_io["attribute_calls"][0]["before"], "0x100");  // the instance came with IO set

  for (const char* bad : {"capabilities:", "capabilities:65537", "capabilities:x"}) {
    EXPECT_EQ(RunCommand({"boot", "--smm", bad}).status, kExitUsage) << bad;
  }
  for (const char* bad : {"00:05.4:0x700:0x800", "00:05.4:0x700:0:0", "00:05.4:", "00:05.4:zz"}) {
    const CliRun run = RunCommand({"boot", "--install-pci-io", bad});
    EXPECT_EQ(run.status, kExitUsage) << bad;
    EXPECT_NE(run.err.find(std::string("--install-pci-io ") + bad), std::string::npos) << run.err;
  }

  const LoadResult srat = LoadBoard(R"({"acpi": {"srat": {"domains": [0, 70000, "0xFFFFFFFF"]}}})");
  ASSERT_TRUE(srat) << srat.error;
  EXPECT_EQ(srat.board->acpi.srat->domains, (std::vector<uint32_t>{0, 70000, 0xFFFFFFFF}));
  const std::vector<uint8_t> table = sim::AcpiTables::BuildSrat(srat.board->acpi.srat->domains, false);
  const uint8_t* entry = table.data() + 48 + 16;  // the second local APIC affinity entry
  EXPECT_EQ(entry[2] | entry[9] << 8 | entry[10] << 16 | entry[11] << 24, 70000);
  EXPECT_FALSE(LoadBoard(R"({"acpi": {"srat": {"domains": [4294967296]}}})"));
}

// What the documentation promises: a board's DSDT path is taken from the board file's directory;
// an NVRAM file is text with percent-encoded names and "-" for empty data; --set-setup acts after
// the entry point, which read the board's Setup.
TEST(Fidelity, DocumentedBehaviourHolds) {
  const std::string dir = ScratchDir() + "/boards";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(IIOINIT_BINARY_DIR) + "/boards/default_dsdt.aml", dir + "/own.aml",
                             std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream(dir + "/board.json") << R"({"base": "default", "acpi": {"dsdt": "own.aml"}})";
  }
  const json relative = BootJson({dir + "/board.json", "--signal", "ready-to-boot"});
  EXPECT_EQ(relative["entry_status"], "0x0");
  EXPECT_FALSE(relative["dsdt_names"].empty());

  const std::string nvram = WriteTemp("store.txt",
                                      "# a comment line\n"
                                      "8BE4DF61-93CA-11D2-AA0D-00E098032B8C 0x7 My%20Var%25 -\n"
                                      "8be4df61-93ca-11d2-aa0d-00e098032b8c 7 Other 0a0B\n");
  const json loaded = BootJson({"--nvram", nvram});
  std::map<std::string, json> by_name;
  for (const json& v : loaded["variables"]) by_name[v["name"].get<std::string>()] = v;
  ASSERT_TRUE(by_name.count("My Var%")) << loaded["variables"].dump();
  EXPECT_EQ(by_name["My Var%"]["size"], 0);
  ASSERT_TRUE(by_name.count("Other"));
  EXPECT_EQ(by_name["Other"]["size"], 2);

  // VT-d off through Setup byte 206, but only after the start-up set the units up.
  const json late = BootJson({"--set-setup", "206=0"});
  EXPECT_EQ(late["actions"][0]["old"], "0x01");
  bool vtd0 = false;
  for (const json& n : late["dsdt_names"]) vtd0 = vtd0 || (n["looked_for"] == "VTD0" && n["changed"] == true);
  EXPECT_TRUE(vtd0);
  const json early = BootJson({R"({"base": "default", "setup": {"bytes": {"206": 0}}})"});
  for (const json& n : early["dsdt_names"]) EXPECT_FALSE(n["changed"]) << n;
}

}  // namespace
}  // namespace harness
