/*
 * Parses the command line and carries out its one subcommand: boot, review, sweep, checks or diff.
 * RunCli binds the options to plain structs, and after a successful parse a run function turns
 * them into actions and boards and then into a report. The order of actions is taken from the
 * parser's record of the command line, because each action option collects its values in a vector
 * of its own. Messages go to err and results to out, and the value returned is the exit status.
 */
#include "harness/commands/cli.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform_data.h"
#include "harness/boot/actions.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/boot/driver_steps.h"
#include "harness/machine/build_machine.h"
#include "harness/commands/boot_run.h"
#include "harness/commands/consumer_checks.h"
#include "harness/commands/diff.h"
#include "harness/commands/review.h"
#include "harness/report/render.h"
#include "harness/report/report.h"
#include "harness/boot/s3.h"
#include "harness/report/smram_state.h"
#include "harness/commands/sweep.h"
#include "sim/faults.h"
#include "sim/file_io.h"
#include "sim/acpi_tables.h"
#include "sim/variables.h"

namespace harness {
namespace {

// Boot uses every member. Review uses the board, the actions and json, sweep the board and the
// actions, and diff only the action vectors of its three copies.
struct BootOptions {
  std::string board;
  std::vector<std::string> signals, set_setup, install_pci_io, smm;
  bool json = false, trace = false, s3 = false;
  std::string nvram, dsdt_out, dmar_out;
};

// The actions in command-line order, from the options `values` maps to the action they give (the
// option's name without dashes -> the action's option name and the values given). A repeated
// action gets " (2)", " (3)" ... in its name so that every phase of the report is one action.
using ActionOptions = std::map<std::string, std::pair<std::string, const std::vector<std::string>*>>;
// The parse order lists an option once per use, so the nth use of an option takes the nth value of
// its vector. For "--signal X --smm Y --signal Z" the walk takes signals[0], smm[0] and
// signals[1], restoring an order the separate vectors lose. Options missing from `values`, such as
// --json, are skipped. The first action that does not parse ends the walk, with the earlier ones
// already in *actions.
bool CollectActionsFrom(const CLI::App& command, const ActionOptions& values, std::vector<Action>* actions,
                        std::string* error) {
  std::map<std::string, size_t> next;
  std::map<std::string, int> seen;
  for (const CLI::Option* option : command.parse_order()) {
    const std::string name = option->get_name(false, true);
    // "--a-signal" becomes the key "a-signal"; a positional such as board has no dashes to cut.
    const std::string key = name.rfind("--", 0) == 0 ? name.substr(2) : name;
    const auto it = values.find(key);
    if (it == values.end()) continue;
    const size_t index = next[key]++;
    const auto& [action_option, given] = it->second;
    if (index >= given->size()) continue;
    Action action;
    if (!ParseAction(action_option, (*given)[index], &action, error)) return false;
    // Counted by the parsed name rather than by option: signalling ready-to-boot twice gives
    // "signal ready-to-boot" and "signal ready-to-boot (2)", while signals of two different groups
    // both stay unnumbered.
    const int count = ++seen[action.name];
    if (count > 1) action.name += " (" + std::to_string(count) + ")";
    actions->push_back(action);
  }
  return true;
}

// The prefix changes only the key, so "--a-signal" still reaches ParseAction as "signal". The map
// points into `o`, which must outlive it.
ActionOptions BootActionOptions(const BootOptions& o, const std::string& prefix = "") {
  return {{prefix + "signal", {"signal", &o.signals}},
          {prefix + "set-setup", {"set-setup", &o.set_setup}},
          {prefix + "install-pci-io", {"install-pci-io", &o.install_pci_io}},
          {prefix + "smm", {"smm", &o.smm}}};
}

bool CollectActions(const CLI::App& boot, const BootOptions& o, std::vector<Action>* actions, std::string* error) {
  return CollectActionsFrom(boot, BootActionOptions(o), actions, error);
}

// Whether two paths name one file: the same file when both exist, else the same absolute path.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Compares the files themselves, so a symbolic or hard link to an input is recognised where the
  // path text would differ.
  if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
  }
  // An output often does not exist yet. weakly_canonical resolves the part of the path that does
  // and normalises the rest, which is enough to compare two names.
  const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path pb = std::filesystem::weakly_canonical(b, ec);
  return !ec && pa == pb;
}

