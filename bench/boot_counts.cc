// Counts per boot, for docs/performance.md: the hardware reads and writes of each step of the
// driver (MMIO, enhanced configuration space included, and root-bridge configuration cycles), and
// the non-volatile variable bytes written on a first boot and on a second boot that starts from the
// variables the first left behind, with nothing else changed.
//
//   boot_counts [BOARD.json]...   (default: the built-in board and boards/examples/four-socket.json)
//
// Each access is given to the innermost driver function on the stack that is one of the steps
// below; the executable exports its symbols so that the stack can be named.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/boot/actions.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/boot/driver_steps.h"
#include "harness/machine/build_machine.h"
#include "core/entry_point.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "pcie/root_ports.h"
#include "platform/efi_types.h"
#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/trace.h"
#include "sim/variables.h"

namespace {

// The driver's steps are harness::DriverSteps() operations. Helpers of a step count for the step;
// a step called by another (the port-group links of the root-port set-up, the uncore registers of
// the IIO programming) counts on its own.

struct Counts {
  unsigned mmio_reads = 0, mmio_writes = 0, pci_reads = 0, pci_writes = 0;
};

// The accesses that the definition of a step implies, worked out from the state the hardware and
// the driver's tables are in when the step begins (the first access of the step has just been
// made; none of these inputs is one it changes).
constexpr uint64_t kEcam = 0xE0000000;
uint64_t Ecam(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  return kEcam + (uint64_t(bus) << 20) + (uint64_t(device) << 15) + (uint64_t(function) << 12) + offset;
}

std::optional<uint8_t> SetupByte(sim::Machine& machine, size_t index) {
  static const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  const sim::Variable* setup = machine.variables().Find(u"Setup", kSetupGuid);
  if (setup == nullptr || setup->data.size() <= index) return std::nullopt;
  return setup->data[index];
}

// Sockets 0.. up to the first whose SocketValid entry is not 1.
unsigned LeadingValidSockets() {
  unsigned n = 0;
  while (n < kMaxSockets && SocketValid[n] == 1) ++n;
  return n;
}

std::optional<Counts> Implied(const std::string& step, sim::Machine& machine) {
  Counts c;
  const bool p = IsTargetProcessor() != 0;
  if (step == "ProgramIioGlobalRegisters") {
    // Per valid socket: three global read-modify-writes (five on other processors), a vendor-ID
    // read of each of the sixteen root-port functions, and for each present one the device ID
    // and five registers (four read-modify-writes, and a read then a store of 0x258); then D6:F7
    // 0x11C. The uncore registers count for their own step.
    for (unsigned s = 0; s < kMaxSockets; ++s) {
      if (SocketValid[s] != 1) continue;
      unsigned present = 0;
      for (unsigned d = 0; d < 4; ++d) {
        for (unsigned f = 0; f < 4; ++f) present += machine.mmio().Peek(Ecam(IioBus[s], d, f, 0), 16) != 0xFFFF;
      }
      const unsigned globals = p ? 3 : 5;
      c.mmio_reads += globals + 16 + 6 * present + 1;
      c.mmio_writes += globals + 5 * present + 1;
    }
    return c;
  }
  if (step == "ProgramUncoreSocketRegisters") {
    // Both banks of eight read-modify-writes per valid socket, seven more on the target processor
    // with the uncore mask option set.
    const bool mask = SetupData != nullptr && SetupDataSize > 234 && SetupData[234] != 0;
    for (unsigned s = 0; s < kMaxSockets; ++s) {
      if (SocketValid[s] != 1) continue;
      c.mmio_reads += 16 + (p && mask ? 7 : 0);
      c.mmio_writes += 16 + (p && mask ? 7 : 0);
    }
    return c;
  }
  if (step == "SetupDrivenInit" || step == "SetupDrivenReadyToBoot") {
    // Device 4 disabled (Setup byte 203 at 0, or Setup unreadable at start-up): eight
    // read-modify-writes per socket of the leading run of valid ones. The device 4 path is not
    // worked out here.
    const std::optional<uint8_t> device4 = SetupByte(machine, 203);
    if (device4.value_or(0) != 0) return std::nullopt;
    c.mmio_reads = c.mmio_writes = 8 * LeadingValidSockets();
    return c;
  }
  if (step == "ReadyToBootDsdtHandler") {
    // Per valid socket: two stores and a read-modify-write on each of the eleven root ports; on
    // the target processor a store to D6:F7 0x504 and nineteen set-if-clear registers, each read
    // and written only when none of its bits is set yet. Then the host revision-ID byte (the
    // board has a DSDT). The function-list step of early steppings is not worked out here.
    if (p && (GetCpuSignature() & 0xF) < 4) return std::nullopt;
    auto set_if_clear = [&](unsigned bus, unsigned d, unsigned f, unsigned offset, unsigned width, uint64_t mask) {
      ++c.mmio_reads;
      if ((machine.mmio().Peek(Ecam(bus, d, f, offset), width) & mask) == 0) ++c.mmio_writes;
    };
    for (unsigned s = 0; s < kMaxSockets; ++s) {
      if (SocketValid[s] != 1) continue;
      c.mmio_reads += 11;
      c.mmio_writes += 33;
      if (!p) continue;
      ++c.mmio_writes;
      set_if_clear(IioBus[s], 5, 0, 0x290, 32, 0x1);
      set_if_clear(IioBus[s], 5, 0, 0x184, 32, 0x8000);
      const unsigned ports[][2] = {{0, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
      for (const auto& port : ports) set_if_clear(IioBus[s], port[0], port[1], 0x1D8, 16, 0x1);
      for (unsigned d : {16u, 30u}) {
        for (unsigned f : {2u, 3u, 6u, 7u}) set_if_clear(UncoreBus[s], d, f, 0x1E0, 32, 0x8);
      }
    }
    ++c.mmio_reads;
    ++c.mmio_writes;
    return c;
  }
  // The root-port set-up runs for the sockets below the socket-loop count; the hiding of merged
  // functions and the port-group clears that it calls act only on valid ones.
  auto bifurcation = [&](unsigned bus, unsigned device) {
    return unsigned(machine.mmio().Peek(Ecam(bus, device, 0, 0x190), 8) & 0x7);
  };
  if (step == "InitSocketRootPorts") {
    // Per socket: the two bifurcation codes, a vendor-ID cycle on each of the ten ports, and on a
    // present one the interrupt-pin read and write back and the slot-capability test; a port
    // with a slot gets its slot capabilities read and written. Socket 0 also clears bits of bus
    // 0 D0:F0 0x1B0.
    for (unsigned s = 0; s < SocketLoopCount && s < kMaxSockets; ++s) {
      const unsigned ports[][2] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
      c.mmio_reads += 2;
      c.pci_reads += 10;
      for (const auto& port : ports) {
        if (machine.mmio().Peek(Ecam(IioBus[s], port[0], port[1], 0), 16) == 0xFFFF) continue;
        c.pci_reads += 2;
        c.pci_writes += 1;
        if (machine.mmio().Peek(Ecam(IioBus[s], port[0], port[1], 0x92), 16) & 0x100) {
          c.pci_reads += 1;
          c.pci_writes += 1;
        }
      }
      if (s == 0) {
        ++c.mmio_reads;
        ++c.mmio_writes;
      }
    }
    return c;
  }
  if (step == "HideMergedPortFunctions") {
    // Three bifurcation codes per valid socket, and a 16-bit read-modify-write of one hide
    // register per function the codes merge away.
    for (unsigned s = 0; s < SocketLoopCount && s < kMaxSockets; ++s) {
      if (SocketValid[s] != 1) continue;
      c.mmio_reads += 3;
      unsigned hidden = bifurcation(IioBus[s], 1) == 1 ? 1 : 0;
      for (unsigned d : {2u, 3u}) {
        const unsigned code = bifurcation(IioBus[s], d);
        hidden += code == 1 || code == 2 ? 1 : code == 3 ? 2 : code == 4 ? 3 : 0;
      }
      c.pci_reads += hidden;
      c.pci_writes += hidden;
    }
    return c;
  }
  if (step == "ProgramPortGroupLinks") {
    // Per valid socket and port group whose Setup option is 2: the group's bifurcation code, and
    // a read and a write of each register the code clears (two or four).
    if (SetupData == nullptr || SetupDataSize <= 174) return std::nullopt;
    for (unsigned s = 0; s < SocketLoopCount && s < kMaxSockets; ++s) {
      if (SocketValid[s] != 1) continue;
      const unsigned option_bytes[] = {121, 138, 171};
      for (unsigned group = 1; group <= 3; ++group) {
        if (SetupData[option_bytes[group - 1] + s] != 2) continue;
        ++c.mmio_reads;
        const unsigned code = bifurcation(IioBus[s], group);
        unsigned clears = 0;
        if (group == 1) clears = code == 1 ? 2 : 0;
        else clears = code == 3 || code == 4 ? 4 : code == 1 || code == 2 ? 2 : 0;
        c.mmio_reads += clears;
        c.mmio_writes += clears;
      }
    }
    return c;
  }
  auto socket_enabled = [](unsigned s) {
    return gIioPlatformData != nullptr &&
           gIioPlatformData[kRecordSocketEntryBase + s * kRecordSocketEntrySize + kSocketEntryEnabled] != 0;
  };
  unsigned valid = 0;
  for (unsigned s = 0; s < kMaxSockets; ++s) valid += SocketValid[s] == 1;
  if (step == "CopyHostBridgeDeviceId" || step == "CopyHostBridgeVendorId") {
    c.pci_reads = c.pci_writes = 1;  // one identifier read and copied
    return c;
  }
  if (step == "ProgramHostBridgeMmioPage") {
    c.pci_writes = 1;  // the page address, written whole
    return c;
  }
  if (step == "InitSmmAccess") {
    // The SMRAM control presence test, the memory top and TSEG base reads, and the TSEG base and
    // limit of every valid socket.
    c.pci_reads = 3;
    c.pci_writes = 2 * valid;
    return c;
  }
  if (step == "InitIoApics") {
    // Per enabled socket below the loop count: the command register's read-modify-write, the
    // window register, and the index and data stores of the ID.
    for (unsigned s = 0; s < SocketLoopCount && s < kMaxSockets; ++s) {
      if (!socket_enabled(s)) continue;
      c.mmio_reads += 1;
      c.mmio_writes += 4;
    }
    return c;
  }
  if (step == "InitVtdRemapping") {
    // Per enabled socket below the loop count (with a DSDT): the window base, the two control
    // bytes (a store, two reads of 0x188 and one of 0x184, two stores) and the read-modify-write
    // of both capability registers.
    for (unsigned s = 0; s < SocketLoopCount && s < kMaxSockets; ++s) {
      if (!socket_enabled(s)) continue;
      c.mmio_reads += 5;
      c.mmio_writes += 6;
    }
    return c;
  }
  if (step == "IioInitEntryPoint") {
    // The bit-25 read-modify-write of each valid socket when VT-d is available and both Setup
    // options allow it.
    const bool options = SetupData != nullptr && SetupDataSize > 293 && SetupData[293] != 0 && SetupData[206] != 0;
    const std::optional<uint8_t> features = [&]() -> std::optional<uint8_t> {
      static const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
      const sim::Variable* v = machine.variables().Find(u"SetupCpuFeatures", kSetupGuid);
      if (v == nullptr || v->data.size() <= kSetupCpuFeaturesVtdAvailable) return std::nullopt;
      return v->data[kSetupCpuFeaturesVtdAvailable];
    }();
    if (options && features.value_or(0) != 0) c.mmio_reads = c.mmio_writes = valid;
    return c;
  }
  if (step == "SmmAccess2Open" || step == "SmmAccess2Close" || step == "SmmAccess2Lock" ||
      step == "FrameworkSmmAccessOpen" || step == "FrameworkSmmAccessClose" || step == "FrameworkSmmAccessLock") {
    // Socket 0's SMRAM control read, and a write to every socket whose valid entry is not 0 when
    // the call succeeds (the sequence open, close, lock succeeds on an unlocked board); Open and
    // Close also read the lock bit of every such socket but socket 0 before they write.
    unsigned written = 0;
    for (unsigned s = 0; s < kMaxSockets; ++s) written += SocketValid[s] != 0;
    const bool lock = step == "SmmAccess2Lock" || step == "FrameworkSmmAccessLock";
    c.pci_reads = 1 + (lock ? 0 : written - (SocketValid[0] != 0 ? 1 : 0));
    c.pci_writes = written;
    return c;
  }
  if (step == "IoApicPciIoNotify") {
    // The driver makes no access of its own; the PCI I/O attribute calls are the bus driver's.
    return std::nullopt;
  }
  if (step == "HideUnslottedPorts") {
    // One read-modify-write per entry 0 of the first two rows of the slot table.
    for (unsigned row = 0; row < 2; ++row) {
      for (unsigned port = 0; port < kPortCount; ++port) {
        if (RootPortSlotTable[row][port] == 0) {
          ++c.mmio_reads;
          ++c.mmio_writes;
        }
      }
    }
    return c;
  }
  return std::nullopt;
}

// The step whose function is innermost on the current stack, or "(outside the driver)".
std::string CurrentStep(harness::StepResolver* resolver) {
  const char* step = resolver->Current();
  return *step != '\0' ? step : "(outside the driver)";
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
  for (const harness::Action& action : harness::WholeBootActions()) (void)harness::RunAction(machine, action);
}

struct NvWrites {
  unsigned calls = 0;
  unsigned unchanged = 0;  // calls that stored the bytes the variable already held
  uint64_t bytes = 0;      // data bytes passed
  std::string names;       // "Name (size)" of each call
};

// The successful non-volatile SetVariable calls of the run, against the store as it was before.
NvWrites CountNvWrites(sim::Machine& machine, const std::vector<sim::Variable>& before) {
  NvWrites out;
  for (const sim::SetVariableCall& call : machine.variables().set_log()) {
    if (call.status != EFI_SUCCESS || (call.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || call.size == 0) continue;
    ++out.calls;
    out.bytes += call.size;
    out.names += (out.names.empty() ? "" : ", ") + sim::NarrowName(call.name) + " (" + std::to_string(call.size) + ")";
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
  std::map<std::string, std::optional<Counts>> implied;
  std::vector<std::string> order;
  harness::StepResolver resolver(/*operations_only=*/true);
  machine->trace().SetAccessObserver([&](const sim::TraceEvent& e) {
    const std::string step = CurrentStep(&resolver);
    if (!counts.count(step)) {
      order.push_back(step);
      implied[step] = Implied(step, *machine);
    }
    Counts& c = counts[step];
    const bool write = e.kind == sim::TraceEvent::Kind::kWrite;
    if (e.space == sim::AccessSpace::kMmio) (write ? c.mmio_writes : c.mmio_reads)++;
    else (write ? c.pci_writes : c.pci_reads)++;
  });
  const std::vector<sim::Variable> first_before = machine->variables().All();
  RunEverything(*machine, board);
  machine->trace().SetAccessObserver(nullptr);

  std::printf("%-30s %10s %11s %9s %10s   %s\n", "step", "mmio reads", "mmio writes", "pci reads", "pci writes",
              "implied by the step's definition (same columns)");
  Counts total;
  for (const std::string& step : order) {
    const Counts& c = counts[step];
    std::printf("%-30s %10u %11u %9u %10u", step.c_str(), c.mmio_reads, c.mmio_writes, c.pci_reads, c.pci_writes);
    if (const std::optional<Counts>& i = implied[step]) {
      const bool same = i->mmio_reads == c.mmio_reads && i->mmio_writes == c.mmio_writes &&
                        i->pci_reads == c.pci_reads && i->pci_writes == c.pci_writes;
      std::printf("   %u %u %u %u%s", i->mmio_reads, i->mmio_writes, i->pci_reads, i->pci_writes,
                  same ? "" : "   DIFFERS");
    }
    std::printf("\n");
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
  std::printf("non-volatile variable writes, first boot: %u calls, %llu data bytes, %u of them unchanged: %s\n",
              first.calls, static_cast<unsigned long long>(first.bytes), first.unchanged, first.names.c_str());
  std::printf("non-volatile variable writes, second boot: %u calls, %llu data bytes, %u of them unchanged: %s\n",
              again.calls, static_cast<unsigned long long>(again.bytes), again.unchanged, again.names.c_str());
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
