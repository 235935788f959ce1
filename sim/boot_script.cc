// The S3 boot script of the simulated platform: recording through both calling forms, resume
// replay and the end-of-boot / resumed comparison.
#include "sim/boot_script.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"

namespace sim {
namespace {

// EFI_BOOT_SCRIPT_WIDTH: codes 0-3 are plain accesses at incrementing addresses, 4-7 FIFO accesses
// at one address, 8-11 fill accesses (one value written at incrementing addresses).
enum class WidthKind { kPlain, kFifo, kFill };

WidthKind KindOf(uint32_t code) {
  if (code >= EfiBootScriptWidthFillUint8) return WidthKind::kFill;
  if (code >= EfiBootScriptWidthFifoUint8) return WidthKind::kFifo;
  return WidthKind::kPlain;
}
unsigned BytesOf(uint32_t code) { return 1u << (code & 3); }

// A count beyond this many bytes of values is a caller fault (a garbage count), not a register
// block; refusing it keeps the copy from running far past the caller's buffer.
constexpr uint64_t kMaxValueBytes = 1u << 20;

// Root-bridge PCI address (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL form): register 7:0, function 15:8,
// device 23:16, bus 31:24; the extended register in 63:32 replaces the register when non-zero.
bool DecodePciAddress(uint64_t address, PciFunction* fn, uint16_t* offset) {
  const uint64_t device = (address >> 16) & 0xFF;
  const uint64_t function = (address >> 8) & 0xFF;
  const uint64_t extended = address >> 32;
  if (device > 31 || function > 7 || extended > 0xFFF) return false;
  fn->bus = static_cast<uint8_t>(address >> 24);
  fn->device = static_cast<uint8_t>(device);
  fn->function = static_cast<uint8_t>(function);
  *offset = static_cast<uint16_t>(extended != 0 ? extended : (address & 0xFF));
  return true;
}

uint64_t PciAddressOf(uint16_t key, uint16_t offset) {
  const PciFunction fn = PciFunction::FromKey(key);
  uint64_t address = uint64_t(fn.bus) << 24 | uint64_t(fn.device) << 16 | uint64_t(fn.function) << 8;
  if (offset > 0xFF) return address | uint64_t(offset) << 32;
  return address | offset;
}

template <typename T>
uint64_t LoadNative(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A little-endian value of 1 to 8 bytes; on a little-endian host the access widths take one load.
uint64_t LoadLe(const uint8_t* p, unsigned bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    switch (bytes) {
      case 1: return p[0];
      case 2: return LoadNative<uint16_t>(p);
      case 4: return LoadNative<uint32_t>(p);
      case 8: return LoadNative<uint64_t>(p);
      default: break;
    }
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// "0x" and upper-case digits without leading zeros; formatted by hand, as every recorded entry
// is described with it.
std::string Hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[18];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, end);
}

// The storage of the last script dropped, kept for the next one (a reboot makes the firmware, the
// script with it, anew; a sweep worker builds one machine after another): recording then does not
// allocate room for a few hundred entries at every boot.
std::vector<BootScriptEntry>& SpareEntries() {
  static std::vector<BootScriptEntry> spare;
  return spare;
}

BootScript& ScriptOf() { return Machine::Current().boot_script(); }

// The next variable argument of a Write call, read on its own. The entry's prologue stores the
// register arguments one by one; a wide load over two neighbouring ones, which the compiler would
// otherwise make of two reads in a row, cannot take its value from those stores and waits for
// them to reach the cache.
template <typename T>
T NextArg(__builtin_ms_va_list& args) {
  T value = __builtin_va_arg(args, T);
  asm volatile("" ::: "memory");
  return value;
}

EFI_STATUS EFIAPI SaveStateWrite(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...) {
  BootScript& script = ScriptOf();
  if (This != script.save_state_protocol()) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, OpCode);
  const EFI_STATUS status = script.Record(false, 0, OpCode, args);
  __builtin_ms_va_end(args);
  return status;
}

EFI_STATUS EFIAPI SaveStateInsert(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, VOID**, UINTN, ...) {
  Machine::Current().trace().Service("S3SaveState.Insert", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SaveStateLabel(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, VOID**, const CHAR8*) {
  Machine::Current().trace().Service("S3SaveState.Label", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SaveStateCompare(const EFI_S3_SAVE_STATE_PROTOCOL*, VOID*, VOID*, UINTN*) {
  Machine::Current().trace().Service("S3SaveState.Compare", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FrameworkWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName, UINT16 OpCode, ...) {
  BootScript& script = ScriptOf();
  if (This != script.framework_protocol()) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list args;
  // The framework interface declares its opcode as UINT16, the last named parameter. Under the
  // Microsoft x64 convention every argument takes its own 8-byte slot, so the variable arguments
  // start at the next slot whatever the opcode's C type; clang's portable-promotion warning does
  // not apply to this convention.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  __builtin_ms_va_start(args, OpCode);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  const EFI_STATUS status = script.Record(true, TableName, OpCode, args);
  __builtin_ms_va_end(args);
  return status;
}

// The script is kept as entries, not as a packed table in memory, so there is no table address
// to hand back.
EFI_STATUS EFIAPI FrameworkCloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16 TableName, EFI_PHYSICAL_ADDRESS*) {
  Machine::Current().trace().Service("BootScriptSave.CloseTable", "table=" + Hex(TableName), EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

}  // namespace

bool BootScriptEntry::is_read_write() const {
  return opcode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE || opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE;
}

uint64_t BootScriptEntry::value(size_t i) const {
  const unsigned bytes = width / 8;
  if (bytes == 0 || (i + 1) * bytes > values.size()) return 0;
  return LoadLe(values.data() + i * bytes, bytes);
}

void BootScriptValues::assign(const uint8_t* first, const uint8_t* last) {
  size_ = static_cast<size_t>(last - first);
  if (size_ <= kInPlace) {
    // One value, at most 8 bytes: copied at its width rather than through a copy of any length.
    switch (size_) {
      case 1: in_place_[0] = first[0]; break;
      case 2: std::memcpy(in_place_.data(), first, 2); break;
      case 4: std::memcpy(in_place_.data(), first, 4); break;
      case 8: std::memcpy(in_place_.data(), first, 8); break;
      default: std::copy(first, last, in_place_.begin()); break;
    }
    block_.clear();
  } else {
    block_.assign(first, last);
  }
}

BootScript::BootScript(Machine& machine) : machine_(machine) {
  save_state_.Write = SaveStateWrite;
  save_state_.Insert = SaveStateInsert;
  save_state_.Label = SaveStateLabel;
  save_state_.Compare = SaveStateCompare;
  framework_.Write = FrameworkWrite;
  framework_.CloseTable = FrameworkCloseTable;
  // A boot of the driver records a few hundred entries: the room the last script took, or room
  // for them up front, rather than the script moved to larger storage several times during the boot.
  entries_.swap(SpareEntries());
  entries_.reserve(kExpectedEntries);
}

BootScript::~BootScript() {
  entries_.clear();
  std::vector<BootScriptEntry>& spare = SpareEntries();
  if (entries_.capacity() > spare.capacity()) entries_.swap(spare);
}

bool BootScript::framework_is_save_state() const { return machine_.providers().framework_is_save_state; }

EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScript::framework_protocol() { return &framework_; }

// In the shared variant one interface, the framework one, is installed under both GUIDs: a caller
// that finds the two equal calls its Write in the framework form, through a pointer of the
// framework function type, which is the type of the function it reaches.
EFI_S3_SAVE_STATE_PROTOCOL* BootScript::save_state_protocol() {
  if (framework_is_save_state()) return reinterpret_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(&framework_);
  return &save_state_;
}

EFI_STATUS BootScript::Record(bool framework, uint16_t table_name, UINTN opcode, __builtin_ms_va_list args) {
  // What the call said, as far as it was read before it was answered; the entry is made from it
  // in the script's own storage once the call is accepted.
  uint32_t width = 0;
  uint64_t address = 0, count = 0, data = 0, mask = 0;
  const uint8_t* buffer = nullptr;
  uint64_t value_bytes = 0;
  bool has_width = false, has_count = false, has_mask = false;
  auto finish = [&](EFI_STATUS status) {
    const int64_t index = status == EFI_SUCCESS ? static_cast<int64_t>(entries_.size()) - 1 : -1;
    static constexpr std::string_view kFrameworkWrite = "BootScriptSave.Write", kSaveStateWrite = "S3SaveState.Write";
    const size_t arg_count = (framework ? 2 : 1) + (has_width ? 2 : 0) + (has_count ? 1 : 0) + (has_mask ? 2 : 0);
    TraceArg* arg = machine_.trace().BootScript(framework ? kFrameworkWrite : kSaveStateWrite,
                                                static_cast<uint16_t>(opcode), status, index, arg_count);
    if (framework) *arg++ = TraceArg::Number("table", table_name);
    *arg++ = TraceArg::Number("opcode", opcode);
    if (has_width) {
      *arg++ = TraceArg::Number("width", width);
      *arg++ = TraceArg::Number("address", address);
    }
    if (has_count) *arg++ = TraceArg::Number("count", count);
    if (has_mask) {
      *arg++ = TraceArg::Number("data", data);
      *arg++ = TraceArg::Number("mask", mask);
    }
    return status;
  };

  switch (opcode) {
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
      width = NextArg<UINT32>(args);
      address = NextArg<UINT64>(args);
      count = NextArg<UINTN>(args);
      buffer = static_cast<const uint8_t*>(NextArg<VOID*>(args));
      has_width = has_count = true;
      if (width >= EfiBootScriptWidthMaximum || buffer == nullptr || count == 0) return finish(EFI_INVALID_PARAMETER);
      const unsigned bytes = BytesOf(width);
      const WidthKind kind = KindOf(width);
      if (count > kMaxValueBytes / bytes) return finish(EFI_INVALID_PARAMETER);
      // Bytes the accesses cover, from the first access's address on.
      const uint64_t span = kind == WidthKind::kFifo ? bytes : count * bytes;
      if (opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
        PciFunction fn;
        uint16_t offset = 0;
        if (!DecodePciAddress(address, &fn, &offset) || offset + span > PciConfig::kFunctionSize) {
          return finish(EFI_INVALID_PARAMETER);
        }
      } else if (address + span < address) {
        return finish(EFI_INVALID_PARAMETER);
      }
      // A fill access writes one value many times; its buffer holds that one value only.
      value_bytes = kind == WidthKind::kFill ? bytes : count * bytes;
      break;
    }
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
      width = NextArg<UINT32>(args);
      address = NextArg<UINT64>(args);
      const uint8_t* data_buffer = static_cast<const uint8_t*>(NextArg<VOID*>(args));
      const uint8_t* mask_buffer = static_cast<const uint8_t*>(NextArg<VOID*>(args));
      has_width = true;
      // A read-modify-write is one access: FIFO and fill widths mean nothing here.
      if (width > EfiBootScriptWidthUint64 || data_buffer == nullptr || mask_buffer == nullptr) {
        return finish(EFI_INVALID_PARAMETER);
      }
      const unsigned bytes = BytesOf(width);
      if (opcode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE) {
        PciFunction fn;
        uint16_t offset = 0;
        if (!DecodePciAddress(address, &fn, &offset) || offset + bytes > PciConfig::kFunctionSize) {
          return finish(EFI_INVALID_PARAMETER);
        }
      } else if (address + bytes < address) {
        return finish(EFI_INVALID_PARAMETER);
      }
      count = 1;
      data = LoadLe(data_buffer, bytes);
      mask = LoadLe(mask_buffer, bytes);
      has_mask = true;
      break;
    }
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
      // The machine has no I/O port space to replay them into.
      return finish(EFI_UNSUPPORTED);
    default:
      return finish(EFI_INVALID_PARAMETER);
  }

  const FaultVerdict fault = machine_.faults().Consult("BootScriptWrite", "", EFI_OUT_OF_RESOURCES);
  if (fault.fail) return finish(fault.status);
  BootScriptEntry& entry = entries_.emplace_back();
  entry.opcode = static_cast<uint16_t>(opcode);
  entry.form = framework ? BootScriptEntry::kFrameworkForm : BootScriptEntry::kSaveStateForm;
  entry.table_name = framework ? table_name : 0;
  entry.width_code = width;
  entry.width = BytesOf(width) * 8;
  entry.address = address;
  entry.count = count;
  if (buffer != nullptr) entry.values.assign(buffer, buffer + value_bytes);
  entry.data = data;
  entry.mask = mask;
  entry.phase = machine_.trace().phase();
  return finish(fault.Answer(EFI_SUCCESS));
}

void BootScript::Apply() {
  Mmio& mmio = machine_.mmio();
  PciConfig& pci = machine_.pci();
  for (const BootScriptEntry& e : entries_) {
    if (e.is_framework() && e.table_name != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) continue;
    const unsigned bytes = e.width / 8;
    const WidthKind kind = KindOf(e.width_code);
    const uint64_t width_mask = e.width == 64 ? ~uint64_t(0) : (uint64_t(1) << e.width) - 1;
    switch (e.opcode) {
      case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
        for (uint64_t i = 0; i < e.count; ++i) {
          const uint64_t address = e.address + (kind == WidthKind::kFifo ? 0 : i * bytes);
          mmio.Poke(address, e.width, e.value(kind == WidthKind::kFill ? 0 : i));
        }
        break;
      case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: {
        const uint64_t current = mmio.Peek(e.address, e.width);
        mmio.Poke(e.address, e.width, ((current & e.mask) | e.data) & width_mask);
        break;
      }
      case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
        PciFunction fn;
        uint16_t offset = 0;
        if (!DecodePciAddress(e.address, &fn, &offset)) break;  // refused when recorded
        for (uint64_t i = 0; i < e.count; ++i) {
          const uint16_t reg = static_cast<uint16_t>(offset + (kind == WidthKind::kFifo ? 0 : i * bytes));
          pci.CycleWrite(fn, reg, e.width, e.value(kind == WidthKind::kFill ? 0 : i));
        }
        break;
      }
      case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
        PciFunction fn;
        uint16_t offset = 0;
        if (!DecodePciAddress(e.address, &fn, &offset)) break;
        const uint64_t current = pci.CycleRead(fn, offset, e.width);
        pci.CycleWrite(fn, offset, e.width, ((current & e.mask) | e.data) & width_mask);
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// What the resume's reset overwrites, taken at the end of boot: only the configuration functions
// written since the last reset, plain memory as 32-bit words, and the model registers.
struct EndOfBoot {
  std::vector<std::pair<uint16_t, RegisterFile>> pci;  // ascending key
  std::vector<std::pair<uint64_t, uint32_t>> memory;   // ascending word address
  struct IoApic {
    uint64_t base = 0;
    std::vector<std::pair<uint32_t, uint32_t>> registers;  // ascending register
  };
  std::vector<IoApic> io_apics;
  struct Window {
    uint64_t base = 0;
    RegisterFile registers;
  };
  std::vector<Window> vtd_units, function_windows;
};

// Plain memory's bytes gathered into aligned 32-bit words (a byte nobody set reads 0).
void MemoryWords(const std::map<uint64_t, uint8_t>& memory, std::vector<std::pair<uint64_t, uint32_t>>* words) {
  words->clear();
  for (const auto& [address, byte] : memory) {
    const uint64_t word = address & ~uint64_t(3);
    if (words->empty() || words->back().first != word) words->emplace_back(word, 0);
    words->back().second |= uint32_t(byte) << (8 * (address & 3));
  }
}

// A set of configuration functions by PciFunction::key(), as a bitmap of all 65,536 keys with a
// summary word per 64 words of it: adding a key and listing the set in ascending order take a few
// steps per key, where sorting the few dozen functions a boot writes cost more than the rest of
// the comparison's bookkeeping.
class KeySet {
 public:
  void Add(uint16_t key) {
    uint64_t& word = words_[key / 64];
    if (word == 0) summary_[key / 4096] |= uint64_t{1} << (key / 64 % 64);
    word |= uint64_t{1} << (key % 64);
  }
  bool Contains(uint16_t key) const { return (words_[key / 64] >> (key % 64) & 1) != 0; }
  // f(key) for every key, ascending.
  template <typename F>
  void ForEach(F f) const {
    for (size_t s = 0; s < summary_.size(); ++s) {
      for (uint64_t used = summary_[s]; used != 0; used &= used - 1) {
        const size_t w = s * 64 + static_cast<size_t>(std::countr_zero(used));
        for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
          f(static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
        }
      }
    }
  }
  void Clear() {
    for (size_t s = 0; s < summary_.size(); ++s) {
      for (uint64_t used = summary_[s]; used != 0; used &= used - 1) words_[s * 64 + std::countr_zero(used)] = 0;
      summary_[s] = 0;
    }
  }

 private:
  std::array<uint64_t, 65536 / 64> words_{};
  std::array<uint64_t, 65536 / 64 / 64> summary_{};
};

// The state at the end of boot and the replayed memory words, kept for the process: every resume
// of a sweep worker or a benchmark takes about the same amount, into the room the last one took
// (register files are assigned into, not made anew). `boot_keys` holds the functions written
// during the boot (present or not) until the comparison is done; `replay_keys` only while it runs.
struct ResumeScratch {
  EndOfBoot boot;
  std::vector<std::pair<uint64_t, uint32_t>> replayed_memory;
  KeySet boot_keys, replay_keys;
};

ResumeScratch& Scratch() {
  static ResumeScratch scratch;
  return scratch;
}

void TakeEndOfBoot(Mmio& mmio, const PciConfig& pci, KeySet* keys, EndOfBoot* boot) {
  pci.ForEachChanged([&](uint16_t key) { keys->Add(key); });
  size_t taken = 0;
  keys->ForEach([&](uint16_t key) {
    const RegisterFile* registers = pci.current_registers(key);
    if (registers == nullptr) return;  // made absent since it was written
    if (taken == boot->pci.size()) boot->pci.emplace_back();
    boot->pci[taken].first = key;
    boot->pci[taken].second = *registers;
    ++taken;
  });
  boot->pci.resize(taken);
  MemoryWords(mmio.memory(), &boot->memory);
  boot->io_apics.resize(mmio.io_apic_count());
  for (size_t i = 0; i < boot->io_apics.size(); ++i) {
    const Mmio::IoApic& apic = mmio.io_apic(i);
    boot->io_apics[i].base = mmio.IoApicWindowBase(i);
    boot->io_apics[i].registers.assign(apic.registers.begin(), apic.registers.end());
  }
  // A window's file holds a few lines: copying them costs less than comparing them with the
  // power-on image first.
  boot->vtd_units.resize(mmio.vtd_unit_count());
  for (size_t i = 0; i < mmio.vtd_unit_count(); ++i) {
    boot->vtd_units[i].base = mmio.VtdWindowBase(i);
    boot->vtd_units[i].registers = mmio.vtd_unit(i).registers;
  }
  boot->function_windows.resize(mmio.function_window_count());
  for (size_t i = 0; i < mmio.function_window_count(); ++i) {
    boot->function_windows[i].base = mmio.FunctionWindowBase(i);
    boot->function_windows[i].registers = mmio.function_window(i).registers;
  }
}

// Walks two ascending lists of (key, value) together: f(key, mine, theirs) for every key either
// holds, with `missing` for the side that does not.
template <typename A, typename B, typename V, typename F>
void MergeByKey(A a, A a_end, B b, B b_end, V missing, F f) {
  while (a != a_end || b != b_end) {
    if (b == b_end || (a != a_end && a->first < b->first)) {
      f(a->first, a->second, missing);
      ++a;
    } else if (a == a_end || b->first < a->first) {
      f(b->first, missing, b->second);
      ++b;
    } else {
      f(a->first, a->second, b->second);
      ++a;
      ++b;
    }
  }
}
template <typename A, typename B, typename V, typename F>
void MergeByKey(const A& mine, const B& theirs, V missing, F f) {
  MergeByKey(mine.begin(), mine.end(), theirs.begin(), theirs.end(), missing, f);
}

// The configuration space at the end of boot against the replay, from the functions each side
// wrote since its reset: a function that neither wrote holds its power-on image on both sides, and
// one the replay did not write holds it after the replay (current_registers() gives the image).
// `boot_keys` holds every function the boot wrote; `replay_keys` is empty and is left so.
void ComparePci(const PciConfig& pci, const std::vector<std::pair<uint16_t, RegisterFile>>& boot,
                const KeySet& boot_keys, KeySet* replay_keys, std::vector<RegisterDifference>* out) {
  auto compare = [&](uint16_t key, const RegisterFile* before) {
    const RegisterFile* after = pci.current_registers(key);
    if (before == nullptr || after == nullptr) return;  // made absent in between: not a register
    before->ForEachDifferentWord(*after, [&](size_t offset, uint32_t bv, uint32_t rv) {
      out->push_back({AccessSpace::kPci, 32, PciAddressOf(key, static_cast<uint16_t>(offset)), bv, rv, "", ""});
    });
  };
  // The functions only the replay wrote, compared from their power-on image, in key order with the rest.
  bool replay_only = false;
  pci.ForEachChanged([&](uint16_t key) {
    if (boot_keys.Contains(key)) return;
    replay_keys->Add(key);
    replay_only = true;
  });
  auto b = boot.begin();
  if (replay_only) {
    replay_keys->ForEach([&](uint16_t key) {
      for (; b != boot.end() && b->first < key; ++b) compare(b->first, &b->second);
      compare(key, pci.power_on_registers(key));
    });
    replay_keys->Clear();
  }
  for (; b != boot.end(); ++b) compare(b->first, &b->second);
}

void CompareMemory(const std::vector<std::pair<uint64_t, uint32_t>>& boot,
                   const std::vector<std::pair<uint64_t, uint32_t>>& replayed, std::vector<RegisterDifference>* out) {
  MergeByKey(boot, replayed, uint32_t{0}, [&](uint64_t address, uint32_t bv, uint32_t rv) {
    if (bv != rv) out->push_back({AccessSpace::kMmio, 32, address, bv, rv, "", ""});
  });
}

void CompareIoApics(const std::vector<EndOfBoot::IoApic>& boot, const Mmio& mmio,
                    std::vector<RegisterDifference>* out) {
  for (size_t i = 0; i < std::min(boot.size(), mmio.io_apic_count()); ++i) {
    auto difference = [&](uint32_t reg, uint32_t bv, uint32_t rv) {
      if (bv == rv) return;
      out->push_back({AccessSpace::kMmio, 32, boot[i].base, bv, rv,
                      "I/O APIC " + std::to_string(i) + " register " + Hex(reg), ""});
    };
    const std::vector<std::pair<uint32_t, uint32_t>>& mine = boot[i].registers;
    const IoApicRegisterMap& theirs = mmio.io_apic(i).registers;
    // Both sides usually hold the same registers: walked in step while they do, the rest merged.
    auto a = mine.begin();
    auto b = theirs.begin();
    for (; a != mine.end() && b != theirs.end() && a->first == b->first; ++a, ++b) {
      if (a->second != b->second) difference(a->first, a->second, b->second);
    }
    // A register neither side holds reads 0 on both.
    MergeByKey(a, mine.end(), b, theirs.end(), uint32_t{0}, difference);
  }
}

// A model window's registers at the end of boot against the replay; `where` names the window in
// each difference's note and is formatted only when there is one.
template <typename Where>
void CompareWindow(const EndOfBoot::Window& boot, const RegisterFile& replayed, Where where,
                   std::vector<RegisterDifference>* out) {
  boot.registers.ForEachDifferentWord(replayed, [&](size_t offset, uint32_t bv, uint32_t rv) {
    out->push_back({AccessSpace::kMmio, 32, boot.base + offset, bv, rv, where() + " offset " + Hex(offset), ""});
  });
}

void CompareVtdUnits(const std::vector<EndOfBoot::Window>& boot, const Mmio& mmio,
                     std::vector<RegisterDifference>* out) {
  for (size_t i = 0; i < std::min(boot.size(), mmio.vtd_unit_count()); ++i) {
    const Mmio::VtdUnit& unit = mmio.vtd_unit(i);
    CompareWindow(boot[i], unit.registers, [&] { return "VT-d unit " + std::to_string(i); }, out);
  }
}

void CompareFunctionWindows(const std::vector<EndOfBoot::Window>& boot, const Mmio& mmio,
                            std::vector<RegisterDifference>* out) {
  for (size_t i = 0; i < std::min(boot.size(), mmio.function_window_count()); ++i) {
    const Mmio::FunctionWindow& fw = mmio.function_window(i);
    auto where = [&] {
      char text[32];
      std::snprintf(text, sizeof text, "%02X:%02X.%X window", fw.function.bus, fw.function.device,
                    fw.function.function);
      return std::string(text);
    };
    CompareWindow(boot[i], fw.registers, where, out);
  }
}

}  // namespace

std::vector<RegisterDifference> BootScript::ResumeAndCompare() {
  Mmio& mmio = machine_.mmio();
  PciConfig& pci = machine_.pci();
  ResumeScratch& scratch = Scratch();
  const EndOfBoot& boot = scratch.boot;
  TakeEndOfBoot(mmio, pci, &scratch.boot_keys, &scratch.boot);

  mmio.Reset();  // the configuration space with it
  Apply();

  std::vector<RegisterDifference> diffs;
  ComparePci(pci, boot.pci, scratch.boot_keys, &scratch.replay_keys, &diffs);
  scratch.boot_keys.Clear();
  MemoryWords(mmio.memory(), &scratch.replayed_memory);
  CompareMemory(boot.memory, scratch.replayed_memory, &diffs);
  CompareIoApics(boot.io_apics, mmio, &diffs);
  CompareVtdUnits(boot.vtd_units, mmio, &diffs);
  CompareFunctionWindows(boot.function_windows, mmio, &diffs);
  return diffs;
}

}  // namespace sim