// Gathers the files the boot reads, tests each output given against them, then tests the outputs
// against each other. It needs the loaded board, since the DSDT and table paths come from there.
// The first clash found is the one reported.
bool CheckOutputsAreDistinct(const BootOptions& o, const Board& board, std::string* error) {
  std::vector<std::pair<std::string, std::string>> inputs;  // what, path
  // A board argument whose first character after white space is '{' is JSON text, so there is no
  // board file to protect.
  const bool inline_board = o.board.find_first_not_of(" \t\r\n") != std::string::npos &&
                            o.board[o.board.find_first_not_of(" \t\r\n")] == '{';
  if (!o.board.empty() && !inline_board) inputs.emplace_back("the board file", o.board);
  // "builtin" and "none" are keywords here, not file names.
  if (board.acpi.dsdt != "builtin" && board.acpi.dsdt != "none") inputs.emplace_back("acpi.dsdt", board.acpi.dsdt);
  for (size_t i = 0; i < board.acpi.tables.size(); ++i) {
    if (!board.acpi.tables[i].path.empty()) {
      inputs.emplace_back("acpi.tables[" + std::to_string(i) + "]", board.acpi.tables[i].path);
    }
  }
  // The NVRAM file is read as well as written. It counts as an output because it is saved after
  // the boot, and the save must not land on the board file or a table.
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
  // Three outputs make three pairs: this one, and the DMAR file against each of the other two
  // below.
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

// Whatever can be refused is refused before RunBoard, with kExitUsage and no file written. Once
// the boot has run, a failed output only changes the status, so the other outputs and the report
// still come out.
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
    // The string is empty both when the option is missing and when it was given as "", and only
    // the count tells them apart.
    if (path->empty() && boot.count(option) != 0) {
      err << "iioinit-sim: " << option << ": an empty path\n";
      return kExitUsage;
    }
    if (!path->empty() && !sim::CheckOutputPath(*path, &error)) {
      err << "iioinit-sim: " << option << " " << error << "\n";
      return kExitUsage;
    }
  }

  // An empty path names no file: booting the default board instead would report on a board the
  // user did not ask for.
  if (o.board.empty() && boot.count("board") != 0) {
    err << "iioinit-sim: board: an empty path\n";
    return kExitUsage;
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
  // Built before the NVRAM file is read, because the variable store to load into belongs to the
  // machine.
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    // Board text given inline shows as "<board>" in the message, which would otherwise repeat the
    // whole document.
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
  if (!o.dsdt_out.empty() && machine->acpi().DsdtBytes().empty()) {
    err << "iioinit-sim: --dsdt-out " << o.dsdt_out << ": the board has no DSDT to write\n";
    return kExitUsage;
  }
  // Setup keeps the size it is stored with (the driver writes it back at that size), so a byte past
  // it can never be changed: refused before the boot rather than reported after it.
  if (const sim::Variable* setup = machine->variables().Find(u"Setup", kSetupVariableGuid)) {
    for (const Action& action : actions) {
      // With 100 bytes stored, offset 99 passes and 100 is refused. The lookup follows the NVRAM
      // load, so the size is the one the boot will start from. Without a Setup variable nothing is
      // checked here.
      if (action.kind == Action::Kind::kSetSetup && action.offset >= setup->data.size()) {
        err << "iioinit-sim: --" << action.name << ": Setup holds " << setup->data.size() << " bytes, so byte "
            << action.offset << " does not exist\n";
        return kExitUsage;
      }
    }
  }

  BootRunOptions run_options;
  run_options.trace = o.trace;
  run_options.s3 = o.s3;
  const BootRun run = RunBoard(*machine, board, actions, run_options);

  // From here on errors are recorded rather than returned, and the last one sets the status.
  int status = kExitBooted;
  if (!o.nvram.empty() && !machine->variables().Save(o.nvram, &error)) {
    err << "--nvram " << error << "\n";
    status = kExitOutputFailed;
  }
  if (!o.dsdt_out.empty()) {
    // Read again rather than kept from the earlier check, because the file must hold the table as
    // the driver and the actions left it.
    const std::vector<uint8_t> dsdt = machine->acpi().DsdtBytes();
    if (dsdt.empty()) {
      err << "--dsdt-out: the board has no DSDT\n";
      status = kExitOutputFailed;
    } else if (!sim::WriteFileChecked(o.dsdt_out, dsdt, &error)) {
      err << "--dsdt-out " << error << "\n";
      status = kExitOutputFailed;
    }
  }

  // Collected ahead of the DMAR file, whose bytes are taken from the report.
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
  // Flushing first makes a full disk or a closed pipe show in the stream's state, while the status
  // can still be changed.
  out.flush();
  if (!out) {
    err << "iioinit-sim: the report could not be written\n";
    status = kExitOutputFailed;
  }
  return status;
}

