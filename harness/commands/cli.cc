#include "harness/commands/cli.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/boot/driver_steps.h"
#include "harness/machine/build_machine.h"
#include "harness/commands/consumer_checks.h"
#include "harness/commands/review.h"
#include "harness/report/render.h"
#include "harness/report/report.h"
#include "harness/boot/s3.h"
#include "harness/report/smram_state.h"
#include "harness/commands/sweep.h"
#include "sim/file_io.h"
#include "sim/acpi_tables.h"
#include "sim/variables.h"

namespace harness {
namespace {

struct BootOptions {
  std::string board;
  std::vector<std::string> signals, set_setup, install_pci_io, smm;
  bool json = false, trace = false, s3 = false;
  std::string nvram, dsdt_out, dmar_out;
};

// The actions in command-line order. A repeated action gets " (2)", " (3)" ... in its name so
// that every phase of the report is one action.
bool CollectActions(const CLI::App& boot, const BootOptions& o, std::vector<Action>* actions, std::string* error) {
  const std::map<std::string, const std::vector<std::string>*> values = {
      {"signal", &o.signals}, {"set-setup", &o.set_setup}, {"install-pci-io", &o.install_pci_io}, {"smm", &o.smm}};
  std::map<std::string, size_t> next;
  std::map<std::string, int> seen;
  for (const CLI::Option* option : boot.parse_order()) {
    const std::string name = option->get_name(false, true);
    const std::string key = name.rfind("--", 0) == 0 ? name.substr(2) : name;
    const auto it = values.find(key);
    if (it == values.end()) continue;
    const size_t index = next[key]++;
    if (index >= it->second->size()) continue;
    Action action;
    if (!ParseAction(key, (*it->second)[index], &action, error)) return false;
    const int count = ++seen[action.name];
    if (count > 1) action.name += " (" + std::to_string(count) + ")";
    actions->push_back(action);
  }
  return true;
}

// Whether two paths name one file: the same file when both exist, else the same absolute path.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
  }
  const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path pb = std::filesystem::weakly_canonical(b, ec);
  return !ec && pa == pb;
}

bool CheckOutputsAreDistinct(const BootOptions& o, const Board& board, std::string* error) {
  std::vector<std::pair<std::string, std::string>> inputs;  // what, path
  const bool inline_board = o.board.find_first_not_of(" \t\r\n") != std::string::npos &&
                            o.board[o.board.find_first_not_of(" \t\r\n")] == '{';
  if (!o.board.empty() && !inline_board) inputs.emplace_back("the board file", o.board);
  if (board.acpi.dsdt != "builtin" && board.acpi.dsdt != "none") inputs.emplace_back("acpi.dsdt", board.acpi.dsdt);
  for (size_t i = 0; i < board.acpi.tables.size(); ++i) {
    if (!board.acpi.tables[i].path.empty()) {
      inputs.emplace_back("acpi.tables[" + std::to_string(i) + "]", board.acpi.tables[i].path);
    }
  }
  for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--nvram", &o.nvram},
                                     std::pair<const char*, const std::string*>{"--dsdt-out", &o.dsdt_out},
                                     std::pair<const char*, const std::string*>{"--dmar-out", &o.dmar_out}}) {
    if (path->empty()) continue;
    for (const auto& [what, input] : inputs) {
      if (SameFile(*path, input)) {
        *error = std::string(option) + " " + *path + ": is " + what + ", which the boot reads";
        return false;
      }
    }
  }
  if (!o.nvram.empty() && !o.dsdt_out.empty() && SameFile(o.nvram, o.dsdt_out)) {
    *error = "--dsdt-out " + o.dsdt_out + ": is the --nvram file too";
    return false;
  }
  if (!o.dmar_out.empty()) {
    for (const auto& [option, other] : {std::pair<const char*, const std::string*>{"--nvram", &o.nvram},
                                        std::pair<const char*, const std::string*>{"--dsdt-out", &o.dsdt_out}}) {
      if (!other->empty() && SameFile(o.dmar_out, *other)) {
        *error = "--dmar-out " + o.dmar_out + ": is the " + option + " file too";
        return false;
      }
    }
  }
  return true;
}

