// The S3 boot script of the simulated platform: the PI save-state protocol and the framework
// boot-script save protocol, both recording into one ordered script, and the resume replay that
// applies the script to the machine reset to its power-on register values.
//
// One board variant installs the save-state interface itself under the framework GUID
// (Machine::Providers::framework_is_save_state). A driver that finds the two pointers equal calls
// Write in the framework form (TableName ahead of OpCode), so in that variant the one interface
// object decodes the framework form: framework_protocol() then returns the save-state interface.
#ifndef SIM_BOOT_SCRIPT_H_
#define SIM_BOOT_SCRIPT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/boot_script_save.h"
#include "sim/trace.h"

namespace sim {

class Machine;

// The values a write entry copied from its caller. A single access (up to 8 bytes) is held in
// place, so that recording and copying the usual entry takes no heap; only a block of several
// values does.
class BootScriptValues {
 public:
  void assign(const uint8_t* first, const uint8_t* last);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return size_ <= kInPlace ? in_place_.data() : block_.data(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

 private:
  static constexpr size_t kInPlace = 8;
  size_t size_ = 0;
  std::array<uint8_t, kInPlace> in_place_{};
  std::vector<uint8_t> block_;  // more than kInPlace bytes
};

struct BootScriptEntry {
  static constexpr std::string_view kSaveStateForm = "save_state";
  static constexpr std::string_view kFrameworkForm = "framework";

  // Provided, so that an entry made in place in the script (emplace_back) is initialized member by
  // member rather than zeroed whole first.
  BootScriptEntry() {}

  uint16_t opcode = 0;          // EFI_BOOT_SCRIPT_*_OPCODE
  std::string_view form;        // kSaveStateForm or kFrameworkForm
  uint16_t table_name = 0;      // framework form only
  uint32_t width_code = 0;      // EFI_BOOT_SCRIPT_WIDTH as passed
  unsigned width = 0;           // bits of one access: 8, 16, 32, 64
  uint64_t address = 0;         // MMIO/I/O address, or root-bridge PCI address
  uint64_t count = 0;           // write opcodes; 1 for read-write opcodes
  BootScriptValues values;      // write opcodes: count x width/8 bytes, copied at the call
  uint64_t data = 0;            // read-write opcodes
  uint64_t mask = 0;            // read-write opcodes: DataMask
  // Trace::phase() at the call: the trace keeps each phase's name for the process, so the entry
  // (and every copy of it) only points at it.
  std::string_view phase;

  bool is_read_write() const;
  bool is_framework() const { return form == kFrameworkForm; }
  // The i-th value of a write entry, little-endian, at the entry's width.
  uint64_t value(size_t i = 0) const;
};

// A register whose value at the end of boot differs from the value the resume replay left.
struct RegisterDifference {
  AccessSpace space = AccessSpace::kMmio;  // kPci: root-bridge address; kMmio: plain MMIO word
  unsigned width = 32;
  uint64_t address = 0;
  uint64_t boot_value = 0;
  uint64_t replayed_value = 0;
  std::string note;  // for model registers that have no address of their own ("I/O APIC 0 register 0x12")
  std::string reason;  // why the resume leaves it, where the design accounts for it (the report's)
};

class BootScript {
 public:
  explicit BootScript(Machine& machine);
  ~BootScript();
  BootScript(const BootScript&) = delete;
  BootScript& operator=(const BootScript&) = delete;

  // The interface installed under the S3 save-state GUID: the framework interface itself when the
  // board says one interface serves both GUIDs, so that a caller comparing the two finds them equal.
  EFI_S3_SAVE_STATE_PROTOCOL* save_state_protocol();
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* framework_protocol();
  bool framework_is_save_state() const;

  const std::vector<BootScriptEntry>& entries() const { return entries_; }
  void Clear() { entries_.clear(); }

  // Applies the S3 resume script, in order, to the machine's current registers (no reset). Every
  // entry was checked when it was recorded, so each one can be applied. Entries of other
  // framework tables than the S3 resume table are not part of the resume and are skipped.
  void Apply();

  // S3 resume as the harness runs it: snapshots the register state at the end of boot, resets PCI
  // configuration space and MMIO to their power-on values, replays the script, and lists every
  // 32-bit register whose replayed value differs from the end-of-boot value. Afterwards the
  // machine holds the replayed registers, as a resumed machine would.
  std::vector<RegisterDifference> ResumeAndCompare();

  // Entry points of the interfaces (public for the C-style tables; not for direct use).
  EFI_STATUS Record(bool framework, uint16_t table_name, UINTN opcode, __builtin_ms_va_list args);

 private:
  static constexpr size_t kExpectedEntries = 512;

  Machine& machine_;
  EFI_S3_SAVE_STATE_PROTOCOL save_state_{};
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL framework_{};
  std::vector<BootScriptEntry> entries_;
};

}  // namespace sim

#endif  // SIM_BOOT_SCRIPT_H_
