// Counts per boot, for docs/performance.md: the hardware reads and writes of each step of the
// driver (MMIO, enhanced configuration space included, and root-bridge configuration cycles), and
// the non-volatile variable bytes written on a first boot and on a second boot that starts from the
// variables the first left behind, with nothing else changed.
//
//   boot_counts [BOARD.json]...   (default: the built-in board and boards/examples/four-socket.json)
//
// Each access is given to the innermost driver function on the stack that is one of the steps
// below; the executable exports its symbols so that the stack can be named.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/actions.h"
#include "harness/board_json.h"
#include "harness/boot.h"
#include "harness/build_machine.h"
#include "platform/efi_types.h"
#include "sim/machine.h"
#include "sim/trace.h"
#include "sim/variables.h"

namespace {

// The driver's steps, by the name of the function that carries each out. Helpers of a step count
// for the step; a step called by another (the port-group links of the root-port set-up, the
// uncore registers of the IIO programming) counts on its own.
constexpr const char* kSteps[] = {
    "ReserveFixedResources",     "PublishMemoryInfo",         "LoadSetupAndSnapshot",
    "CopyHostBridgeDeviceId",    "CopyHostBridgeVendorId",    "InitSocketRootPorts",
    "HideMergedPortFunctions",   "ProgramPortGroupLinks",     "ProgramSocketIioSettings",
    "ProgramHostBridgeMmioPage", "SetupDrivenInit",           "InitIoApics",
    "InitVtdRemapping",          "InitSmmAccess",             "PublishSmbiosMemoryData",
    "ProgramIioGlobalRegisters", "ProgramUncoreSocketRegisters", "HideUnslottedPorts",
    "ReadyToBootDsdtHandler",    "SetupDrivenReadyToBoot",    "SetupChangeNotify",
    "CompleteDmarTable",         "IoApicPciIoNotify",         "SmmAccess2Open",
    "SmmAccess2Close",           "SmmAccess2Lock",            "FrameworkSmmAccessOpen",
    "FrameworkSmmAccessClose",   "FrameworkSmmAccessLock",    "IioInitEntryPoint",
};

struct Counts {
  unsigned mmio_reads = 0, mmio_writes = 0, pci_reads = 0, pci_writes = 0;
};

// The step whose function is innermost on the current stack, or "(outside the driver)".
std::string CurrentStep(std::map<void*, std::string>* cache) {
  void* frames[96];
  const int depth = backtrace(frames, 96);
  for (int i = 0; i < depth; ++i) {
    auto [it, fresh] = cache->try_emplace(frames[i]);
    if (fresh) {
      Dl_info info{};
      if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
        // Mangled C++ names hold "<length><name>"; the entry point is extern "C".
        const std::string symbol = info.dli_sname;
        for (const char* step : kSteps) {
          const std::string mangled = std::to_string(std::strlen(step)) + step;
          if (symbol == step || symbol.find(mangled) == 2 || symbol.find(mangled) == 3) it->second = step;
        }
      }
    }
    if (!it->second.empty()) return it->second;
  }
  return "(outside the driver)";
}

std::vector<harness::Action> EveryAction() {
  std::vector<harness::Action> actions;
  const std::pair<const char*, const char*> list[] = {
      {"signal", "dmar"}, {"signal", "ready-to-boot"}, {"signal", "setup-change"}, {"install-pci-io", "00:05.4"},
      {"smm", "open"},    {"smm", "close"},           {"smm", "lock"},
  };
  for (const auto& [option, argument] : list) {
    harness::Action action;
    std::string error;
    if (!harness::ParseAction(option, argument, &action, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(2);
    }
    actions.push_back(action);
  }
  return actions;
}

std::unique_ptr<sim::Machine> Build(const harness::Board& board) {
  std::string error;
  std::unique_ptr<sim::Machine> machine = harness::BuildMachine(board, &error);
  if (!machine) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(2);
  }
  return machine;
}

