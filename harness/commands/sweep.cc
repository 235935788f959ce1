#include "harness/commands/sweep.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/platform_data.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "harness/report/format.h"
#include "harness/boot/s3.h"
#include "sim/acpi_tables.h"
#include "sim/file_io.h"
#include "sim/pci_config.h"
#include "sim/pci_io.h"

namespace harness {
namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t kIioInitProgressCode = 0x00068005;
constexpr uint32_t kIioInitErrorCode = 0x0006800D;
constexpr uint32_t kErrorCodeType = 0x00000002;  // EFI_ERROR_CODE, low byte of the type


// ---- Combinations --------------------------------------------------------------------------------

// One step of a member path: a key, or an array index.
struct PathStep {
  std::string key;
  bool is_index = false;
  size_t index = 0;
};

bool ParsePath(const std::string& path, std::vector<PathStep>* steps, std::string* error) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = path.find_first_of(".[", i);
    const std::string key = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (key.empty()) {
      *error = "\"" + path + "\" is not a member path (\"cpu.signature\", \"platform_record.sockets[1].valid\")";
      return false;
    }
    steps->push_back({key, false, 0});
    i = end == std::string::npos ? path.size() : end;
    while (i < path.size() && path[i] == '[') {
      const size_t close = path.find(']', i);
      const std::string digits = close == std::string::npos ? "" : path.substr(i + 1, close - i - 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        *error = "\"" + path + "\": an index is written [0] to [999]";
        return false;
      }
      steps->push_back({"", true, std::stoul(digits)});
      i = close + 1;
    }
    if (i < path.size()) {
      if (path[i] != '.') {
        *error = "\"" + path + "\" is not a member path";
        return false;
      }
      ++i;
      if (i == path.size()) {
        *error = "\"" + path + "\" ends with a dot";
        return false;
      }
    }
  }
  return true;
}

// Each axis's member path (a "fault" axis has none); false with *error at the first key that is
// not a path.
bool AxisPaths(const std::vector<SweepAxis>& axes, std::vector<std::vector<PathStep>>* paths, std::string* error) {
  paths->assign(axes.size(), {});
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key != "fault" && !ParsePath(axes[i].key, &(*paths)[i], error)) return false;
  }
  return true;
}

// Sets `value` at `steps` in `doc`, creating objects, and arrays padded with {} (an empty element
// of an overlay changes nothing of its base element).
template <typename Json>
void SetAt(Json& doc, const std::vector<PathStep>& steps, size_t at, const Json& value) {
  if (at == steps.size()) {
    doc = value;
    return;
  }
  const PathStep& step = steps[at];
  if (step.is_index) {
    if (!doc.is_array()) doc = Json::array();
    while (doc.size() <= step.index) doc.push_back(Json::object());
    SetAt(doc[step.index], steps, at + 1, value);
  } else {
    if (!doc.is_object()) doc = Json::object();
    SetAt(doc[step.key], steps, at + 1, value);
  }
}

template <typename Json>
Json ValueOf(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

// Each axis's values as documents, by their text: what ValueOf() gives, parsed once.
template <typename Json>
using ParsedValues = std::vector<std::map<std::string, Json>>;

template <typename Json>
ParsedValues<Json> ParseValues(const std::vector<SweepAxis>& axes) {
  ParsedValues<Json> parsed(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key == "fault") continue;
    for (const std::string& value : axes[i].values) parsed[i].emplace(value, ValueOf<Json>(value));
  }
  return parsed;
}

