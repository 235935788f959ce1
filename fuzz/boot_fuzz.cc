// libFuzzer target for the whole start-up sequence on the simulated platform: the default board
// with the inputs that earlier boot phases and other modules hand the driver taken from the fuzz
// input: the platform HOB's length and bytes, the Setup variable's size and bytes, configuration
// registers the root-port steps read, the processor signature, the providers that exist and
// failing services, the SRAT and the processor count per socket, the DMAR provider's structures and
// its device-scope status, the variables the driver reads ("Setup", "SetupCpuFeatures",
// "MrcNvramData", "CspResetType") at any size and content, and every GUID HOB the driver consumes
// (memory information, training data, the PCI function list, the device-4 feature byte) at any
// length. After the entry point a fuzzed sequence of what other modules do follows: the
// ready-to-boot, DMAR and Setup-change groups signalled, Setup bytes changed, variables rewritten
// at other sizes, PCI I/O instances produced; then the SMM access interfaces are called and the S3
// script is replayed. The driver must not crash, read or write outside what it was given (the
// address sanitizer), free pool it does not own, write past a pool block or a DMAR structure, or
// let an Open succeed after a Lock.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "core/platform_data.h"
#include "platform/hob.h"
#include "harness/boot/actions.h"
#include "harness/board/board.h"
#include "harness/board/board_json.h"
#include "harness/boot/boot.h"
#include "harness/machine/build_machine.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "memory/memory_info.h"
#include "acpi/setup_driven.h"
#include "sim/dmar_data.h"
#include "sim/faults.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace {

constexpr uint8_t kBuses[] = {0x00, 0x80, 0xFF, 0x7F};
// Registers of root ports and their companions that the start-up sequence reads.
constexpr uint16_t kRegisters[] = {0x00, 0x02, 0x3D, 0x92, 0xA4, 0xAA, 0x190, 0x4BE, 0x11C, 0x12C, 0x7A0, 0x7A4,
                                   0xB0, 0xB4, 0xB8, 0xBC, 0x450, 0x1B0, 0xD0, 0xA8, 0x4C};

// PciFunctionListHob AD391C92-6A5B-41EC-AFF7-B2A1605F8F35, read by the ready-to-boot work.
constexpr EFI_GUID kPciFunctionListHobGuid = {
    0xAD391C92, 0x6A5B, 0x41EC, {0xAF, 0xF7, 0xB2, 0xA1, 0x60, 0x5F, 0x8F, 0x35}};

// Sizes at the edges of what the driver reads: the Setup snapshot (1977 bytes), the feature
// variable (32), the reset request (4), the training image (12215) and HOB (47264), the platform
// record (851), the memory-info HOB (442), and the largest a variable or a HOB can be.
constexpr uint32_t kEdgeSizes[] = {0,    1,    2,     3,     4,     5,     31,    32,    33,    441, 442,
                                   850,  851,  852,   1976,  1977,  1978,  12214, 12215, 12216, 47263,
                                   47264, 47265, 65504, 65535, 65536};

uint32_t FuzzedSize(FuzzedDataProvider& in, uint32_t usual, uint32_t limit) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return usual;
    case 1: {
      const uint32_t size = kEdgeSizes[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdgeSizes) - 1)];
      return size <= limit ? size : limit;
    }
    case 2: return in.ConsumeIntegralInRange<uint32_t>(0, usual + 64 < limit ? usual + 64 : limit);
    default: return in.ConsumeIntegralInRange<uint32_t>(0, limit);
  }
}

// `size` bytes of one fill value with up to 16 fuzzed bytes placed anywhere in them.
std::vector<uint8_t> FuzzedBytes(FuzzedDataProvider& in, uint32_t size) {
  std::vector<uint8_t> bytes(size, in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>());
  const int overrides = size == 0 ? 0 : in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < overrides; ++i) bytes[in.ConsumeIntegralInRange<uint32_t>(0, size - 1)] = in.ConsumeIntegral<uint8_t>();
  return bytes;
}

