// A board description: everything the simulated platform needs to look like one particular
// server board before the driver starts (processor, platform HOB, Setup and other variables, PCI
// functions, firmware providers, fault injections, GCD map, I/O APICs, VT-d units, ACPI tables).
// Loaded from JSON by harness/board/board_json.h; docs/board-format.md describes every member.
#ifndef HARNESS_BOARD_H_
#define HARNESS_BOARD_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/efi_types.h"
#include "sim/dmar_data.h"
#include "sim/variables.h"

namespace harness {

// Byte values by offset, in offset order, kept in one sorted block. A board's raw overrides are a
// few dozen bytes at most, and a sweep copies its base board for every combination: one block
// copies in one allocation where a tree made a node for every byte. Read and written as the
// std::map it stands for.
class ByteOverrides {
 public:
  using value_type = std::pair<uint32_t, uint8_t>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  ByteOverrides() = default;
  ByteOverrides(std::initializer_list<value_type> items) {
    for (const value_type& item : items) (*this)[item.first] = item.second;
  }

  // The byte at `offset`, made 0 first when it is not there.
  uint8_t& operator[](uint32_t offset) {
    const iterator at = lower_bound(offset);
    if (at != items_.end() && at->first == offset) return at->second;
    return items_.insert(at, {offset, 0})->second;
  }
  iterator lower_bound(uint32_t offset) {
    return std::lower_bound(items_.begin(), items_.end(), offset,
                            [](const value_type& item, uint32_t key) { return item.first < key; });
  }
  const_iterator find(uint32_t offset) const {
    const auto at = std::lower_bound(items_.begin(), items_.end(), offset,
                                     [](const value_type& item, uint32_t key) { return item.first < key; });
    return at != items_.end() && at->first == offset ? at : items_.end();
  }
  size_t count(uint32_t offset) const { return find(offset) == items_.end() ? 0 : 1; }
  uint8_t at(uint32_t offset) const {
    const const_iterator it = find(offset);
    if (it == items_.end()) throw std::out_of_range("no byte at offset " + std::to_string(offset));
    return it->second;
  }
  size_t erase(uint32_t offset) {
    const const_iterator at = find(offset);
    if (at == items_.end()) return 0;
    items_.erase(at);
    return 1;
  }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  void clear() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool operator==(const ByteOverrides&) const = default;

 private:
  std::vector<value_type> items_;  // sorted by offset, each offset once
};

struct CpuConfig {
  uint32_t signature = 0x306E4;        // CPUID leaf 1 EAX
  uint64_t apic_base_msr = 0xFEE00900;  // IA32_APIC_BASE
};

struct SocketConfig {
  uint8_t valid = 0;  // SocketValid: 1 = present
  uint8_t iio_bus = 0;
  uint8_t uncore_bus = 0;
  uint8_t enabled = 0;  // SocketEntry Enabled
  uint8_t bus_base = 0;
  uint32_t low_mmio_base = 0;
  uint32_t low_mmio_limit = 0;
};

// The IioPlatformData record carried by the platform GUID HOB.
struct PlatformRecordConfig {
  uint8_t feature_level = 0;
  uint32_t tseg_size = 0;
  std::array<SocketConfig, 4> sockets{};
  ByteOverrides bytes;  // raw overrides, applied after the named fields
  std::optional<uint32_t> length;     // HOB data length; absent: the full 851-byte record
};

struct SetupConfig {
  uint32_t size = 1977;
  uint32_t attributes = 7;            // NV + BS + RT
  ByteOverrides bytes;  // all other bytes are 0
};

struct VariableConfig {
  std::string name;  // ASCII; stored as UCS-2
  EFI_GUID guid{};
  uint32_t attributes = 7;
  std::vector<uint8_t> data;
};

// One PCI function's power-on configuration space.
struct PciMaskConfig {
  uint16_t offset = 0;
  unsigned width = 32;
  uint64_t read_only = 0;
  uint64_t write_one_to_clear = 0;
  bool operator==(const PciMaskConfig&) const = default;
};

// A function's memory window behind its 64-bit BAR 0 (sim/mmio.h FunctionWindow), with power-on
// register values.
struct PciWindowConfig {
  uint32_t size = 0x4000;
  std::map<uint32_t, uint8_t> mem8;
  std::map<uint32_t, uint16_t> mem16;
  std::map<uint32_t, uint32_t> mem32;
  bool operator==(const PciWindowConfig&) const = default;
};

struct PciFunctionConfig {
  uint8_t bus = 0, device = 0, function = 0;
  bool present = true;
  std::map<uint16_t, uint8_t> config8;
  std::map<uint16_t, uint16_t> config16;
  std::map<uint16_t, uint32_t> config32;
  std::vector<PciMaskConfig> masks;
  std::optional<PciWindowConfig> window;
  bool operator==(const PciFunctionConfig&) const = default;
};

// A list that copies of a board share until one of them changes it. A sweep lays every
// combination over one parsed base board, and copying each PCI function's registers for every
// combination cost more than the few members a combination changes. Reading is as from a
// std::vector; edit() gives this board a list of its own to change.
template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : items_(std::make_shared<std::vector<T>>(items)) {}

  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const T& operator[](size_t i) const { return list()[i]; }
  const T& back() const { return list().back(); }