// The overlay board of one combination: as the text that reproduces it (an ordered document, the
// members in the order given) or as the document the board loader reads. `parsed`, when given,
// holds every value of every axis (ParseValues()).
template <typename Json>
Json CombinationDocument(const std::string& base, const std::vector<SweepAxis>& axes,
                         const std::vector<std::vector<PathStep>>& paths, const std::vector<std::string>& values,
                         const ParsedValues<Json>* parsed = nullptr) {
  Json doc = Json::object();
  doc["base"] = base;
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key == "fault") {
      if (values[i] == "none") continue;
      Json fault = Json::object();
      const size_t colon = values[i].find(':');
      fault["service"] = values[i].substr(0, colon);
      if (colon != std::string::npos) fault["argument"] = values[i].substr(colon + 1);
      if (!doc.contains("faults")) doc["faults"] = Json::array();
      doc["faults"].push_back(fault);
      continue;
    }
    SetAt(doc, paths[i], 0, parsed != nullptr ? (*parsed)[i].at(values[i]) : ValueOf<Json>(values[i]));
  }
  return doc;
}

// Whether every combination's document has the same members, only its leaves differing: no axis
// is a fault (a list that grows with the faults a combination names), and no two member paths
// (the "base" member's among them) nest in one another or step into one value, one as a member
// and the other as an element.
bool SameMembersEveryCombination(const std::vector<SweepAxis>& axes, const std::vector<std::vector<PathStep>>& paths) {
  std::vector<const std::vector<PathStep>*> all;
  const std::vector<PathStep> base = {{"base", false, 0}};
  all.push_back(&base);
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].key == "fault") return false;
    all.push_back(&paths[i]);
  }
  for (size_t a = 0; a < all.size(); ++a) {
    for (size_t b = a + 1; b < all.size(); ++b) {
      const std::vector<PathStep>& x = *all[a];
      const std::vector<PathStep>& y = *all[b];
      size_t k = 0;
      while (k < x.size() && k < y.size() && x[k].is_index == y[k].is_index &&
             (x[k].is_index ? x[k].index == y[k].index : x[k].key == y[k].key)) {
        ++k;
      }
      if (k == x.size() || k == y.size() || x[k].is_index != y[k].is_index) return false;
    }
  }
  return true;
}

// The documents of a sweep's combinations one after another, as CombinationDocument() composes
// them. Where every combination's document has the same members, one document is kept and a
// combination only sets the leaves whose value differs from the combination before; otherwise
// each is composed anew.
template <typename Json>
class CombinationComposer {
 public:
  CombinationComposer(const std::string& base, const std::vector<SweepAxis>& axes,
                      const std::vector<std::vector<PathStep>>& paths, const ParsedValues<Json>& parsed)
      : base_(base), axes_(axes), paths_(paths), parsed_(parsed),
        same_members_(SameMembersEveryCombination(axes, paths)) {}

  const Json& Compose(const std::vector<std::string>& values) {
    if (!same_members_ || leaves_.empty()) {
      doc_ = CombinationDocument(base_, axes_, paths_, values, &parsed_);
      if (same_members_) {
        for (size_t i = 0; i < axes_.size(); ++i) {
          leaves_.push_back(&At(doc_, paths_[i]));
          set_.push_back(&parsed_[i].at(values[i]));
        }
      }
      return doc_;
    }
    for (size_t i = 0; i < axes_.size(); ++i) {
      const Json* value = &parsed_[i].at(values[i]);
      if (value == set_[i]) continue;
      *leaves_[i] = *value;
      set_[i] = value;
    }
    return doc_;
  }

 private:
  // The value at `steps`, which the document has.
  static Json& At(Json& doc, const std::vector<PathStep>& steps) {
    Json* at = &doc;
    for (const PathStep& step : steps) at = step.is_index ? &(*at)[step.index] : &(*at)[step.key];
    return *at;
  }

  const std::string& base_;
  const std::vector<SweepAxis>& axes_;
  const std::vector<std::vector<PathStep>>& paths_;
  const ParsedValues<Json>& parsed_;
  const bool same_members_;
  Json doc_;
  std::vector<Json*> leaves_;      // each axis's value in doc_
  std::vector<const Json*> set_;  // the parsed value each leaf holds
};

std::string CombinationBoard(const std::string& base, const std::vector<SweepAxis>& axes,
                             const std::vector<std::vector<PathStep>>& paths, const std::vector<std::string>& values) {
  return CombinationDocument<json>(base, axes, paths, values).dump(2);
}