int RunBoot(const CLI::App& boot, const BootOptions& o, std::ostream& out, std::ostream& err) {
  std::vector<Action> actions;
  std::string error;
  if (!CollectActions(boot, o, &actions, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }

  // Output paths are checked before anything boots: an empty path, a directory or a device is a
  // usage error.
  for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--nvram", &o.nvram},
                                     std::pair<const char*, const std::string*>{"--dsdt-out", &o.dsdt_out},
                                     std::pair<const char*, const std::string*>{"--dmar-out", &o.dmar_out}}) {
    if (path->empty() && boot.count(option) != 0) {
      err << "iioinit-sim: " << option << ": an empty path\n";
      return kExitUsage;
    }
    if (!path->empty() && !sim::CheckOutputPath(*path, &error)) {
      err << "iioinit-sim: " << option << " " << error << "\n";
      return kExitUsage;
    }
  }

  Board board;
  if (o.board.empty()) {
    board = DefaultBoard();
  } else {
    LoadResult loaded = LoadBoard(o.board);
    if (!loaded) {
      err << loaded.error << "\n";
      return kExitUsage;
    }
    board = *loaded.board;
  }
  // Neither output may name a file the run reads (the board file, its DSDT or tables) or the other
  // output: the write would destroy it.
  if (!CheckOutputsAreDistinct(o, board, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    const bool inline_board = o.board.find_first_not_of(" \t\r\n") != std::string::npos &&
                              o.board[o.board.find_first_not_of(" \t\r\n")] == '{';
    err << (o.board.empty() ? std::string("built-in board") : inline_board ? std::string("<board>") : o.board) << ": "
        << error << "\n";
    return kExitUsage;
  }
  // A missing NVRAM file is a first boot; one that exists must load.
  if (!o.nvram.empty() && std::filesystem::exists(o.nvram) && !machine->variables().Load(o.nvram, &error)) {
    err << "--nvram " << error << "\n";
    return kExitUsage;
  }

  // Naming the step of every event costs a stack walk; only a traced boot pays it.
  StepResolver steps;
  if (o.trace) machine->trace().SetStepSource([&steps] { return steps.Current(); });
  BootRun run;
  run.trace = o.trace;
  run.board_name = board.name;
  run.dsdt_before = machine->acpi().DsdtBytes();
  run.entry_status = Boot(*machine, board.socket_loop_count);
  run.smram = CollectSmramState(*machine);
  for (const Action& action : actions) run.actions.push_back(RunAction(*machine, action));
  run.ioapic_device4 = CollectIoApicDevice4Report(*machine);
  run.vtd = CollectVtdReport(*machine);
  run.resources = CollectResourceReport(*machine);
  if (o.s3) {
    // The replay resets the hardware: what the OS and SMM code get is taken before it.
    std::vector<sim::TraceEvent> accesses;
    for (const sim::TraceEvent& e : machine->trace().events()) {
      const bool access = e.kind == sim::TraceEvent::Kind::kRead || e.kind == sim::TraceEvent::Kind::kWrite;
      if (access && !e.has_status && !IsFirmwarePhase(e.phase)) accesses.push_back(e);
    }
    run.platform = CollectPlatformView(*machine, accesses);
    run.smram_final = CollectSmramState(*machine);
    run.s3 = ReplayS3(*machine);
  }

  int status = kExitBooted;
  if (!o.nvram.empty() && !machine->variables().Save(o.nvram, &error)) {
    err << "--nvram " << error << "\n";
    status = kExitOutputFailed;
  }
  if (!o.dsdt_out.empty()) {
    const std::vector<uint8_t> dsdt = machine->acpi().DsdtBytes();
    if (dsdt.empty()) {
      err << "--dsdt-out: the board has no DSDT\n";
      status = kExitOutputFailed;
    } else if (!sim::WriteFileChecked(o.dsdt_out, dsdt, &error)) {
      err << "--dsdt-out " << error << "\n";
      status = kExitOutputFailed;
    }
  }

  const Report report = CollectReport(*machine, run);
  if (!o.dmar_out.empty()) {
    if (!report.platform.dmar) {
      err << "--dmar-out: the board has no DMAR data interface, or it was never published\n";
      status = kExitOutputFailed;
    } else if (!sim::WriteFileChecked(o.dmar_out, report.platform.dmar->bytes, &error)) {
      err << "--dmar-out " << error << "\n";
      status = kExitOutputFailed;
    }
  }
  RenderOptions render;
  render.trace = o.trace;
  out << (o.json ? RenderJson(report, render) : RenderHuman(report, render));
  out.flush();
  if (!out) {
    err << "iioinit-sim: the report could not be written\n";
    status = kExitOutputFailed;
  }
  return status;
}

