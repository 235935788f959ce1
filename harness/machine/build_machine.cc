// Board -> simulated machine: every member of the board goes to the model that owns it, before
// Start() finishes the firmware as the DXE core would have it when it loads a driver.
#include "harness/machine/build_machine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/platform_data.h"
#include "harness/board/embedded_boards.h"
#include "memory/memory_info.h"
#include "sim/file_io.h"
#include "sim/acpi_tables.h"
#include "sim/boot_services.h"
#include "sim/cpu.h"
#include "sim/dmar_data.h"
#include "sim/gcd.h"
#include "sim/hob_builder.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"
#include "sim/variables.h"

namespace harness {
namespace {

constexpr uint16_t kSmramControlOffset = 0x4C;
constexpr uint64_t kSmramControlLockBit = 0x10;
constexpr uint64_t kSmramControlHeldBits = 0x50;  // lock and open

void ApplyPci(const Board& board, sim::PciConfig& pci) {
  for (const PciFunctionConfig& f : board.pci) {
    const sim::PciFunction fn{f.bus, f.device, f.function};
    if (!f.present) {
      pci.SetPresent(fn, false);
      continue;
    }
    pci.SetPresent(fn, true);
    // Wider registers first, so that a narrower value the board names inside one wins.
    for (const auto& [offset, value] : f.config32) pci.SetPowerOnValue(fn, offset, 32, value);
    for (const auto& [offset, value] : f.config16) pci.SetPowerOnValue(fn, offset, 16, value);
    for (const auto& [offset, value] : f.config8) pci.SetPowerOnValue(fn, offset, 8, value);
    for (const PciMaskConfig& mask : f.masks) {
      if (mask.read_only) pci.SetReadOnlyBits(fn, mask.offset, mask.width, mask.read_only);
      if (mask.write_one_to_clear) pci.SetWriteOneToClearBits(fn, mask.offset, mask.width, mask.write_one_to_clear);
    }
  }
}

// The memory windows the board gives its functions, with their power-on registers.
void ApplyPciWindows(const Board& board, sim::Mmio& mmio) {
  for (const PciFunctionConfig& f : board.pci) {
    if (!f.window) continue;
    const size_t w = mmio.AddFunctionWindow({f.bus, f.device, f.function}, f.window->size);
    for (const auto& [offset, value] : f.window->mem32) mmio.SetFunctionWindowValue(w, offset, 32, value);
    for (const auto& [offset, value] : f.window->mem16) mmio.SetFunctionWindowValue(w, offset, 16, value);
    for (const auto& [offset, value] : f.window->mem8) mmio.SetFunctionWindowValue(w, offset, 8, value);
  }
}

// Entry 0 is the machine's first I/O APIC; the others are added.
void ApplyIoApics(const Board& board, sim::Mmio& mmio) {
  for (size_t i = 0; i < board.ioapic.size(); ++i) {
    const IoApicConfig& apic = board.ioapic[i];
    if (i < mmio.io_apic_count()) {
      if (apic.bus) {
        mmio.SetIoApicBus(i, *apic.bus);
      } else {
        mmio.SetIoApicBase(i, apic.base);
      }
      mmio.SetIoApicRegisters(i, apic.id << 24, apic.version);
    } else if (apic.bus) {
      mmio.AddIioIoApic(*apic.bus, apic.id << 24, apic.version);
    } else {
      mmio.AddIoApic(apic.base, apic.id << 24, apic.version);
    }
  }
}

// The platform record as its HOB carries it, when the board has one.
std::optional<std::vector<uint8_t>> RecordBytes(const Board& board) {
  if (!board.platform_record) return std::nullopt;
  return BuildPlatformRecordBytes(*board.platform_record);
}

// One FunctionHide unit per socket that the record, as the HOB carries it (raw byte overrides and
// a short length included), marks present; a socket whose bytes the record does not reach has none.
void AddFunctionHideUnits(const Board& board, sim::PciConfig& pci) {
  if (!board.function_hide || !board.platform_record) return;
  const std::vector<uint8_t> record = BuildPlatformRecordBytes(*board.platform_record);
  for (size_t s = 0; s < kMaxSockets; ++s) {
    if (kRecordUncoreBus + s >= record.size()) break;
    if (record[kRecordSocketValid + s] != 1) continue;
    pci.AddFunctionHideUnit(record[kRecordIioBus + s], record[kRecordUncoreBus + s]);
  }
}

// The SMRAM control register (uncore D12:F6 or D22:F0, offset 0x4C) of every socket slot the record
// names: once its lock bit (0x10) is set, the lock and open (0x40) bits hold until reset, as on the
// hardware. Only functions the board makes present get it.
void AddSmramControlLocks(const Board& board, sim::PciConfig& pci) {
  if (!board.platform_record) return;
  const std::vector<uint8_t> record = BuildPlatformRecordBytes(*board.platform_record);
  for (size_t s = 0; s < kMaxSockets; ++s) {
    if (kRecordUncoreBus + s >= record.size()) break;
    const uint8_t bus = record[kRecordUncoreBus + s];
    for (const auto& [device, function] : {std::pair<uint8_t, uint8_t>{12, 6}, std::pair<uint8_t, uint8_t>{22, 0}}) {
      const sim::PciFunction fn{bus, device, function};
      if (pci.IsPresent(fn)) pci.SetLockBits(fn, kSmramControlOffset, 8, kSmramControlLockBit, kSmramControlHeldBits);
    }
  }
}

// What the CPU and VT-d modules will hand out through their interfaces.
void ApplyPlatformVtdModules(const Board& board, sim::Machine& machine) {
  std::vector<sim::CpuEnumeration::Entry> entries;
  for (const CpuEnumerationEntryConfig& e : board.cpu_enumeration) entries.push_back({e.id, e.thread_count});
  machine.cpu_enumeration().SetEntries(entries);
  machine.dmar_data().SetInitial(board.dmar_data.contents);
  machine.dmar_data().SetDeviceScopeStatus(board.dmar_data.device_scope_status);
}

// The training data of the last board built by this thread: sweeps, fuzzers and benchmarks build
// machine after machine from boards whose training data rarely differs, and generating its tens
// of kilobytes costs more than the rest of the HOB list.
const std::vector<uint8_t>& TrainingDataBytes(const TrainingDataConfig& training) {
  thread_local std::optional<TrainingDataConfig> last;
  thread_local std::vector<uint8_t> bytes;
  if (!last || last->size != training.size || last->seed != training.seed || last->bytes != training.bytes) {
    bytes = BuildTrainingDataBytes(training);
    last = training;
  }
  return bytes;
}

// About the bytes of the HOBs the board gives (a GUID HOB's header, name and padding take under
// 40), so that the list is laid out in one buffer instead of moved as it grows; raw overrides past
// a HOB's end can make it longer, which costs only a move.
size_t HobListBytes(const Board& board) {
  constexpr size_t kGuidHobOverhead = 40;
  size_t bytes = 0;
  for (const std::vector<uint8_t>& hob : board.leading_raw_hobs) bytes += hob.size();
  if (board.platform_record) bytes += kGuidHobOverhead + kIioPlatformDataSize + board.platform_record->bytes.size();
  if (board.memory_info) bytes += kGuidHobOverhead + std::max<size_t>(board.memory_info->length.value_or(0), 442) +
                                  board.memory_info->bytes.size();
  if (board.training_data) bytes += kGuidHobOverhead + board.training_data->size + board.training_data->bytes.size();
  for (const GuidHobConfig& hob : board.hobs) bytes += kGuidHobOverhead + hob.data.size();
  return bytes;
}

// The memory-info and training-data HOBs, after the platform HOB and before the board's raw HOBs.
void ApplyMemoryHobs(const Board& board, sim::Machine& machine) {
  if (board.memory_info) {
    const std::vector<uint8_t> data = BuildMemoryInfoBytes(*board.memory_info);
    machine.hobs().AddGuidHob(kMemoryInfoHobGuid, data.data(), data.size());
  }
  if (board.training_data) {
    const std::vector<uint8_t>& data = TrainingDataBytes(*board.training_data);
    machine.hobs().AddGuidHob(kMrcNvramDataGuid, data.data(), data.size());
  }
}

bool ApplyAcpi(const Board& board, sim::AcpiTables& acpi, std::string* error) {
  std::string why;
  if (board.acpi.dsdt == "builtin") {
    const std::vector<uint8_t> aml(kDefaultDsdtAml, kDefaultDsdtAml + kDefaultDsdtAmlSize);
    if (!acpi.LoadDsdt(aml, board.acpi.dsdt_version, &why)) {
      *error = "built-in DSDT: " + why;
      return false;
    }
  } else if (board.acpi.dsdt != "none") {
    if (!acpi.LoadDsdtFile(board.acpi.dsdt, board.acpi.dsdt_version, &why)) {
      *error = "acpi.dsdt: " + why;
      return false;
    }
  }
  if (board.acpi.fadt &&
      !acpi.InstallFadt(board.acpi.fadt_version, board.acpi.fadt_revision, board.acpi.fadt_length, &why)) {
    *error = "acpi.fadt: " + why;
    return false;
  }
  for (size_t i = 0; i < board.acpi.fadts.size(); ++i) {
    const FadtConfig& fadt = board.acpi.fadts[i];
    if (!acpi.InstallFadt(fadt.version, fadt.revision, fadt.length, &why, {fadt.dsdt, fadt.x_dsdt})) {
      *error = "acpi.fadts[" + std::to_string(i) + "]: " + why;
      return false;
    }
  }
  acpi.SetSdtHandsOutInstalledTables(board.acpi.sdt_installed_tables);
  if (board.acpi.srat) {
    const std::vector<uint8_t> srat = sim::AcpiTables::BuildSrat(board.acpi.srat->domains, board.acpi.srat->x2apic);
    if (!acpi.InstallTable(srat, sim::AcpiTables::kAllVersions, &why)) {
      *error = "acpi.srat: " + why;
      return false;
    }
  }
  for (size_t i = 0; i < board.acpi.tables.size(); ++i) {
    const AcpiTableConfig& table = board.acpi.tables[i];
    std::vector<uint8_t> bytes = table.bytes;
    const std::string at = "acpi.tables[" + std::to_string(i) + "]";
    if (!table.path.empty()) {
      if (!sim::ReadFileBounded(table.path, sim::kMaxTableFileSize, &bytes, &why)) {
        *error = at + ": " + why;
        return false;
      }
    }
    if (!acpi.InstallTable(bytes, table.version, &why)) {
      *error = at + ": " + (table.path.empty() ? why : table.path + ": " + why);
      return false;
    }
  }
  return true;
}

// The one other image that owns board ranges, made when the first such range needs it. Its
// creation is the firmware's own work, not the driver's.
EFI_HANDLE OtherImage(sim::Machine& machine, EFI_HANDLE* other_image) {
  if (!*other_image) {
    const std::string phase = machine.trace().phase();
    machine.trace().SetPhase(kFirmwarePhase);
    *other_image = machine.boot().CreateImageHandle("OtherPlatformDriver");
    machine.trace().SetPhase(phase);
  }
  return *other_image;
}

bool ApplyGcd(const Board& board, sim::Machine& machine, EFI_HANDLE* other_image, std::string* error) {
  for (size_t i = 0; i < board.gcd.size(); ++i) {
    const GcdRangeConfig& range = board.gcd[i];
    EFI_HANDLE owner = nullptr;
    if (range.owned_by_other_image) owner = OtherImage(machine, other_image);
    EFI_STATUS status;
    if (range.space == GcdRangeConfig::Space::kIo) {
      status = machine.gcd().PrepopulateIo(static_cast<EFI_GCD_IO_TYPE>(range.type), range.base, range.length, owner);
    } else {
      status = machine.gcd().PrepopulateMemory(static_cast<EFI_GCD_MEMORY_TYPE>(range.type), range.base, range.length,
                                               range.capabilities, range.attributes, owner);
    }
    if (EFI_ERROR(status)) {
      char text[32];
      std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(status));
      *error = "gcd[" + std::to_string(i) + "]: the GCD refused the range (status " + text + "; overlap?)";
      return false;
    }
  }
  return true;
}

// The store's limits first, then Setup and the board's variables, each of which must fit them.
bool ApplyVariables(const Board& board, sim::Variables& variables, std::string* error) {
  (void)variables.SetLimits(board.variable_store);  // the store is still empty, so any limits take
  auto refused = [&](const std::string& what, EFI_STATUS status) {
    *error = what + (status == EFI_INVALID_PARAMETER
                         ? " is larger than variable_store.max_variable_size (" +
                               std::to_string(board.variable_store.max_variable_size) + " bytes of name and data)"
                         : " does not fit in what is left of its variable store");
    return false;
  };
  if (board.setup) {
    const EFI_STATUS status =
        variables.Put(u"Setup", kSetupVariableGuid, board.setup->attributes, BuildSetupBytes(*board.setup));
    if (EFI_ERROR(status)) return refused("setup", status);
  }
  for (size_t i = 0; i < board.variables.size(); ++i) {
    const VariableConfig& var = board.variables[i];
    const EFI_STATUS status = variables.Put(sim::WidenName(var.name), var.guid, var.attributes, var.data);
    if (EFI_ERROR(status)) return refused("variables[" + std::to_string(i) + "] \"" + var.name + "\"", status);
  }
  return true;
}

// Ranges another image allocated, laid over the ranges added above.
bool ApplyGcdAllocations(const Board& board, sim::Machine& machine, EFI_HANDLE* other_image, std::string* error) {
  for (size_t i = 0; i < board.gcd_allocations.size(); ++i) {
    const GcdAllocationConfig& allocation = board.gcd_allocations[i];
    const EFI_STATUS status = machine.gcd().PrepopulateOwner(allocation.space == GcdRangeConfig::Space::kIo,
                                                             allocation.base, allocation.length,
                                                             OtherImage(machine, other_image));
    if (EFI_ERROR(status)) {
      *error = "gcd_allocations[" + std::to_string(i) + "]: " +
               (status == EFI_ACCESS_DENIED ? "part of the range has an owner already"
                                            : "the range lies outside the GCD space");
      return false;
    }
  }
  return true;
}

}  // namespace