// ---- Checks --------------------------------------------------------------------------------------

struct PciRegister {
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t offset = 0;
};

// Root-bridge form of a configuration difference: register in bits 7:0, or above 0xFF in the
// extended-register field (bits 63:32).
PciRegister DecodePci(uint64_t address) {
  PciRegister r;
  r.bus = static_cast<uint8_t>(address >> 24);
  r.device = static_cast<uint8_t>((address >> 16) & 0x1F);
  r.function = static_cast<uint8_t>((address >> 8) & 0x7);
  r.offset = (address >> 32) != 0 ? static_cast<uint16_t>(address >> 32) : static_cast<uint16_t>(address & 0xFF);
  return r;
}

bool IsSocketBus(const uint8_t (&buses)[kMaxSockets], uint8_t bus) {
  for (size_t s = 0; s < kMaxSockets; ++s) {
    if (SocketValid[s] == 1 && buses[s] == bus) return true;
  }
  return false;
}

}  // namespace

namespace {

// The bases of the memory windows of every valid socket's IIO device 4 functions (0 for a function
// without one), as the machine holds them now.
std::vector<uint64_t> Device4Windows(sim::Machine& machine) {
  std::vector<uint64_t> windows;
  for (size_t s = 0; s < kMaxSockets; ++s) {
    if (SocketValid[s] != 1) continue;
    for (uint8_t f = 0; f < 8; ++f) {
      const sim::PciFunction fn{IioBus[s], 4, f};
      if (machine.pci().Read(fn, 0x00, 16) != 0x8086) continue;
      windows.push_back(((machine.pci().Read(fn, 0x14, 32) << 32) | machine.pci().Read(fn, 0x10, 32)) & ~uint64_t{0x3FFF});
    }
  }
  return windows;
}

// UnrecordedByDesign() with the device 4 windows read once, at the first memory difference, for
// all of a boot's differences; the reason, or "" for none.
const char* UnrecordedReason(sim::Machine& machine, const sim::RegisterDifference& d,
                             std::optional<std::vector<uint64_t>>& device4_windows) {
  const uint64_t changed = d.boot_value ^ d.replayed_value;
  if (d.space == sim::AccessSpace::kPci) {
    const PciRegister r = DecodePci(d.address);
    // VT-d bit 25 of IIO-bus D6:F7 0x450 (the start-up's last per-socket step).
    if (r.device == 6 && r.function == 7 && r.offset == 0x450 && IsSocketBus(IioBus, r.bus) && changed == 0x02000000) {
      return "bit 25 of D6:F7 0x450";
    }
    // IIO device 4 command register (bus master, memory space), set at ready-to-boot.
    if (r.device == 4 && r.offset == 0x04 && IsSocketBus(IioBus, r.bus) && (changed & ~uint64_t{0x6}) == 0) {
      return "IIO device 4 command register";
    }
    // Decode bits a PCI I/O Attributes call wrote into the command register: the PCI bus driver's
    // work for the driver (the I/O APIC notification), which no boot script records.
    if (r.offset == 0x04 && machine.pci_io().Find(r.bus, r.device, r.function) != nullptr &&
        (changed & ~uint64_t{0x7}) == 0) {
      return "command register bits set through PCI I/O attributes";
    }
    // SMRAM open and close are not recorded (only the lock is).
    if (r.offset == 0x4C && ((r.device == 22 && r.function == 0) || (r.device == 12 && r.function == 6)) &&
        IsSocketBus(UncoreBus, r.bus) && (changed & ~uint64_t{0x68}) == 0) {
      return "SMRAM control open/closed bits";
    }
    return "";
  }
  // The I/O APIC ID register.
  if (d.note.rfind("I/O APIC ", 0) == 0 && d.note.size() >= 13 && d.note.compare(d.note.size() - 13, 13, " register 0x0") == 0) {
    return "I/O APIC ID";
  }
  // Registers inside the memory windows of the IIO device 4 functions.
  if (!device4_windows) device4_windows = Device4Windows(machine);
  for (const uint64_t window : *device4_windows) {
    if (window != 0 && d.address >= window + 0x10 && d.address < window + 0x118) return "IIO device 4 window";
  }
  return "";
}

}  // namespace

