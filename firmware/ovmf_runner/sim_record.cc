// Host tool of the OVMF run: the simulator's side of the comparison. It boots the board on the
// simulator exactly as the OVMF runner boots it on real firmware (the entry point, the consumer
// checks, then a PCI I/O instance for 00:05.4), with the same recorder (recorder.cc) over the
// simulator's tables, and writes the same event lines, with each call's step named from the
// process's own symbols.
//
//   ovmf_sim_record [--break RULE] BOARD.json OUT.json
//
// --break RULE records a simulator with one of its q35 rules broken on purpose, so that the test can
// show the comparison failing: "undecoded-window" (the configuration window at 0xE0000000 serves
// the functions again), "sdt-free" (FreePool accepts the tables the SDT protocol hands out).
//
// OUT.json is {"trace": [events]}, the form of `iioinit-sim boot --trace --json`, limited to the
// events real firmware can show (MMIO loads and stores are not among them). Exit status 2 when the
// board cannot be built or the record cannot be written.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "firmware/ovmf_runner/recorder.h"
#include "firmware/ovmf_runner/steps.h"
#include "harness/board/board_json.h"
#include "harness/boot/actions.h"
#include "harness/boot/boot.h"
#include "harness/commands/consumer_checks.h"
#include "harness/machine/build_machine.h"
#include "sim/machine.h"
#include "sim/pci_io.h"

namespace {

using ojson = nlohmann::ordered_json;

struct Recording {
  ojson trace = ojson::array();
  std::map<uint64_t, std::string> names;  // code address -> plain function name ("" unknown)
  bool cut = false;
};

// The plain name of the function that contains Address, when the process's symbols cover it:
// a dynamic symbol whose extent holds the address. Static functions have none and stay unnamed.
const std::string& NameAt(Recording& r, uint64_t address) {
  auto [it, fresh] = r.names.try_emplace(address);
  if (fresh) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, &entry, RTLD_DL_SYMENT) != 0 &&
        info.dli_sname != nullptr && entry != nullptr) {
      const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
      const uint64_t start = reinterpret_cast<uint64_t>(info.dli_saddr);
      if (address >= start && address < start + symbol->st_size + (symbol->st_size == 0 ? 1 : 0)) {
        it->second = ovmf_steps::PlainName(info.dli_sname);
      }
    }
  }
  return it->second;
}

void Line(void* context, const char* text) {
  Recording& r = *static_cast<Recording*>(context);
  ojson event = ojson::parse(text, nullptr, false);
  if (event.is_discarded() || event.contains("cut")) {
    r.cut = true;
    return;
  }
  // The innermost named operation is the step; the outermost is the handler, the function the
  // firmware called (the entry point, a notify function, an SMM access member).
  std::string step, handler;
  for (const ojson& frame : event["frames"]) {
    // A return address points after its call: the byte before it is inside the caller.
    const std::string& name = NameAt(r, std::stoull(frame.get<std::string>(), nullptr, 16) - 1);
    if (ovmf_steps::IsStep(name)) {
      if (step.empty()) step = name;
      handler = name;
    }
  }
  event.erase("frames");
  event["step"] = step;
  event["handler"] = handler;
  if (event.contains("args") && event["args"].contains("notify_address")) {
    ojson& args = event["args"];
    args["notify"] = NameAt(r, std::stoull(args["notify_address"].get<std::string>(), nullptr, 16));
    args.erase("notify_address");
  }
  if (event.contains("args")) event["args"].erase("_");
  r.trace.push_back(std::move(event));
}

bool InDriver(void*, const void*) { return true; }  // the recorder's running marks decide

UINTN Frames(void*, void*, UINT64* out, UINTN max) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  UINTN n = 0;
  for (int i = 0; i < count && n < max; ++i) out[n++] = reinterpret_cast<UINT64>(frames[i]);
  return n;
}

UINT64 CodeAddress(void*, const void* address) { return reinterpret_cast<UINT64>(address); }

}  // namespace

int main(int argc, char** argv) {
  std::string broken;
  if (argc == 5 && std::string(argv[1]) == "--break") {
    broken = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || (!broken.empty() && broken != "undecoded-window" && broken != "sdt-free")) {
    std::cerr << "usage: ovmf_sim_record [--break undecoded-window|sdt-free] BOARD.json OUT.json\n";
    return 2;
  }
  harness::LoadResult loaded = harness::LoadBoard(argv[1]);
  if (!loaded) {
    std::cerr << loaded.error << "\n";
    return 2;
  }
  if (broken == "undecoded-window") loaded.board->ecam_window = harness::EcamWindowConfig{};
  if (broken == "sdt-free") loaded.board->acpi.sdt_installed_tables = false;
  std::string error;
  std::unique_ptr<sim::Machine> machine = harness::BuildMachine(*loaded.board, &error);
  if (!machine) {
    std::cerr << argv[1] << ": " << error << "\n";
    return 2;
  }
  Recording recording;
  const ovmf_recorder::Platform platform = {Line, InDriver, Frames, CodeAddress, &recording};
  ovmf_recorder::Install(machine->system_table(), platform);

  ovmf_recorder::SetPhase("entry");
  ovmf_recorder::EnterDriver();
  const EFI_STATUS status = harness::Boot(*machine, loaded.board->socket_loop_count);
  ovmf_recorder::LeaveDriver();

  const consumer_checks::Output quiet = {[](void*, const char*) {}, nullptr};
  (void)consumer_checks::RunConsumerChecks(machine->system_table(), status, quiet);

  ovmf_recorder::SetPhase("install-pci-io 00:05.4");
  EFI_STATUS installed = EFI_SUCCESS;
  (void)machine->pci_io().Install(0, 5, 4, harness::kDefaultPciIoSupported, 0, 0, &installed);

  if (recording.cut) {
    std::cerr << "ovmf_sim_record: the record is incomplete (a line too long, or the recorder out of slots)\n";
    return 2;
  }
  std::ofstream out(argv[2]);
  out << ojson{{"trace", recording.trace}}.dump(1) << "\n";
  out.close();
  if (!out) {
    std::cerr << "ovmf_sim_record: " << argv[2] << " could not be written\n";
    return 2;
  }
  return 0;
}