void AddActionOptions(CLI::App* command, BootOptions& o) {
  auto action = [&](const char* name, std::vector<std::string>& into, const char* help) {
    command->add_option(name, into, help)->allow_extra_args(false)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  action("--signal", o.signals, "Signal an event group: ready-to-boot, dmar or setup-change");
  action("--set-setup", o.set_setup, "Change Setup byte N of the stored variable to V (N=V)");
  action("--install-pci-io", o.install_pci_io, "Install a PCI I/O instance for BB:DD.F (hex)");
  action("--smm", o.smm, "Call SMM access: open, close, lock, capabilities, fw-open:I, fw-close:I, fw-lock:I");
}

struct SweepCommand {
  BootOptions actions;
  std::vector<std::string> vary;
  bool json = false;
  unsigned jobs = 0;
};

int RunSweepCommand(const CLI::App& sweep, SweepCommand& c, std::ostream& out, std::ostream& err) {
  SweepOptions options;
  options.board = c.actions.board;
  std::string error;
  for (const std::string& text : c.vary) {
    SweepAxis axis;
    if (!ParseSweepAxis(text, &axis, &error)) {
      err << "iioinit-sim: " << error << "\n";
      return kExitUsage;
    }
    options.axes.push_back(axis);
  }
  if (!CollectActions(sweep, c.actions, &options.actions, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }
  if (options.actions.empty()) {
    // Without actions named, every later trigger the driver registers for is exercised once.
    if (!ParseActions({{"signal", "dmar"}, {"signal", "ready-to-boot"}, {"signal", "setup-change"},
                       {"install-pci-io", "00:05.4"}},
                      &options.actions, &error)) {
      err << "iioinit-sim: " << error << "\n";
      return kExitUsage;
    }
  }
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  options.jobs = c.jobs != 0 ? c.jobs : static_cast<unsigned>(processors > 0 ? processors : 1);
  options.progress = &err == &std::cerr && ::isatty(STDERR_FILENO);

  SweepResult result;
  if (!RunSweep(options, &result, err, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }
  out << (c.json ? RenderSweepJson(options, result) : RenderSweepHuman(options, result));
  out.flush();
  if (!out) {
    err << "iioinit-sim: the report could not be written\n";
    return kExitOutputFailed;
  }
  return result.failed() == 0 ? kExitBooted : kExitOutputFailed;
}

// Boots the board and runs the consumer checks, one line each, as the OVMF runner does on real
// firmware.
int RunChecks(const std::string& path, std::ostream& out, std::ostream& err) {
  Board board = DefaultBoard();
  if (!path.empty()) {
    LoadResult loaded = LoadBoard(path);
    if (!loaded) {
      err << loaded.error << "\n";
      return kExitUsage;
    }
    board = *loaded.board;
  }
  std::string error;
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    err << (path.empty() ? std::string("built-in board") : path) << ": " << error << "\n";
    return kExitUsage;
  }
  const EFI_STATUS status = Boot(*machine);
  machine->trace().SetPhase("checks");
  const consumer_checks::Output output = {
      [](void* stream, const char* text) { *static_cast<std::ostream*>(stream) << text << "\n"; }, &out};
  const UINTN failed = consumer_checks::RunConsumerChecks(machine->system_table(), status, output);
  out.flush();
  if (!out) {
    err << "iioinit-sim: the checks could not be written\n";
    return kExitOutputFailed;
  }
  return failed == 0 ? kExitBooted : kExitChecksFailed;
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Boots IioInitDriver on a simulated server board and reports what it did."};
  app.name("iioinit-sim");
  app.require_subcommand(1, 1);

  BootOptions o;
  CLI::App* boot = app.add_subcommand("boot", "Load the driver on a board, run the actions, report");
  boot->add_option("board", o.board, "Board file (JSON); the built-in default board when omitted");
  AddActionOptions(boot, o);
  boot->add_flag("--json", o.json, "Print the report as one JSON document");
  boot->add_flag("--trace", o.trace, "Also list everything the driver did, in order: service calls, hardware accesses and boot-script records, each with its step");
  boot->add_flag("--s3", o.s3, "After the actions, replay the boot script on reset hardware and list differences");
  boot->add_option("--nvram", o.nvram, "Load the variable store from FILE before the boot, save it after");
  boot->add_option("--dsdt-out", o.dsdt_out, "Write the DSDT as it stands at the end to FILE");
  boot->add_option("--dmar-out", o.dmar_out, "Write the completed DMAR table as the OS gets it to FILE");

  BootOptions ro;
  CLI::App* review = app.add_subcommand(
      "review", "Boot a board with the standard triggers (or the actions given) and judge what the OS and the SMM "
                "code will see (exit 0: no problem, 1: a problem, 2: usage)");
  review->add_option("board", ro.board, "Board file (JSON); the built-in default board when omitted");
  AddActionOptions(review, ro);
  review->add_flag("--json", ro.json, "Print the review as one JSON document");

  SweepCommand sc;
  CLI::App* sweep = app.add_subcommand(
      "sweep", "Boot every combination of the values given and check what must hold on every boot "
               "(exit 0: all passed, 1: a combination failed, 2: usage)");
  sweep->add_option("board", sc.actions.board, "Board file (JSON); the built-in default board when omitted");
  sweep->add_option("--vary", sc.vary, "KEY=V1,V2,...: a board member path (cpu.signature, setup.bytes.234, "
                                       "platform_record.sockets[1].valid, socket_loop_count) or fault=SERVICE[:ARG],none")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddActionOptions(sweep, sc.actions);
  sweep->add_flag("--json", sc.json, "Print the summary as one JSON document");
  sweep->add_option("-j,--jobs", sc.jobs, "Worker processes (default: every processor)")->check(CLI::Range(1u, 1024u));

  std::string checks_board;
  CLI::App* checks =
      app.add_subcommand("checks", "Boot a board and check what other modules see of the driver, one PASS or FAIL line each");
  checks->add_option("board", checks_board, "Board file (JSON); the built-in default board when omitted");

  try {
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : kExitUsage;
  }
  if (sweep->parsed()) return RunSweepCommand(*sweep, sc, out, err);
  if (checks->parsed()) return RunChecks(checks_board, out, err);
  if (review->parsed()) {
    std::vector<Action> actions;
    std::string error;
    if (!CollectActions(*review, ro, &actions, &error)) {
      err << "iioinit-sim: " << error << "\n";
      return kExitUsage;
    }
    return RunReview(ro.board, actions, ro.json, out, err);
  }
  return RunBoot(*boot, o, out, err);
}

}  // namespace harness