std::string UnrecordedByDesign(sim::Machine& machine, const sim::RegisterDifference& d) {
  std::optional<std::vector<uint64_t>> device4_windows;
  return UnrecordedReason(machine, d, device4_windows);
}

namespace {

// SMRAM stays locked for the rest of the boot once a Lock through either interface succeeded: no
// later SMM action opens it, and no socket's SMRAM control register shows the open bit again.
void CheckSmramLock(const Report& report, std::vector<std::string>& failures) {
  bool locked = false;
  for (const ActionResult& a : report.actions) {
    if (a.action.rfind("smm ", 0) != 0) continue;
    const std::string op = a.action.substr(4, a.action.find_first_of(": ", 4) - 4);
    if (locked && (op == "open" || op == "fw-open") && a.status == EFI_SUCCESS) {
      failures.push_back("smram: " + a.action + " succeeded after a lock");
    }
    if (locked && a.smram) {
      for (const SmramSocket& socket : a.smram->sockets) {
        if (!socket.control_present) continue;  // an absent function reads all ones
        if (socket.control & 0x40) {
          failures.push_back("smram: open bit of " + socket.control_at + " set after a lock (" + a.action + ")");
        }
      }
    }
    locked = locked || ((op == "lock" || op == "fw-lock") && a.status == EFI_SUCCESS);
  }
}

std::string DescribeDifference(const sim::RegisterDifference& d) {
  std::string where;
  if (!d.note.empty()) {
    where = d.note;
  } else if (d.space == sim::AccessSpace::kPci) {
    const PciRegister r = DecodePci(d.address);
    char text[32];
    std::snprintf(text, sizeof text, "%02X:%02X.%u +0x%03X", r.bus, r.device, r.function, r.offset);
    where = text;
  } else {
    where = "memory " + Hex(d.address);
  }
  return where + " boot " + Hex(d.boot_value, 8) + " replayed " + Hex(d.replayed_value, 8);
}

// ---- Running ---------------------------------------------------------------------------------------

// What a combination's board is composed of besides its values: the name its "base" member
// gives and each axis's member path.
struct CombinationPlan {
  std::string base;
  std::vector<std::vector<PathStep>> paths;
  ParsedValues<nlohmann::json> values;
};

// What a process keeps from one combination to the next: the composer of their documents, the
// board each is loaded into in turn, and the machine builder, so that combinations that leave the
// hardware as it was reboot one machine.
struct CombinationProcess {
  CombinationProcess(const CombinationPlan& plan, const std::vector<SweepAxis>& axes)
      : composer(plan.base, axes, plan.paths, plan.values) {}
  CombinationComposer<nlohmann::json> composer;
  Board board;
  MachineBuilder builder;
  std::string source;  // "combination N", as a refusal names the board, in room kept for the next
};

// `base` is the board every combination's "base" names, loaded once for the whole sweep.
void RunCombination(const SweepOptions& options, const LoadResult& base, const std::string& dir,
                    CombinationProcess& process, SweepCombination* c) {
  // The document CombinationBoardText() prints, composed rather than printed and parsed.
  const nlohmann::json& doc = process.composer.Compose(c->values);
  process.source.assign("combination ").append(std::to_string(c->index + 1));
  std::string error;
  if (!LoadBoardDocumentOver(base, doc, process.source, dir, &process.board, &error)) {
    c->board_refused = true;
    c->failures.push_back("board: " + error);
    return;
  }
  sim::Machine* machine = process.builder.Build(process.board, &error);
  if (!machine) {
    c->board_refused = true;
    c->failures.push_back("board: " + error);
    return;
  }
  // The checks' part of the report reads neither the board's name nor the DSDT as it was installed.
  BootRun run;
  run.entry_status = Boot(*machine, process.board.socket_loop_count);
  for (const Action& action : options.actions) {
    run.actions.push_back(RunAction(*machine, action, ActionDetail::kOutcome));
  }
  run.s3 = ReplayS3(*machine);
  c->entry_status = run.entry_status;
  // Only a failing combination is shown, and only by its failures: the checks' part of the report.
  const Report report = CollectReport(*machine, std::move(run), ReportScope::kChecks);
  c->failures = CheckBoot(*machine, report);
}

json ResultLine(const SweepCombination& c) {
  return json{{"index", c.index}, {"status", c.entry_status}, {"refused", c.board_refused}, {"failures", c.failures}};
}

void ReadResultLine(const json& line, std::vector<SweepCombination>& combinations) {
  const size_t index = line["index"].get<size_t>();
  if (index >= combinations.size()) return;
  SweepCombination& c = combinations[index];
  c.entry_status = line["status"].get<EFI_STATUS>();
  c.board_refused = line["refused"].get<bool>();
  c.failures = line["failures"].get<std::vector<std::string>>();
}

class Progress {
 public:
  Progress(bool on, size_t total, std::ostream& out) : on_(on), total_(total), out_(out) {}
  void Advance() {
    ++done_;
    if (!on_) return;
    constexpr size_t kWidth = 40;
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    out_ << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << done_ << "/" << total_;
    if (done_ == total_) out_ << "\n";
    out_.flush();
  }