  // The list to change, no longer shared with any copy. Valid until this list is copied or cleared.
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }
  void push_back(T item) { edit().push_back(std::move(item)); }
  void clear() { items_.reset(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  const std::vector<T>& list() const {
    static const std::vector<T> kEmpty;
    return items_ ? *items_ : kEmpty;
  }
  std::shared_ptr<std::vector<T>> items_;  // null: empty
};

struct FaultConfig {
  std::string service;
  std::string argument;
  uint64_t after = 0;
  uint64_t status = 0;  // 0: the service's own failure status
  uint64_t times = 0;   // failing calls after the first `after`; 0: every later call
};

struct ProvidersConfig {
  bool root_bridge_io = true;
  bool s3_save_state = true;
  bool framework_boot_script = false;
  bool framework_is_save_state = false;
  bool status_code = true;
  bool acpi_sdt = true;
  bool acpi_support = true;
  bool cpu_enumeration = true;
  bool dmar_data = true;
};

struct GuidHobConfig {
  EFI_GUID guid{};
  std::vector<uint8_t> data;
};

// A range present in the GCD map before the driver starts.
struct GcdRangeConfig {
  enum class Space { kMemory, kIo };
  Space space = Space::kMemory;
  uint64_t base = 0;
  uint64_t length = 0;
  uint32_t type = 3;                // EFI_GCD_MEMORY_TYPE / EFI_GCD_IO_TYPE value
  uint64_t capabilities = 0;        // memory only
  uint64_t attributes = 0;          // memory only, applied after the add
  bool owned_by_other_image = false;  // allocated to another image before the driver runs
};

// An I/O APIC of the IIO on `bus` (its window follows that bus's D5:F4 offset 0x40), or, without
// a bus, one at the fixed `base`.
// A range another image allocated before the driver starts, over whatever the GCD map holds
// there (ranges of `gcd`, of the base board's, or space never added).
struct GcdAllocationConfig {
  GcdRangeConfig::Space space = GcdRangeConfig::Space::kMemory;
  uint64_t base = 0;
  uint64_t length = 0;
};

struct IoApicConfig {
  std::optional<uint8_t> bus = 0;
  uint64_t base = 0xFEC01000;
  uint32_t id = 0;  // APIC ID, bits 27:24 of the ID register
  uint32_t version = 0x00170020;
  bool operator==(const IoApicConfig&) const = default;
};

struct VtdUnitConfig {
  uint8_t bus = 0;
  uint64_t capability = 0;
  uint64_t extended_capability = 0;
  bool operator==(const VtdUnitConfig&) const = default;
};

struct AcpiTableConfig {
  std::string path;           // an .aml / .dat file holding a complete table, or
  std::vector<uint8_t> bytes;  // the table itself
  uint32_t version = 0x1E;    // EFI_ACPI_TABLE_VERSION bits
};

struct SratConfig {
  std::vector<uint32_t> domains;  // one processor affinity entry per value, in order
  bool x2apic = false;            // x2APIC affinity entries (24 bytes) instead of local APIC (16)
};

// A further FADT: its version bits, header, and which of its two DSDT fields point to the DSDT.
struct FadtConfig {
  uint32_t version = 0x1C;
  uint8_t revision = 5;
  uint32_t length = 268;
  bool dsdt = true;    // the 32-bit DSDT field (offset 40)
  bool x_dsdt = true;  // the 64-bit X_DSDT field (offset 140)
};

struct AcpiConfig {
  std::string dsdt = "builtin";  // "builtin", "none" or a path to a complete DSDT (.aml)
  uint32_t dsdt_version = 0x1E;  // EFI_ACPI_TABLE_VERSION bits: 1.0B to 4.0
  bool fadt = true;
  uint32_t fadt_version = 0x1C;  // 2.0 to 4.0
  uint8_t fadt_revision = 5;
  uint32_t fadt_length = 268;
  std::optional<SratConfig> srat;
  std::vector<AcpiTableConfig> tables;  // further complete tables
  std::vector<FadtConfig> fadts;        // further FADTs, after the first
  bool sdt_installed_tables = false;    // the SDT protocol hands out the installed tables, not copies
};

// The CPU module's processor enumeration: what each call answers, index by index.
struct CpuEnumerationEntryConfig {
  uint32_t id = 0;
  uint32_t thread_count = 0;  // processor affinity entries of the SRAT per socket
};

// The structures the VT-d module's DMAR data interface hands out, as they stand before the driver
// completes them, and the status of its device-scope buffer call.
struct DmarDataConfig {
  sim::DmarData::Contents contents;
  uint64_t device_scope_status = 0;
};

// Plain memory outside any device model, as it stands at power-on.
struct MemoryWordConfig {
  uint64_t address = 0;
  unsigned width = 32;
  uint64_t value = 0;
  bool operator==(const MemoryWordConfig&) const = default;
};

// One DIMM position of the memory-info HOB (channel 0..3, DIMM 0..1 of the channel).
struct DimmConfig {
  uint8_t channel = 0;
  uint8_t dimm = 0;
  std::optional<uint32_t> size_mb;            // u16 at 170 + 12 n + 2 m, in 64 MB units
  // u16 at 158 + 12 n + 2 m, in 64 MB units: for channels 1 to 3 the same bytes as the size of
  // the same DIMM one channel lower, so only one of the two may be given.
  std::optional<uint32_t> alternate_size_mb;
  uint8_t byte_385 = 0;            // 385 + 14 n + 4 m (non-zero allows the alternate size)
  uint8_t byte_386 = 0;            // 386 + 14 n + 4 m
};

// The memory-info GUID HOB of the memory initialisation, by field (offsets in its data).
struct MemoryInfoConfig {
  uint8_t byte_2 = 0;
  uint32_t size_mb = 0;     // u16 at 6, in 64 MB units
  uint8_t byte_376 = 0;     // bit 0: alternate sizes allowed
  uint8_t byte_378 = 0;     // non-zero: the DIMM table of "MemoryInfo" is filled
  uint8_t speed_code = 0;   // 379
  uint8_t speed_code_2 = 0;  // 441
  std::vector<DimmConfig> dimms;
  ByteOverrides bytes;  // raw overrides, applied after the named fields
  std::optional<uint32_t> length;     // HOB data length; absent: 442, just past byte 441
};

// The training-data GUID HOB: `size` bytes of a seeded pattern, then raw overrides.
struct TrainingDataConfig {
  uint32_t size = 47264;
  uint32_t seed = 1;
  ByteOverrides bytes;
};

// Whether the enhanced configuration window at 0xE0000000 is decoded. A platform whose window lies
// elsewhere (QEMU's q35 under OVMF) leaves the driver's address undecoded: loads there read all
// zeros (or all ones) and stores are dropped, while root-bridge configuration cycles still reach
// the functions.
struct EcamWindowConfig {
  bool decoded = true;
  bool reads_ones = false;  // undecoded loads read all ones instead of zeros
  bool operator==(const EcamWindowConfig&) const = default;
};

struct Board {
  std::string name;
  std::string source_dir;  // directory of the board file; relative paths are taken from here
  CpuConfig cpu;
  std::optional<PlatformRecordConfig> platform_record;
  std::optional<SetupConfig> setup;
  std::vector<VariableConfig> variables;
  sim::VariableStoreLimits variable_store;  // sizes of the variable stores
  SharedList<PciFunctionConfig> pci;
  std::vector<FaultConfig> faults;
  ProvidersConfig providers;
  std::vector<GuidHobConfig> hobs;
  // HOBs laid before every other one exactly as given, header included, without padding or checks:
  // malformed lists for tests and fuzzing (a zero length, a GUID HOB too short for its name). Not
  // part of the board format.
  std::vector<std::vector<uint8_t>> leading_raw_hobs;
  std::optional<MemoryInfoConfig> memory_info;      // no memory-info HOB when absent
  std::optional<TrainingDataConfig> training_data;  // no training-data HOB when absent
  std::vector<GcdRangeConfig> gcd;
  std::vector<GcdAllocationConfig> gcd_allocations;
  std::vector<IoApicConfig> ioapic;  // entry 0 is the machine's first I/O APIC
  std::vector<VtdUnitConfig> vtd;
  std::vector<CpuEnumerationEntryConfig> cpu_enumeration;
  DmarDataConfig dmar_data;
  AcpiConfig acpi;
  std::vector<MemoryWordConfig> memory;
  // Each socket the platform record marks present (SocketValid 1) gets the FunctionHide unit of
  // its uncore bus over its IIO bus (sim/pci_config.h); false leaves every function visible.
  bool function_hide = true;
  EcamWindowConfig ecam_window;
  // What a porting platform's start-up hook list returns as the socket-loop bound; absent: the
  // driver's own hook list runs.
  std::optional<uint8_t> socket_loop_count;
};

// The 851-byte record (or the shorter HOB data) that a board's platform_record describes.
std::vector<uint8_t> BuildPlatformRecordBytes(const PlatformRecordConfig& record);
// The stored bytes of the board's Setup variable.
std::vector<uint8_t> BuildSetupBytes(const SetupConfig& setup);
// The data of the memory-info and training-data HOBs (harness/board/memory_hobs.cc).
std::vector<uint8_t> BuildMemoryInfoBytes(const MemoryInfoConfig& info);
std::vector<uint8_t> BuildTrainingDataBytes(const TrainingDataConfig& training);

}  // namespace harness

#endif  // HARNESS_BOARD_H_
