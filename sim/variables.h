// The runtime services of the simulated platform: a UEFI variable store keyed by (name, vendor
// GUID) with attributes and data, the EFI_RUNTIME_SERVICES table over it, a log of every
// SetVariable call, and an NVRAM file so that a second boot sees what the first stored.
//
// Semantics (UEFI GetVariable/SetVariable, non-authenticated variables):
//   GetVariable  EFI_INVALID_PARAMETER for a null name, GUID or DataSize, or a null Data whose
//                DataSize would be large enough; EFI_NOT_FOUND; EFI_BUFFER_TOO_SMALL with
//                *DataSize = the needed size; Attributes are returned (when asked for) on success
//                and on EFI_BUFFER_TOO_SMALL.
//   SetVariable  DataSize 0 (without APPEND_WRITE) or no access attribute deletes (EFI_NOT_FOUND
//                when absent); RUNTIME_ACCESS without BOOTSERVICE_ACCESS, unknown attribute bits
//                and a rewrite with other attributes are EFI_INVALID_PARAMETER; the authenticated
//                and hardware-error-record kinds are EFI_UNSUPPORTED; APPEND_WRITE appends.
//   QueryVariableInfo  the non-volatile or the volatile store, by the NON_VOLATILE attribute;
//                EFI_INVALID_PARAMETER for null outputs and for attributes that name no kind of
//                variable (no access attribute, RUNTIME_ACCESS without BOOTSERVICE_ACCESS, a
//                hardware error record that is not NV+BS+RT, APPEND_WRITE, unknown bits);
//                EFI_UNSUPPORTED for the kinds SetVariable does not store.
// Store limits (VariableStoreLimits): a variable's name (UCS-2 with its terminator) and data may
// not exceed the maximum variable size (SetVariable: EFI_INVALID_PARAMETER), and the variables of
// each store, kStoredVariableHeader bytes apiece plus name and data, must fit it
// (EFI_OUT_OF_RESOURCES). A rewrite needs room only for what it adds.
// Fault injection: "GetVariable" / "SetVariable" with the variable name (UTF-8) answer
// EFI_DEVICE_ERROR and change nothing.
//
// NVRAM file format (text, one variable per line, '#' starts a comment line):
//   <vendor GUID> <attributes, hex> <name> <data, hex>
// The name is UTF-8 with '%', space, control characters and non-ASCII code units written as %XX
// (bytes) or %uXXXX (UTF-16 code units above 0x7F); empty data is written as "-". Only
// non-volatile variables are saved, as a real NVRAM keeps only those.
#ifndef SIM_VARIABLES_H_
#define SIM_VARIABLES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"

namespace sim {

class Machine;

constexpr UINT32 kVariableHardwareErrorRecord = 0x00000008;
constexpr UINT32 kVariableAuthenticatedWriteAccess = 0x00000010;
constexpr UINT32 kVariableTimeBasedAuthenticatedWriteAccess = 0x00000020;
constexpr UINT32 kVariableAppendWrite = 0x00000040;
constexpr UINT32 kVariableEnhancedAuthenticatedAccess = 0x00000080;

// What the store keeps of each variable besides its name and data: start mark and state,
// attributes, name and data sizes, vendor GUID.
constexpr uint64_t kStoredVariableHeader = 32;

// The sizes of the platform's variable stores. The defaults are a server board's: a 256 KiB
// non-volatile region, a 64 KiB volatile store, and 64 KiB for one variable's name and data.
struct VariableStoreLimits {
  uint64_t store_size = 0x40000;           // non-volatile variables
  uint64_t volatile_store_size = 0x10000;  // variables without EFI_VARIABLE_NON_VOLATILE
  uint64_t max_variable_size = 0x10000;    // name (UCS-2, terminator included) plus data
};

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct SetVariableCall {
  std::u16string name;  // empty when the name pointer was null
  EFI_GUID guid{};      // zero when the GUID pointer was null
  uint32_t attributes = 0;
  uint64_t size = 0;
  std::vector<uint8_t> data;  // the bytes passed (empty when Data was null)
  EFI_STATUS status = 0;
  std::string phase;
};

// UTF-16 name <-> UTF-8 text (names are ASCII in practice; other code units are encoded).
std::string NarrowName(const std::u16string& name);
std::u16string WidenName(const std::string& name);

class Variables {
 public:
  explicit Variables(Machine& machine);
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