// The action options; with a prefix ("a-"), the same options for one side of a comparison.
void AddActionOptions(CLI::App* command, BootOptions& o, const std::string& prefix = "", const std::string& side = "") {
  // Each use takes exactly one value, so in "--signal dmar board.json" the file name is left for
  // the positional argument. TakeAll keeps the values of repeated uses instead of the last one
  // alone. CollectActionsFrom relies on this match of one value to one use when it pairs them by
  // index.
  auto action = [&](const std::string& name, std::vector<std::string>& into, const std::string& help) {
    command->add_option("--" + prefix + name, into, side + help)
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  action("signal", o.signals, "Signal an event group: ready-to-boot, dmar or setup-change");
  action("set-setup", o.set_setup, "Change Setup byte N of the stored variable to V (N=V)");
  action("install-pci-io", o.install_pci_io,
         "Install a PCI I/O instance for BB:DD.F (hex), optionally :SUPPORTED:CURRENT attributes (default 0x700:0)");
  action("smm", o.smm,
         "Call SMM access: open, close, lock, capabilities, capabilities:SIZE, fw-open:I, fw-close:I, fw-lock:I");
}

// `both` takes the plain action options, only_a those starting with "--a-" and only_b those
// starting with "--b-". An empty `b` stands for board A.
struct DiffCommand {
  std::string a, b;
  BootOptions both, only_a, only_b;
  bool json = false;
};

// Loads a board argument: the built-in default board for "default", else a board file.
bool LoadBoardArgument(const std::string& path, Board* board, std::ostream& err) {
  // Refused first, because an empty string is how the call below is told to use the built-in
  // board, and that must come only from "default".
  if (path.empty()) {
    err << "iioinit-sim: board: an empty path\n";
    return false;
  }
  return LoadBoardArgumentOrDefault(path == "default" ? std::string() : path, board, err);
}

// Boots A and B (B is A when not given) with the actions both sides share followed, in
// command-line order, by each side's own, and compares the two reports.
int RunDiffCommand(const CLI::App& diff, DiffCommand& c, std::ostream& out, std::ostream& err) {
  std::string error;
  std::vector<Action> actions_a, actions_b;
  // Each side's map holds the shared options and its own prefixed ones, and the same parse order
  // is walked once per side. "--a-signal dmar --signal ready-to-boot" gives A both actions, as
  // typed, and B only the second. The other side's options are not in the map and are skipped. The
  // prefixes keep keys from colliding in the merge.
  ActionOptions side_a = BootActionOptions(c.both), side_b = BootActionOptions(c.both);
  side_a.merge(BootActionOptions(c.only_a, "a-"));
  side_b.merge(BootActionOptions(c.only_b, "b-"));
  if (!CollectActionsFrom(diff, side_a, &actions_a, &error) || !CollectActionsFrom(diff, side_b, &actions_b, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }
  Board board_a, board_b;
  if (!LoadBoardArgument(c.a, &board_a, err)) return kExitUsage;
  // With B left out, board A is loaded a second time, so the two sides differ only in their
  // actions.
  if (!LoadBoardArgument(c.b.empty() ? c.a : c.b, &board_b, err)) return kExitUsage;
  nlohmann::ordered_json report_a, report_b;
  if (!BootReportJson(board_a, actions_a, &report_a, &error)) {
    err << c.a << ": " << error << "\n";
    return kExitUsage;
  }
  if (!BootReportJson(board_b, actions_b, &report_b, &error)) {
    err << (c.b.empty() ? c.a : c.b) << ": " << error << "\n";
    return kExitUsage;
  }
  DiffResult result = DiffReports(report_a, report_b);
  // DiffReports receives only the two reports, so the action names are added here.
  for (const Action& a : actions_a) result.a_actions.push_back(a.name);
  for (const Action& b : actions_b) result.b_actions.push_back(b.name);
  out << (c.json ? RenderDiffJson(result) : RenderDiffHuman(result));
  out.flush();
  if (!out) {
    err << "iioinit-sim: the comparison could not be written\n";
    return kExitUsage;
  }
  return result.same() ? kExitSame : kExitDiffer;
}

// `actions` carries the board argument too, but the --json flag is bound to the member here. An
// empty `diff` asks for no comparison, and `jobs` at 0 for one worker per online processor.
struct SweepCommand {
  BootOptions actions;
  std::vector<std::string> vary;
  std::string diff;  // "failed", or combination numbers "3,7"
  bool json = false;
  unsigned jobs = 0;
};

// The combinations --diff names: every failed one for "failed", else the numbers listed. False
// with *error for a number that names no combination.
bool DiffedCombinations(const std::string& what, const SweepResult& result, std::vector<size_t>* chosen,
                        std::string* error) {
  if (what == "failed") {
    for (const SweepCombination& c : result.combinations) {
      // Combination 0 is what the others are compared with, so it is left out even when it failed.
      if (!c.failures.empty() && c.index != 0) chosen->push_back(c.index);
    }
    return true;
  }
  std::stringstream list(what);
  std::string item;
  while (std::getline(list, item, ',')) {
    // `used` is the number of characters converted. "7x" converts one of two and is refused, and
    // text that is no number, or too large, throws and leaves 0. "-1" wraps to a huge value and
    // fails the range test. With 8 combinations, 0 to 7 are accepted.
    size_t used = 0;
    unsigned long n = 0;
    try {
      n = std::stoul(item, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != item.size() || n >= result.combinations.size()) {
      *error = "--diff " + what + ": \"" + item + "\" names no combination (0.." +
               std::to_string(result.combinations.size() - 1) + ", or \"failed\")";
      return false;
    }
    // Kept in the order typed, repeats included: "3,3" shows the same comparison twice.
    chosen->push_back(n);
  }
  return true;
}

// What each chosen combination changes against the first (combination 0), as `diff` shows it.
bool DiffCombinations(const SweepOptions& options, const SweepResult& result, const std::vector<size_t>& chosen,
                      std::vector<std::pair<size_t, DiffResult>>* diffs, std::string* error) {
  // Makes the full report of one combination from its own board text and the sweep's actions,
  // since the comparison needs whole reports.
  auto report = [&](size_t index, nlohmann::ordered_json* out) {
    LoadResult loaded = LoadBoard(CombinationBoardText(options, result, result.combinations[index]));
    if (!loaded) {
      *error = loaded.error;
      return false;
    }
    return BootReportJson(*loaded.board, options.actions, out, error);
  };
  nlohmann::ordered_json first;
  // The reference report is made once for all comparisons, and not at all when nothing was chosen,
  // as for "failed" after a sweep that passed.
  if (!chosen.empty() && !report(0, &first)) return false;
  for (const size_t index : chosen) {
    nlohmann::ordered_json other;
    if (!report(index, &other)) return false;
    DiffResult diff = DiffReports(first, other);
    // Gives "combination 3 (V1, V2)", with one value for each varied key.
    auto label = [&](size_t i) {
      std::string values;
      for (const std::string& v : result.combinations[i].values) values += (values.empty() ? "" : ", ") + v;
      return "combination " + std::to_string(i) + " (" + values + ")";
    };
    diff.a_board = label(0);
    diff.b_board = label(index);
    // Both sides ran the same actions, so both lists get the same names.
    for (const Action& a : options.actions) {
      diff.a_actions.push_back(a.name);
      diff.b_actions.push_back(a.name);
    }
    diffs->emplace_back(index, std::move(diff));
  }
  return true;
}

// Each fault a sweep varies must name a service the simulator consults, and an argument it can
// match, as a board's faults must: a fault that never fires would pass every combination.
bool CheckFaultAxis(const SweepAxis& axis, std::string* error) {
  for (const std::string& value : axis.values) {
    // "none" is the axis value for a boot without a fault, so it names no service.
    if (value == "none") continue;
    // Only the first colon splits, so later ones stay in the argument. Without a colon, substr up
    // to npos takes the whole value as the service.
    const size_t colon = value.find(':');
    const std::string service = value.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : value.substr(colon + 1);
    bool known = false;
    for (const char* s : sim::kInjectableServices) known = known || service == s;
    if (!known) {
      *error = "\"" + service + "\" is not an injectable service";
      return false;
    }
    // Only the verdict counts here; the canonical form is dropped and the axis keeps the text as
    // typed.
    std::string canonical;
    if (!sim::CanonicalFaultArgument(service, argument, &canonical, error)) return false;
  }
  return true;
}

// Checks the axes and the actions, runs the sweep, makes the comparisons asked for, and prints
// last. A comparison that fails therefore returns before any part of the summary has been written
// to `out`.
int RunSweepCommand(const CLI::App& sweep, SweepCommand& c, std::ostream& out, std::ostream& err) {
  if (c.actions.board.empty() && sweep.count("board") != 0) {
    err << "iioinit-sim: board: an empty path\n";
    return kExitUsage;
  }
  SweepOptions options;
  options.board = c.actions.board;
  std::string error;
  for (const std::string& text : c.vary) {
    SweepAxis axis;
    if (!ParseSweepAxis(text, &axis, &error)) {
      err << "iioinit-sim: " << error << "\n";
      return kExitUsage;
    }
    if (axis.key == "fault" && !CheckFaultAxis(axis, &error)) {
      err << "iioinit-sim: --vary " << text << ": " << error << "\n";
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
  // sysconf gives -1 when the count is unknown, and the sweep then uses one worker.
  options.jobs = c.jobs != 0 ? c.jobs : static_cast<unsigned>(processors > 0 ? processors : 1);
  // Progress is shown only when `err` really is the process's stderr and that is a terminal, so a
  // log file or a caller's string stream stays free of it.
  options.progress = &err == &std::cerr && ::isatty(STDERR_FILENO);

  SweepResult result;
  if (!RunSweep(options, &result, err, &error)) {
    err << "iioinit-sim: " << error << "\n";
    return kExitUsage;
  }
  std::vector<std::pair<size_t, DiffResult>> diffs;
  if (!c.diff.empty()) {
    std::vector<size_t> chosen;
    // Checked only after the sweep, because the result tells how many combinations there are and
    // which failed.
    if (!DiffedCombinations(c.diff, result, &chosen, &error) ||
        !DiffCombinations(options, result, chosen, &diffs, &error)) {
      err << "iioinit-sim: " << error << "\n";
      return kExitUsage;
    }
  }
  if (c.json) {
    // The rendered summary is parsed back so that "diffs" can be added as a member, which keeps
    // the output one JSON document.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(RenderSweepJson(options, result));
    if (!c.diff.empty()) {
      doc["diffs"] = nlohmann::ordered_json::array();
      for (const auto& [index, diff] : diffs) {
        doc["diffs"].push_back({{"combination", index}, {"against", 0}, {"diff", nlohmann::ordered_json::parse(RenderDiffJson(diff))}});
      }
    }
    out << doc.dump(2) << "\n";
  } else {
    out << RenderSweepHuman(options, result);
    for (const auto& [index, diff] : diffs) {
      out << "\nCombination " << index << " against combination 0\n" << RenderDiffHuman(diff);
    }
  }
  out.flush();
  if (!out) {
    err << "iioinit-sim: the report could not be written\n";
    return kExitOutputFailed;
  }
  // A failed combination ends with the same status as a report that could not be written; the
  // message on `err` marks the second case.
  return result.failed() == 0 ? kExitBooted : kExitOutputFailed;
}

// Boots the board and runs the consumer checks, one line each, as the OVMF runner does on real
// firmware.
int RunChecks(const std::string& path, bool given, const std::string& nvram, bool nvram_given, std::ostream& out,
              std::ostream& err) {
  // The two flags tell an argument given as "" from one left out, since the string is empty in
  // both cases.
  if (nvram_given && nvram.empty()) {
    err << "iioinit-sim: --nvram: an empty path\n";
    return kExitUsage;
  }
  if (given && path.empty()) {
    err << "iioinit-sim: board: an empty path\n";
    return kExitUsage;
  }
  Board board;
  if (!LoadBoardArgumentOrDefault(path, &board, err)) return kExitUsage;
  std::string error;
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, &error);
  if (!machine) {
    err << (path.empty() ? std::string("built-in board") : path) << ": " << error << "\n";
    return kExitUsage;
  }
  // The store of an earlier boot, read only: the checks change Setup and leave "CspResetType"
  // behind, which must not reach a later boot.
  if (!nvram.empty() && std::filesystem::exists(nvram) && !machine->variables().Load(nvram, &error)) {
    err << "--nvram " << error << "\n";
    return kExitUsage;
  }
  // A failing entry status does not end the run: it is handed to the checks along with the system
  // table.
  const EFI_STATUS status = Boot(*machine, board.socket_loop_count);
  // Keeps what the checks do apart in the trace from what the entry point did.
  machine->trace().SetPhase("checks");
  // The lambda captures nothing, so the stream reaches it as the untyped context pointer and is
  // cast back to std::ostream.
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

// Declares the subcommands, parses, then dispatches to the one that was given. The option structs
// are locals because CLI11 stores references to them and fills them during parse, so each must be
// declared before its options and live past the parse. Argument errors found by the parser and by
// the run functions end in kExitUsage alike.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Boots IioInitDriver on a simulated server board and reports what it did."};
  app.name("iioinit-sim");
  // Exactly one subcommand is required, which is why the last line can take boot for granted once
  // the others are ruled out.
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
  // Set up like the action options, one value per use, so a board file typed after a --vary is not
  // taken as a second axis.
  sweep->add_option("--vary", sc.vary, "KEY=V1,V2,...: a board member path (cpu.signature, setup.bytes.234, "
                                       "platform_record.sockets[1].valid, socket_loop_count) or fault=SERVICE[:ARG],none")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddActionOptions(sweep, sc.actions);
  sweep->add_flag("--json", sc.json, "Print the summary as one JSON document");
  sweep->add_option("--diff", sc.diff,
                    "After the summary, what each combination named (\"failed\", or numbers N,M,...) changes "
                    "against the first, as diff shows it");
  // The range refuses a typed 0, so 0 in `jobs` can only mean that the option was left out.
  sweep->add_option("-j,--jobs", sc.jobs, "Worker processes (default: every processor)")->check(CLI::Range(1u, 1024u));

  std::string checks_board;
  CLI::App* checks =
      app.add_subcommand("checks", "Boot a board and check what other modules see of the driver, one PASS or FAIL line each");
  checks->add_option("board", checks_board, "Board file (JSON); the built-in default board when omitted");
  std::string checks_nvram;
  checks->add_option("--nvram", checks_nvram, "Load the variable store from FILE before the boot (not saved)");

  DiffCommand dc;
  CLI::App* diff = app.add_subcommand(
      "diff", "Boot two boards (or one board under two sets of actions) and list what differs, section by "
              "section (exit 0: the same, 1: they differ, 2: usage)");
  diff->add_option("a", dc.a, "Board A (JSON file, or \"default\" for the built-in board)")->required();
  diff->add_option("b", dc.b, "Board B (JSON file, or \"default\"); board A when omitted");
  AddActionOptions(diff, dc.both);
  // The same four options again as --a-signal, --a-set-setup and so on, bound to a struct of their
  // own so that the sides do not mix.
  AddActionOptions(diff, dc.only_a, "a-", "Board A only: ");
  AddActionOptions(diff, dc.only_b, "b-", "Board B only: ");
  diff->add_flag("--json", dc.json, "Print the comparison as one JSON document");

  try {
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error and returns 0 for a help request. The parser's other codes
    // are folded into kExitUsage, so scripts see one status for a bad command line.
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : kExitUsage;
  }
  if (sweep->parsed()) return RunSweepCommand(*sweep, sc, out, err);
  if (checks->parsed()) {
    return RunChecks(checks_board, checks->count("board") != 0, checks_nvram, checks->count("--nvram") != 0, out, err);
  }
  if (diff->parsed()) {
    // Must be caught here, because RunDiffCommand reads an empty `b` as "same board as A" and
    // would compare A with itself.
    if (diff->count("b") != 0 && dc.b.empty()) {
      err << "iioinit-sim: board B: an empty path\n";
      return kExitUsage;
    }
    return RunDiffCommand(*diff, dc, out, err);
  }
  if (review->parsed()) {
    // RunReview gets only the string, which cannot show whether an empty board was typed or left
    // out.
    if (review->count("board") != 0 && ro.board.empty()) {
      err << "iioinit-sim: board: an empty path\n";
      return kExitUsage;
    }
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