void RunEverything(sim::Machine& machine, const harness::Board& board) {
  (void)harness::Boot(machine, board.socket_loop_count);
  for (const harness::Action& action : EveryAction()) (void)harness::RunAction(machine, action);
}

struct NvWrites {
  unsigned calls = 0;
  unsigned unchanged = 0;  // calls that stored the bytes the variable already held
  uint64_t bytes = 0;      // data bytes passed
};

// The successful non-volatile SetVariable calls of the run, against the store as it was before.
NvWrites CountNvWrites(sim::Machine& machine, const std::vector<sim::Variable>& before) {
  NvWrites out;
  for (const sim::SetVariableCall& call : machine.variables().set_log()) {
    if (call.status != EFI_SUCCESS || (call.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || call.size == 0) continue;
    ++out.calls;
    out.bytes += call.size;
    for (const sim::Variable& v : before) {
      if (v.name == call.name && std::memcmp(&v.guid, &call.guid, sizeof v.guid) == 0 && v.data == call.data) {
        ++out.unchanged;
      }
    }
  }
  return out;
}

void Report(const std::string& label, const harness::Board& board) {
  std::printf("== %s\n", label.c_str());
  std::unique_ptr<sim::Machine> machine = Build(board);
  std::map<std::string, Counts> counts;
  std::vector<std::string> order;
  std::map<void*, std::string> cache;
  machine->trace().SetAccessObserver([&](const sim::TraceEvent& e) {
    const std::string step = CurrentStep(&cache);
    if (!counts.count(step)) order.push_back(step);
    Counts& c = counts[step];
    const bool write = e.kind == sim::TraceEvent::Kind::kWrite;
    if (e.space == sim::AccessSpace::kMmio) (write ? c.mmio_writes : c.mmio_reads)++;
    else (write ? c.pci_writes : c.pci_reads)++;
  });
  const std::vector<sim::Variable> first_before = machine->variables().All();
  RunEverything(*machine, board);
  machine->trace().SetAccessObserver(nullptr);

  std::printf("%-30s %10s %11s %9s %10s\n", "step", "mmio reads", "mmio writes", "pci reads", "pci writes");
  Counts total;
  for (const std::string& step : order) {
    const Counts& c = counts[step];
    std::printf("%-30s %10u %11u %9u %10u\n", step.c_str(), c.mmio_reads, c.mmio_writes, c.pci_reads, c.pci_writes);
    total.mmio_reads += c.mmio_reads;
    total.mmio_writes += c.mmio_writes;
    total.pci_reads += c.pci_reads;
    total.pci_writes += c.pci_writes;
  }
  std::printf("%-30s %10u %11u %9u %10u\n", "total", total.mmio_reads, total.mmio_writes, total.pci_reads,
              total.pci_writes);

  // The second boot: the same board, with the non-volatile variables the first boot left.
  const NvWrites first = CountNvWrites(*machine, first_before);
  std::unique_ptr<sim::Machine> second = Build(board);
  for (const sim::Variable& v : machine->variables().All()) {
    if (v.attributes & EFI_VARIABLE_NON_VOLATILE) (void)second->variables().Put(v.name, v.guid, v.attributes, v.data);
  }
  const std::vector<sim::Variable> second_before = second->variables().All();
  RunEverything(*second, board);
  const NvWrites again = CountNvWrites(*second, second_before);
  std::printf("non-volatile variable writes: first boot %u calls, %llu data bytes (%u unchanged); "
              "second boot %u calls, %llu data bytes (%u unchanged)\n",
              first.calls, static_cast<unsigned long long>(first.bytes), first.unchanged, again.calls,
              static_cast<unsigned long long>(again.bytes), again.unchanged);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) {
    Report("default board", harness::DefaultBoard());
    paths.push_back(std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/four-socket.json");
  }
  for (const std::string& path : paths) {
    const harness::LoadResult loaded = harness::LoadBoard(path);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error.c_str());
      return 2;
    }
    Report(path.substr(path.rfind('/') + 1), *loaded.board);
  }
  return 0;
}