 private:
  bool on_;
  size_t total_;
  size_t done_ = 0;
  std::ostream& out_;
};

// Worker processes: each boots its share of the boot order and sends one JSON line per
// combination through its pipe. The driver's globals are per process, so processes, not threads.
bool RunWorkers(const SweepOptions& options, const CombinationPlan& plan, const LoadResult& base,
                const std::string& dir,
                std::vector<SweepCombination>& combinations, const std::vector<size_t>& order,
                Progress& progress, std::string* error) {
  const unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(combinations.size())));
  // Worker w's share: the w-th of `jobs` consecutive runs of the boot order.
  const auto share = [&](unsigned w) {
    return std::pair<size_t, size_t>(order.size() * w / jobs, order.size() * (w + 1) / jobs);
  };
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
  };
  std::vector<Worker> workers(jobs);
  std::vector<bool> reported(combinations.size(), false);
  for (unsigned w = 0; w < jobs; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) {
      *error = std::string("cannot start a worker: ") + std::strerror(errno);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      *error = std::string("cannot start a worker: ") + std::strerror(errno);
      return false;
    }
    if (pid == 0) {
      ::close(fds[0]);
      CombinationProcess process(plan, options.axes);
      const auto [first, last] = share(w);
      for (size_t k = first; k < last; ++k) {
        const size_t i = order[k];
        RunCombination(options, base, dir, process, &combinations[i]);
        const std::string line = ResultLine(combinations[i]).dump() + "\n";
        size_t off = 0;
        while (off < line.size()) {
          const ssize_t put = ::write(fds[1], line.data() + off, line.size() - off);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) ::_exit(3);
          off += static_cast<size_t>(put);
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    workers[w].pid = pid;
    workers[w].fd = fds[0];
  }
  size_t open = jobs;
  while (open > 0) {
    std::vector<pollfd> fds;
    for (const Worker& worker : workers) {
      if (worker.fd >= 0) fds.push_back({worker.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    for (Worker& worker : workers) {
      if (worker.fd < 0) continue;
      const auto it = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == worker.fd; });
      if (it == fds.end() || it->revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(worker.fd);
        worker.fd = -1;
        --open;
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(got));
      for (size_t nl; (nl = worker.pending.find('\n')) != std::string::npos;) {
        const json line = json::parse(worker.pending.substr(0, nl));
        ReadResultLine(line, combinations);
        if (line["index"].get<size_t>() < reported.size()) reported[line["index"].get<size_t>()] = true;
        worker.pending.erase(0, nl + 1);
        progress.Advance();
      }
    }
  }
  for (unsigned w = 0; w < jobs; ++w) {
    int status = 0;
    while (::waitpid(workers[w].pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A worker that died (a crash of the driver or the simulator) takes the rest of its share
      // with it: those combinations are failures, named as such.
      const auto [first, last] = share(w);
      for (size_t k = first; k < last; ++k) {
        const size_t i = order[k];
        SweepCombination& c = combinations[i];
        if (!reported[i]) {
          progress.Advance();
          c.failures.push_back(WIFSIGNALED(status) ? "crash: the boot died with signal " + std::to_string(WTERMSIG(status))
                                                   : "crash: the worker ended with status " + std::to_string(WEXITSTATUS(status)));
        }
      }
    }
  }
  return true;
}

// The order in which the combinations are booted. The axes whose values change the board's
// hardware (each tried alone over the first combination) vary slowest, so that consecutive
// combinations mostly leave the hardware as it was and MachineBuilder reboots one machine instead
// of building one per combination. The results are kept by combination, so the order shows in
// nothing but the time taken; an axis misjudged here only costs builds.
std::vector<size_t> BootOrder(const SweepOptions& options, const std::vector<std::vector<PathStep>>& paths,
                              const std::string& base, const LoadResult& base_board, const std::string& dir,
                              size_t total) {
  const size_t axes = options.axes.size();
  std::vector<size_t> order(total);
  if (axes < 2) {  // nothing to reorder
    for (size_t k = 0; k < total; ++k) order[k] = k;
    return order;
  }
  std::vector<std::string> first(axes);
  for (size_t a = 0; a < axes; ++a) first[a] = options.axes[a].values[0];
  const auto load = [&](const std::vector<std::string>& values) {
    return LoadBoardDocumentOver(base_board, CombinationDocument<nlohmann::json>(base, options.axes, paths, values),
                                 "boot order", dir);
  };
  const LoadResult reference = load(first);
  std::vector<size_t> slowest_first;  // axis numbers, those that change the hardware first
  std::vector<size_t> rest;
  for (size_t a = 0; a < axes; ++a) {
    bool hardware = !reference;
    for (size_t v = 1; v < options.axes[a].values.size() && !hardware; ++v) {
      std::vector<std::string> values = first;
      values[a] = options.axes[a].values[v];
      const LoadResult loaded = load(values);
      hardware = !loaded || !SameHardware(*reference.board, *loaded.board);
    }
    (hardware ? slowest_first : rest).push_back(a);
  }
  slowest_first.insert(slowest_first.end(), rest.begin(), rest.end());

  // A combination's index: the last axis varies fastest.
  std::vector<size_t> stride(axes, 1);
  for (size_t a = axes; a-- > 1;) stride[a - 1] = stride[a] * options.axes[a].values.size();
  for (size_t k = 0; k < total; ++k) {
    size_t rest_of_k = k, index = 0;
    for (size_t p = axes; p-- > 0;) {
      const size_t a = slowest_first[p];
      const size_t count = options.axes[a].values.size();
      index += (rest_of_k % count) * stride[a];
      rest_of_k /= count;
    }
    order[k] = index;
  }
  return order;
}

}  // namespace

size_t SweepResult::failed() const {
  return static_cast<size_t>(std::count_if(combinations.begin(), combinations.end(),
                                           [](const SweepCombination& c) { return !c.failures.empty(); }));
}

bool ParseSweepAxis(const std::string& text, SweepAxis* axis, std::string* error) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    *error = "--vary \"" + text + "\": expected KEY=V1,V2,...";
    return false;
  }
  axis->key = text.substr(0, eq);
  axis->values.clear();
  std::string values = text.substr(eq + 1);
  size_t start = 0;
  while (start <= values.size()) {
    const size_t comma = values.find(',', start);
    const std::string value = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (value.empty()) {
      *error = "--vary \"" + text + "\": an empty value";
      return false;
    }
    axis->values.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (axis->key != "fault") {
    std::vector<PathStep> steps;
    if (!ParsePath(axis->key, &steps, error)) {
      *error = "--vary " + *error;
      return false;
    }
  }
  return true;
}