// The board's members that set up the machine's hardware rather than its firmware: the PCI
// functions with their masks and windows, the VT-d units, the I/O APICs, plain memory, the
// configuration window, and the platform record's socket buses behind the FunctionHide units and
// the SMRAM control locks. A machine keeps what they set up across a reboot.
struct HardwareOf {
  SharedList<PciFunctionConfig> pci;
  std::vector<VtdUnitConfig> vtd;
  std::vector<IoApicConfig> ioapic;
  std::vector<MemoryWordConfig> memory;
  EcamWindowConfig ecam_window;
  bool function_hide = true;
  std::optional<std::vector<uint8_t>> record;

  explicit HardwareOf(const Board& board)
      : pci(board.pci), vtd(board.vtd), ioapic(board.ioapic), memory(board.memory), ecam_window(board.ecam_window),
        function_hide(board.function_hide), record(RecordBytes(board)) {}
  bool operator==(const HardwareOf&) const = default;
};

namespace {

// What the board gives the firmware before the hardware is set up: the providers, the processor,
// the HOB list, the variables. `record` is RecordBytes(board), made once by the caller.
bool ApplyFirmwareFirst(const Board& board, const std::optional<std::vector<uint8_t>>& record, sim::Machine& machine,
                        std::string* error) {
  sim::Machine::Providers& p = machine.providers();
  p.root_bridge_io = board.providers.root_bridge_io;
  p.s3_save_state = board.providers.s3_save_state;
  p.framework_boot_script = board.providers.framework_boot_script;
  p.framework_is_save_state = board.providers.framework_is_save_state;
  p.status_code = board.providers.status_code;
  p.acpi_sdt = board.providers.acpi_sdt;
  p.acpi_support = board.providers.acpi_support;
  p.cpu_enumeration = board.providers.cpu_enumeration;
  p.dmar_data = board.providers.dmar_data;

  machine.cpu().SetSignature(board.cpu.signature);
  machine.cpu().SetMsr(sim::Cpu::kIa32ApicBase, board.cpu.apic_base_msr);

  machine.hobs().Reserve(HobListBytes(board));
  for (const std::vector<uint8_t>& hob : board.leading_raw_hobs) machine.hobs().AddRaw(hob.data(), hob.size());
  if (record) machine.hobs().AddGuidHob(kIioPlatformDataHobGuid, record->data(), record->size());
  ApplyMemoryHobs(board, machine);
  for (const GuidHobConfig& hob : board.hobs) machine.hobs().AddGuidHob(hob.guid, hob.data.data(), hob.data.size());

  return ApplyVariables(board, machine.variables(), error);
}

// The hardware the board describes (HardwareOf).
void ApplyHardware(const Board& board, sim::Machine& machine) {
  // Before the board's functions, so that a board can give the hide registers power-on values or
  // make them absent.
  AddFunctionHideUnits(board, machine.pci());
  // The VT-d units make their D5:F0 present before the board's functions, so that a function the
  // board marks absent stays absent (its unit then has no window).
  for (const VtdUnitConfig& unit : board.vtd) machine.mmio().AddVtdUnit(unit.bus, unit.capability, unit.extended_capability);
  ApplyPci(board, machine.pci());
  AddSmramControlLocks(board, machine.pci());
  for (const MemoryWordConfig& word : board.memory) machine.mmio().SetMemory(word.address, word.width, word.value);
  if (!board.ecam_window.decoded) machine.mmio().SetEcamUndecoded(board.ecam_window.reads_ones ? ~uint64_t{0} : 0);
  ApplyIoApics(board, machine.mmio());
  ApplyPciWindows(board, machine.mmio());
}

// The rest of the firmware, then Start().
bool ApplyFirmwareLast(const Board& board, sim::Machine& machine, std::string* error) {
  ApplyPlatformVtdModules(board, machine);

  EFI_HANDLE other_image = nullptr;
  if (!ApplyGcd(board, machine, &other_image, error)) return false;
  if (!ApplyGcdAllocations(board, machine, &other_image, error)) return false;
  if (!ApplyAcpi(board, machine.acpi(), error)) return false;

  // What the firmware does to finish itself is tagged "firmware", so that a report can tell it
  // from the driver's own work; the faults take effect from the driver's load on.
  machine.trace().SetPhase(kFirmwarePhase);
  machine.Start();
  for (const FaultConfig& fault : board.faults) machine.faults().Add(fault.service, fault.argument, fault.after, fault.status, fault.times);
  return true;
}

}  // namespace