uint32_t FuzzedAttributes(FuzzedDataProvider& in) {
  constexpr uint32_t kAttributes[] = {7, 3, 6, 2, 1, 0x27};
  return kAttributes[in.ConsumeIntegralInRange<size_t>(0, std::size(kAttributes) - 1)];
}

// A variable the driver reads and the size it expects.
struct Named {
  const char* name;
  EFI_GUID guid;
  uint32_t usual;
};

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
    board.setup->size = FuzzedSize(in, 1977, 65536);
    board.setup->attributes = FuzzedAttributes(in);
    const int overrides = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < overrides; ++i) {
      const uint32_t offset = in.ConsumeIntegralInRange<uint32_t>(0, in.ConsumeBool() ? 400 : 2100);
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

  // What the VT-d module's structures hold before the completion, and its device-scope status.
  if (in.ConsumeBool()) {
    sim::DmarData::Contents& dmar = board.dmar_data.contents;
    for (auto& drhd : dmar.drhd) {
      drhd.flags = in.ConsumeIntegral<uint8_t>();
      drhd.length = in.ConsumeIntegral<uint16_t>();
      drhd.base = in.ConsumeIntegral<uint64_t>();
    }
    for (auto& rhsa : dmar.rhsa) {
      rhsa.base = in.ConsumeIntegral<uint64_t>();
      rhsa.domain = in.ConsumeIntegral<uint32_t>();
    }
    dmar.atsr.flags = in.ConsumeIntegral<uint8_t>();
    for (auto& scope : dmar.scopes) {
      for (uint8_t& byte : scope) byte = in.ConsumeIntegral<uint8_t>();
    }
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) board.dmar_data.device_scope_status = 0x8000000000000000ull | in.ConsumeIntegralInRange<uint64_t>(1, 33);
  board.providers.cpu_enumeration = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  board.providers.dmar_data = in.ConsumeIntegralInRange<int>(0, 15) != 0;

  // The other variables the driver reads, at any size: the feature variable, the stored training
  // image and the reset request.
  board.variable_store.max_variable_size = 0x20000;
  board.variable_store.volatile_store_size = 0x40000;
  board.variable_store.store_size = 0x80000;
  const Named kVariables[] = {{"SetupCpuFeatures", kSetupVariableGuid, 32},
                              {"MrcNvramData", kMrcNvramDataGuid, 12215},
                              {"CspResetType", harness::kSetupChangeEventGroupGuid, 4}};
  for (const Named& named : kVariables) {
    if (in.ConsumeBool()) continue;
    harness::VariableConfig variable;
    variable.name = named.name;
    variable.guid = named.guid;
    variable.attributes = FuzzedAttributes(in);
    variable.data = FuzzedBytes(in, FuzzedSize(in, named.usual, 65536));
    board.variables.push_back(variable);
  }

  // The memory HOBs at any length, and the HOBs of the ready-to-boot and device-4 work.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    board.memory_info.reset();
  } else {
    if (!board.memory_info) board.memory_info.emplace();
    if (in.ConsumeBool()) board.memory_info->length = FuzzedSize(in, 442, 65504);
    const int overrides = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < overrides; ++i) board.memory_info->bytes[in.ConsumeIntegralInRange<uint32_t>(0, 460)] = in.ConsumeIntegral<uint8_t>();
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    board.training_data.reset();
  } else {
    if (!board.training_data) board.training_data.emplace();
    board.training_data->size = FuzzedSize(in, 47264, 65504);
    board.training_data->seed = in.ConsumeIntegral<uint32_t>();
    const int overrides = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < overrides; ++i) board.training_data->bytes[in.ConsumeIntegralInRange<uint32_t>(0, 12300)] = in.ConsumeIntegral<uint8_t>();
  }
  const int guid_hobs = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < guid_hobs; ++i) {
    harness::GuidHobConfig hob;
    hob.guid = in.ConsumeBool() ? kDevice4FeatureHobGuid : kPciFunctionListHobGuid;
    hob.data = FuzzedBytes(in, FuzzedSize(in, 97, 200));
    if (!hob.data.empty() && in.ConsumeBool()) hob.data[0] = in.ConsumeIntegralInRange<uint8_t>(0, 12);  // a small count
    board.hobs.push_back(hob);
  }

  // Malformed HOBs before all the others, each exactly as long as its bytes so that the walk never
  // lands inside one: a length below the header (which ends the walk there) or a GUID HOB too short
  // to carry its name, and well-formed HOBs of any type.
  const int raw = in.ConsumeIntegralInRange<int>(0, 2);
  for (int i = 0; i < raw; ++i) {
    const uint16_t type = in.ConsumeBool() ? EFI_HOB_TYPE_GUID_EXTENSION : in.ConsumeIntegral<uint16_t>();
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) continue;
    const uint16_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 7) : in.ConsumeIntegralInRange<uint16_t>(8, 64);
    std::vector<uint8_t> hob = FuzzedBytes(in, length < 8 ? 8 : length);
    hob[0] = static_cast<uint8_t>(type);
    hob[1] = static_cast<uint8_t>(type >> 8);
    hob[2] = static_cast<uint8_t>(length);
    hob[3] = 0;
    board.leading_raw_hobs.push_back(hob);
  }
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const harness::Board board = FuzzedBoard(in);
  // An input whose board leaves the hardware as the one before reboots the machine before it.
  static harness::MachineBuilder builder;
  sim::Machine* machine = builder.Build(board);
  if (machine == nullptr) return 0;

  (void)harness::Boot(*machine, board.socket_loop_count);

  // What other modules do after the entry point, in a fuzzed order; then the S3 resume.
  const int steps = in.ConsumeIntegralInRange<int>(0, 8);
  for (int step = 0; step < steps; ++step) {
    harness::Action action;
    std::string error;
    bool parsed = true;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: parsed = harness::ParseAction("signal", "ready-to-boot", &action, &error); break;
      case 1: parsed = harness::ParseAction("signal", "dmar", &action, &error); break;
      case 2: parsed = harness::ParseAction("signal", "setup-change", &action, &error); break;
      case 3:
        parsed = harness::ParseAction("set-setup",
                                      std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 2100)) + "=" +
                                          std::to_string(in.ConsumeIntegral<uint8_t>()),
                                      &action, &error);
        break;
      case 4: {
        static const char* const kFunctions[] = {"00:05.4", "80:05.4", "00:04.0", "00:04.7", "00:00.0", "40:05.4", "FF:1F.7"};
        parsed = harness::ParseAction("install-pci-io", kFunctions[in.ConsumeIntegralInRange<size_t>(0, std::size(kFunctions) - 1)],
                                      &action, &error);
        break;
      }
      default: {
        // Another module rewrites a variable the notifications read, at any size.
        machine->trace().SetPhase("variable");
        const Named kRewritten[] = {{"Setup", kSetupVariableGuid, 1977}, {"CspResetType", harness::kSetupChangeEventGroupGuid, 4}};
        const Named& named = kRewritten[in.ConsumeBool() ? 1 : 0];
        const std::u16string name(named.name, named.name + std::char_traits<char>::length(named.name));
        const sim::Variable* stored = machine->variables().Find(name, named.guid);
        std::vector<uint8_t> data = FuzzedBytes(in, FuzzedSize(in, named.usual, 65536));
        if (stored != nullptr && in.ConsumeBool()) {
          data = stored->data;
          if (!data.empty()) data[in.ConsumeIntegralInRange<size_t>(0, data.size() - 1)] ^= 0x5A;
        }
        machine->variables().Put(name, named.guid, stored != nullptr ? stored->attributes : 7, data);
        continue;
      }
    }
    if (!parsed) Fail(error.c_str());
    (void)harness::RunAction(*machine, action);
  }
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