std::vector<std::string> CheckBoot(sim::Machine& machine, const Report& report) {
  std::vector<std::string> failures;

  // Start-up status: success without the error code, or a failure reported exactly once.
  size_t progress = 0, errors = 0;
  for (const sim::StatusCodeReport& code : report.status_codes) {
    if (code.phase != kEntryPhase) continue;
    if (code.value == kIioInitProgressCode) ++progress;
    if (code.value == kIioInitErrorCode && (code.type & 0xFF) == kErrorCodeType) ++errors;
  }
  // Without a status-code protocol (or with its calls failing) nothing is seen at all; what is
  // seen must follow the rule.
  if (progress > 1) failures.push_back("start-up: progress code reported " + std::to_string(progress) + " times");
  if (report.entry_status == EFI_SUCCESS && errors != 0) {
    failures.push_back("start-up: EFI_SUCCESS with the start-up error code reported");
  } else if (report.entry_status != EFI_SUCCESS && (errors > 1 || (progress == 1 && errors == 0))) {
    failures.push_back("start-up: status " + StatusName(report.entry_status) + " with the error code reported " +
                       std::to_string(errors) + " times");
  }

  if (report.s3) {
    std::optional<std::vector<uint64_t>> device4_windows;
    for (const sim::RegisterDifference& d : *report.s3) {
      if (*UnrecordedReason(machine, d, device4_windows) == '\0') failures.push_back("s3: " + DescribeDifference(d));
    }
  }
  CheckSmramLock(report, failures);
  for (const std::string& finding : report.findings) failures.push_back("findings: " + finding);
  for (const std::string& failure : CheckVtdWindows(machine)) failures.push_back(failure);
  return failures;
}