  EFI_RUNTIME_SERVICES* table() { return &table_; }

  // ---- Host API --------------------------------------------------------------------------------

  // Puts a variable into the store as the board (or an earlier module) left it; not logged.
  // EFI_INVALID_PARAMETER when it is larger than the maximum variable size, EFI_OUT_OF_RESOURCES
  // when its store has no room for it; the store is then unchanged.
  EFI_STATUS Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data);
  bool Erase(const std::u16string& name, const EFI_GUID& guid);
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  std::vector<Variable> All() const;
  // The same variables, in the same order, without copying them; valid until the store changes.
  std::vector<const Variable*> View() const;
  const std::vector<SetVariableCall>& set_log() const { return set_log_; }
  // ResetSystem calls, in order (the type of each).
  const std::vector<EFI_RESET_TYPE>& resets() const { return resets_; }

  // New limits; false (and the limits unchanged) when what the store holds would not fit them.
  bool SetLimits(const VariableStoreLimits& limits);
  const VariableStoreLimits& limits() const { return limits_; }
  // Bytes the variables of one store take (kStoredVariableHeader + name + data each).
  uint64_t UsedBytes(bool non_volatile) const;

  // Writes the non-volatile variables to `path`. False with *error on an I/O failure.
  bool Save(const std::string& path, std::string* error = nullptr) const;
  // Adds the variables of `path` to the store (replacing ones of the same name and GUID; others
  // stay). False with *error, and the store unchanged, when the file cannot be read or parsed or
  // when its variables do not fit the store's limits.
  bool Load(const std::string& path, std::string* error = nullptr);
  // The same from the file's text; `source` names it in the error.
  bool LoadText(const std::string& text, const std::string& source, std::string* error = nullptr);

  // ---- Service bodies --------------------------------------------------------------------------

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* max_storage_size, UINT64* remaining_storage_size,
                               UINT64* max_variable_size);
  void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status);
  EFI_STATUS Unsupported(const char* service);

 private:
  // Name, then vendor GUID in the order of its registry-format text (its fields as numbers, most
  // significant first), which is the order GetNextVariableName walks and the report lists.
  using Key = std::pair<std::u16string, EFI_GUID>;
  // A key to look up without copying the name.
  struct KeyView {
    std::u16string_view name;
    const EFI_GUID& guid;
  };
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return Less(a.first, a.second, b.first, b.second); }
    bool operator()(const Key& a, const KeyView& b) const { return Less(a.first, a.second, b.name, b.guid); }
    bool operator()(const KeyView& a, const Key& b) const { return Less(a.name, a.guid, b.first, b.second); }
    static bool Less(std::u16string_view a_name, const EFI_GUID& a_guid, std::u16string_view b_name,
                     const EFI_GUID& b_guid);
  };
  using VariableMap = std::map<Key, Variable, KeyLess>;
  static Key MakeKey(const std::u16string& name, const EFI_GUID& guid) { return Key(name, guid); }
  EFI_STATUS Store(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, UINTN size,
                   const uint8_t* data);
  // Whether `store` (this store's contents, or ones it is about to take) keeps `limits`; the
  // first variable too large or the store that overflows in *why.
  static bool Fits(const VariableMap& store, const VariableStoreLimits& limits, std::string* why);
  // Whether a variable of this name, attributes and data size may replace `existing` (null: a
  // new one) under the limits: EFI_SUCCESS, EFI_INVALID_PARAMETER or EFI_OUT_OF_RESOURCES.
  EFI_STATUS Room(const std::u16string& name, uint32_t attributes, uint64_t data_size,
                  const Variable* existing) const;

  Machine& machine_;
  EFI_RUNTIME_SERVICES table_{};
  VariableStoreLimits limits_;
  VariableMap store_;
  std::vector<SetVariableCall> set_log_;
  std::vector<EFI_RESET_TYPE> resets_;
};

}  // namespace sim

#endif  // SIM_VARIABLES_H_