std::unique_ptr<sim::Machine> BuildMachine(const Board& board, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  auto machine = std::make_unique<sim::Machine>();
  if (!ApplyFirmwareFirst(board, RecordBytes(board), *machine, error)) return nullptr;
  ApplyHardware(board, *machine);
  if (!ApplyFirmwareLast(board, *machine, error)) return nullptr;
  return machine;
}

bool SameHardware(const Board& a, const Board& b) { return HardwareOf(a) == HardwareOf(b); }

MachineBuilder::MachineBuilder() = default;
MachineBuilder::~MachineBuilder() = default;

sim::Machine* MachineBuilder::Build(const Board& board, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  HardwareOf hardware(board);
  if (!machine_ || !hardware_ || !(*hardware_ == hardware)) {
    // Gone before the next is made, so that the new machine does not return to it when it goes.
    machine_.reset();
    hardware_.reset();
    machine_ = BuildMachine(board, error);
    if (machine_) hardware_ = std::make_unique<HardwareOf>(std::move(hardware));
    return machine_.get();
  }
  machine_->Reboot();
  if (!ApplyFirmwareFirst(board, hardware.record, *machine_, error) || !ApplyFirmwareLast(board, *machine_, error)) {
    machine_.reset();
    hardware_.reset();
    return nullptr;
  }
  return machine_.get();
}

void KeepHeapBetweenMachines() {
#if defined(__GLIBC__)
  // A machine's trace and HOB list reach past glibc's default mmap threshold (128 KB), and a
  // dropped machine leaves more than the default trim threshold free at the top of the heap.
  constexpr int kLargestHeapBlock = 32 << 20;  // glibc's upper limit for the mmap threshold
  constexpr int kKeptFree = 256 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  (void)mallopt(M_TRIM_THRESHOLD, kKeptFree);
#endif
}

}  // namespace harness