bool RunSweep(const SweepOptions& options, SweepResult* result, std::ostream& progress_out, std::string* error) {
  std::string base = "default";
  std::string dir = ".";
  if (!options.board.empty()) {
    // The combinations name the board by its absolute path, so the printed board file works from
    // any directory; read it once here so that an unreadable board is a usage error.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(options.board, ec);
    if (ec) {
      *error = options.board + ": " + ec.message();
      return false;
    }
    LoadResult loaded = LoadBoard(absolute.string());
    if (!loaded) {
      *error = loaded.error;
      return false;
    }
    base = absolute.string();
    dir = absolute.parent_path().string();
  }

  std::vector<std::vector<PathStep>> paths;
  if (!AxisPaths(options.axes, &paths, error)) return false;
  size_t total = 1;
  for (const SweepAxis& axis : options.axes) {
    if (axis.values.empty() || total > kMaxSweepCombinations / axis.values.size()) {
      *error = "--vary: more than " + std::to_string(kMaxSweepCombinations) + " combinations";
      return false;
    }
    total *= axis.values.size();
  }

  result->base = base;
  result->combinations.assign(total, {});
  for (size_t i = 0; i < total; ++i) {
    SweepCombination& c = result->combinations[i];
    c.index = i;
    // The last axis varies fastest.
    size_t rest = i;
    c.values.assign(options.axes.size(), "");
    for (size_t a = options.axes.size(); a-- > 0;) {
      c.values[a] = options.axes[a].values[rest % options.axes[a].values.size()];
      rest /= options.axes[a].values.size();
    }
  }

  // Parsed once, before the workers start, instead of once per combination.
  const LoadResult base_board = LoadBaseBoard(base, dir);
  KeepHeapBetweenMachines();
  const std::vector<size_t> order = BootOrder(options, paths, base, base_board, dir, total);
  const CombinationPlan plan{base, std::move(paths), ParseValues<nlohmann::json>(options.axes)};
  Progress progress(options.progress, total, progress_out);
  if (options.jobs <= 1 || total <= 1) {
    CombinationProcess process(plan, options.axes);
    for (const size_t i : order) {
      RunCombination(options, base_board, dir, process, &result->combinations[i]);
      progress.Advance();
    }
    return true;
  }
  return RunWorkers(options, plan, base_board, dir, result->combinations, order, progress, error);
}

