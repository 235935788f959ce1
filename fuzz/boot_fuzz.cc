// libFuzzer target for the whole start-up sequence on the simulated platform: the default board
// with the inputs that earlier boot phases and other modules hand the driver taken from the fuzz
// input: the platform HOB's length and bytes, the Setup variable's size and bytes, configuration
// registers the root-port steps read, the processor signature, the providers that exist and
// failing services, the SRAT and the processor count per socket. After the entry point the
// Setup-change group is signalled with a changed Setup, the DMAR group is signalled, the SMM access
// interfaces are called and the S3 script is replayed. The driver must not crash, read or write
// outside what it was given (the address sanitizer), free pool it does not own, write past a pool
// block, or let an Open succeed after a Lock.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "core/platform_data.h"
#include "harness/actions.h"
#include "harness/board.h"
#include "harness/board_json.h"
#include "harness/boot.h"
#include "harness/build_machine.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/dmar_data.h"
#include "sim/faults.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace {

constexpr uint8_t kBuses[] = {0x00, 0x80, 0xFF, 0x7F};
// Registers of root ports and their companions that the start-up sequence reads.
constexpr uint16_t kRegisters[] = {0x00, 0x02, 0x3D, 0x92, 0xA4, 0xAA, 0x190, 0x4BE, 0x11C, 0x12C, 0x7A0, 0x7A4,
                                   0xB0, 0xB4, 0xB8, 0xBC, 0x450, 0x1B0, 0xD0, 0xA8, 0x4C};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "boot_fuzz: %s\n", what);
  std::abort();
}

harness::Board FuzzedBoard(FuzzedDataProvider& in) {
  static const harness::Board kDefault = harness::DefaultBoard();
  harness::Board board = kDefault;
  board.cpu.signature = in.ConsumeBool() ? 0x306E4 : in.ConsumeIntegral<uint32_t>();

  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    board.platform_record.reset();
  } else if (board.platform_record) {
    if (in.ConsumeBool()) board.platform_record->length = in.ConsumeIntegralInRange<uint32_t>(0, 900);
    const int overrides = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < overrides; ++i) {
      board.platform_record->bytes[in.ConsumeIntegralInRange<uint32_t>(0, 850)] = in.ConsumeIntegral<uint8_t>();
    }
  }

  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    board.setup.reset();
  } else if (board.setup) {
    if (in.ConsumeBool()) board.setup->size = in.ConsumeIntegralInRange<uint32_t>(0, 2100);
    const int overrides = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < overrides; ++i) {
      const uint32_t offset = in.ConsumeIntegralInRange<uint32_t>(0, 400);
      if (offset < board.setup->size) board.setup->bytes[offset] = in.ConsumeIntegral<uint8_t>();
    }
  }

  const int registers = in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < registers; ++i) {
    harness::PciFunctionConfig function;
    function.bus = kBuses[in.ConsumeIntegralInRange<size_t>(0, std::size(kBuses) - 1)];
    function.device = in.ConsumeIntegralInRange<uint8_t>(0, 12);
    function.function = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    function.present = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    function.config32[kRegisters[in.ConsumeIntegralInRange<size_t>(0, std::size(kRegisters) - 1)] & ~3u] =
        in.ConsumeIntegral<uint32_t>();
    board.pci.push_back(function);
  }

  board.providers.root_bridge_io = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  board.providers.s3_save_state = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  board.providers.framework_boot_script = in.ConsumeBool();
  board.providers.framework_is_save_state = in.ConsumeBool();
  board.providers.status_code = in.ConsumeBool();

  const int faults = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < faults; ++i) {
    harness::FaultConfig fault;
    fault.service = sim::kInjectableServices[in.ConsumeIntegralInRange<size_t>(0, std::size(sim::kInjectableServices) - 1)];
    fault.after = in.ConsumeIntegralInRange<uint64_t>(0, 8);
    // One interface under both boot-script GUIDs that is found under one and then not under the
    // other is no platform: the driver would call the framework interface in the save-state form.
    if (board.providers.framework_is_save_state && fault.service == "LocateProtocol") continue;
    board.faults.push_back(fault);
  }

  // The SRAT and the processor count per socket that the DMAR completion walks it by.
  harness::SratConfig srat;
  srat.x2apic = in.ConsumeBool();
  const int domains = in.ConsumeIntegralInRange<int>(0, 40);
  for (int i = 0; i < domains; ++i) srat.domains.push_back(in.ConsumeIntegral<uint8_t>());
  board.acpi.srat = srat;
  board.cpu_enumeration.clear();
  const int entries = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < entries; ++i) {
    board.cpu_enumeration.push_back({static_cast<uint32_t>(i), in.ConsumeIntegralInRange<uint32_t>(0, 24)});
  }
  if (in.ConsumeBool()) board.cpu.apic_base_msr |= 1u << 10;  // x2APIC mode
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const harness::Board board = FuzzedBoard(in);
  std::unique_ptr<sim::Machine> machine = harness::BuildMachine(board);
  if (machine == nullptr) return 0;

  (void)harness::Boot(*machine);

  // Another module changes Setup and signals its change group; then the S3 resume.
  machine->trace().SetPhase("setup-change");
  const sim::Variable* setup = machine->variables().Find(u"Setup", kSetupVariableGuid);
  if (setup != nullptr && !setup->data.empty()) {
    std::vector<uint8_t> changed = setup->data;
    changed[in.ConsumeIntegralInRange<size_t>(0, changed.size() - 1)] ^= 0x5A;
    machine->variables().Put(u"Setup", kSetupVariableGuid, setup->attributes, changed);
  }
  machine->boot().SignalEventGroup(harness::kSetupChangeEventGroupGuid);
  machine->boot().SignalEventGroup(harness::kVtdDmarEventGroupGuid);

  // An SMM loader opens, closes and locks SMRAM through either interface. Once a Lock has
  // succeeded, no Open may succeed for the rest of the boot.
  static const char* const kSmmCalls[] = {"open", "close", "lock", "capabilities", "fw-open:0", "fw-close:1",
                                          "fw-lock:0", "fw-open:2"};
  const int smm_calls = in.ConsumeIntegralInRange<int>(0, 8);
  bool locked = false;
  for (int i = 0; i < smm_calls; ++i) {
    const std::string call = kSmmCalls[in.ConsumeIntegralInRange<size_t>(0, std::size(kSmmCalls) - 1)];
    harness::Action action;
    std::string error;
    if (!harness::ParseAction("smm", call, &action, &error)) Fail("an SMM call the CLI refuses");
    action.name += " " + std::to_string(i);
    const harness::ActionResult result = harness::RunAction(*machine, action);
    if (locked && result.status == 0 && call.find("open") != std::string::npos) Fail("SMRAM opened after a lock");
    locked = locked || (result.status == 0 && call.find("lock") != std::string::npos);
  }

  (void)machine->boot_script().ResumeAndCompare();

  if (!machine->boot().pool_faults().empty()) Fail("the driver freed pool it does not own");
  if (machine->boot().CheckPoolGuards() != 0) Fail("the driver wrote past a pool block");
  if (!machine->dmar_data().damaged_guards().empty()) Fail("the driver wrote past a DMAR structure");
  return 0;
}