std::string CombinationBoardText(const SweepOptions& options, const SweepResult& result, const SweepCombination& c) {
  std::vector<std::vector<PathStep>> paths;
  std::string error;
  (void)AxisPaths(options.axes, &paths, &error);  // they were paths when the sweep ran
  return CombinationBoard(result.base, options.axes, paths, c.values);
}

std::string RenderSweepHuman(const SweepOptions& options, const SweepResult& result) {
  std::ostringstream out;
  const size_t total = result.combinations.size();
  out << "Sweep of " << (options.board.empty() ? std::string("the default board") : options.board) << ": " << total
      << (total == 1 ? " combination" : " combinations");
  for (size_t a = 0; a < options.axes.size(); ++a) {
    out << (a == 0 ? " (" : " x ") << options.axes[a].key << " " << options.axes[a].values.size();
    if (a + 1 == options.axes.size()) out << ")";
  }
  out << "\n\n";

  const std::vector<std::string> checks = {"board", "start-up", "s3", "findings", "crash"};
  std::map<std::string, size_t> failed_by_check;
  std::map<EFI_STATUS, size_t> by_status;
  for (const SweepCombination& c : result.combinations) {
    if (!c.board_refused) ++by_status[c.entry_status];
    std::set<std::string> seen;
    for (const std::string& f : c.failures) seen.insert(f.substr(0, f.find(':')));
    for (const std::string& check : seen) ++failed_by_check[check];
  }
  out << "  check      passed  failed\n";
  for (const std::string& check : checks) {
    const size_t failed = failed_by_check[check];
    char line[64];
    std::snprintf(line, sizeof line, "  %-9s  %6zu  %6zu\n", check.c_str(), total - failed, failed);
    out << line;
  }
  out << "\n  entry status          boots\n";
  for (const auto& [status, count] : by_status) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-20s  %5zu\n", StatusName(status).c_str(), count);
    out << line;
  }

  const size_t failed = result.failed();
  out << "\n" << total - failed << " passed, " << failed << " failed\n";
  for (const SweepCombination& c : result.combinations) {
    if (c.failures.empty()) continue;
    out << "\nFirst failing combination (" << c.index + 1 << " of " << total << "):";
    for (size_t a = 0; a < options.axes.size(); ++a) out << " " << options.axes[a].key << "=" << c.values[a];
    out << "\n";
    for (const std::string& f : c.failures) out << "  " << f << "\n";
    out << "Board file that reproduces it (iioinit-sim boot FILE --s3):\n" << CombinationBoardText(options, result, c)
        << "\n";
    break;
  }
  return out.str();
}

std::string RenderSweepJson(const SweepOptions& options, const SweepResult& result) {
  json doc = json::object();
  doc["board"] = options.board.empty() ? "default" : options.board;
  json axes = json::array();
  for (const SweepAxis& axis : options.axes) axes.push_back({{"key", axis.key}, {"values", axis.values}});
  doc["axes"] = axes;
  doc["combinations"] = result.combinations.size();
  doc["failed"] = result.failed();
  json failures = json::array();
  for (const SweepCombination& c : result.combinations) {
    if (c.failures.empty()) continue;
    failures.push_back({{"index", c.index},
                        {"values", c.values},
                        {"entry_status", StatusName(c.entry_status)},
                        {"failures", c.failures},
                        {"board", json::parse(CombinationBoardText(options, result, c))}});
  }
  doc["failures"] = failures;
  return doc.dump(2) + "\n";
}

}  // namespace harness
