// Variable store and runtime services of the simulated platform.
#include "sim/file_io.h"
#include "sim/variables.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/machine.h"

namespace sim {
namespace {

// Keeps UEFI variables in memory and answers the runtime service calls made on them. Calls through
// the service table land in free functions, which forward to the current machine's Variables
// object. Guest calls check their arguments, most consult the fault plan where one applies, and
// they end in a trace record; host calls such as Put and Erase work on the same store without
// these steps. Room and Fits keep the store within its size limits, counting volatile and
// non-volatile variables apart. Save and LoadText carry variables to and from a line-based text
// file.
constexpr UINT32 kAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A bit outside this mask makes a call fail with EFI_INVALID_PARAMETER. A bit inside it that is
// also in kUnsupportedAttributes gives EFI_UNSUPPORTED instead, so the order of the two tests
// matters to the caller.
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | kAccessAttributes | kVariableHardwareErrorRecord |
                                    kVariableAuthenticatedWriteAccess | kVariableTimeBasedAuthenticatedWriteAccess |
                                    kVariableAppendWrite | kVariableEnhancedAuthenticatedAccess;
// Kinds of variable this store does not implement.
constexpr UINT32 kUnsupportedAttributes = kVariableHardwareErrorRecord | kVariableAuthenticatedWriteAccess |
                                          kVariableTimeBasedAuthenticatedWriteAccess |
                                          kVariableEnhancedAuthenticatedAccess;
// A name longer than this is taken as a string without its terminator.
constexpr size_t kMaxNameLength = 1024;

// Reads a null-terminated UCS-2 name; false when there is no terminator within kMaxNameLength.
bool ReadName(const CHAR16* name, std::u16string* out) {
  out->clear();
  // The bound is inclusive, so a name of exactly 1024 units passes when its terminator sits at
  // index 1024. On failure the units read so far stay in the output, and the callers still put
  // them in the trace.
  for (size_t i = 0; i <= kMaxNameLength; ++i) {
    if (name[i] == 0) {
      return true;
    }
    out->push_back(name[i]);
  }
  return false;
}

// The service table holds plain function pointers with no context argument, so the entry functions
// find their object through the current machine.
Variables& Rt() { return Machine::Current().variables(); }

// The entries for services that are not modelled ignore their arguments. Output pointers are left
// unwritten, and the caller gets only the EFI_UNSUPPORTED status.
EFI_STATUS EFIAPI GetTimeEntry(EFI_TIME*, EFI_TIME_CAPABILITIES*) { return Rt().Unsupported("GetTime"); }
EFI_STATUS EFIAPI SetTimeEntry(EFI_TIME*) { return Rt().Unsupported("SetTime"); }
EFI_STATUS EFIAPI GetWakeupTimeEntry(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return Rt().Unsupported("GetWakeupTime"); }
EFI_STATUS EFIAPI SetWakeupTimeEntry(BOOLEAN, EFI_TIME*) { return Rt().Unsupported("SetWakeupTime"); }
EFI_STATUS EFIAPI SetVirtualAddressMapEntry(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return Rt().Unsupported("SetVirtualAddressMap");
}
EFI_STATUS EFIAPI ConvertPointerEntry(UINTN, VOID**) { return Rt().Unsupported("ConvertPointer"); }
EFI_STATUS EFIAPI GetVariableEntry(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                   UINTN* DataSize, VOID* Data) {
  return Rt().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextVariableNameEntry(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  return Rt().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}
EFI_STATUS EFIAPI SetVariableEntry(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data) {
  return Rt().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCountEntry(UINT32*) { return Rt().Unsupported("GetNextHighMonotonicCount"); }
// The size and data arguments are dropped here; only the reset type and status travel further.
VOID EFIAPI ResetSystemEntry(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID*) {
  Rt().ResetSystem(ResetType, ResetStatus);
}
EFI_STATUS EFIAPI UpdateCapsuleEntry(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  return Rt().Unsupported("UpdateCapsule");
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesEntry(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return Rt().Unsupported("QueryCapsuleCapabilities");
}
EFI_STATUS EFIAPI QueryVariableInfoEntry(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                         UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  return Rt().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                MaximumVariableSize);
}

// Name bytes as the store counts them: UCS-2 with the terminator.
uint64_t NameBytes(const std::u16string& name) { return (name.size() + 1) * sizeof(CHAR16); }

// The cost of one variable against its store: a fixed header, the name with its terminator, and
// the data. A variable named "AB" with 10 data bytes costs the header plus 6 plus 10. The header
// counts towards the store size but not towards the maximum variable size.
uint64_t Footprint(const Variable& v) { return kStoredVariableHeader + NameBytes(v.name) + v.data.size(); }

bool NonVolatile(uint32_t attributes) { return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0; }

// ---- NVRAM file encoding -------------------------------------------------------------------------

std::string EncodeName(const std::u16string& name) {
  std::string text;
  // The longest escape is "%u" with four digits, six characters and a terminator.
  char escape[8];
  for (char16_t unit : name) {
    if (unit > 0x7E) {
      std::snprintf(escape, sizeof escape, "%%u%04X", unsigned(unit));
      text += escape;
    } else if (unit <= 0x20 || unit == '%') {
      std::snprintf(escape, sizeof escape, "%%%02X", unsigned(unit));
      text += escape;
    } else {
      text.push_back(static_cast<char>(unit));
    }
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly the given number of digits and fails if the text ends sooner. On a bad digit the
// output may already hold a partial value, so callers use it only after success.
bool DecodeHexNumber(const std::string& text, size_t start, size_t digits, uint32_t* value) {
  if (start + digits > text.size()) {
    return false;
  }
  *value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(text[start + i]);
    if (d < 0) {
      return false;
    }
    *value = *value << 4 | uint32_t(d);
  }
  return true;
}

// Reverses EncodeName. An empty result counts as failure, which keeps nameless variables from
// being loaded.
bool DecodeName(const std::string& text, std::u16string* name) {
  name->clear();
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      // The cast through unsigned char stops a byte of 0x80 or more from being sign-extended into
      // a unit such as 0xFFE9.
      name->push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    uint32_t value = 0;
    // The letter "u" is not a hex digit, so it tells the four-digit form from the two-digit one
    // without ambiguity.
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      if (!DecodeHexNumber(text, i + 2, 4, &value)) {
        return false;
      }
      // Skips the percent sign, the "u" and four digits; the short form below skips the percent
      // sign and two digits.
      i += 6;
    } else {
      if (!DecodeHexNumber(text, i + 1, 2, &value)) {
        return false;
      }
      i += 3;
    }
    name->push_back(static_cast<char16_t>(value));
  }
  return !name->empty();
}

std::string EncodeData(const std::vector<uint8_t>& data) {
  // Empty data needs a visible mark, since a field with no characters would vanish when the line
  // is split and the line would be rejected as too short.
  if (data.empty()) {
    return "-";
  }
  std::string text;
  char byte[4];
  for (uint8_t value : data) {
    std::snprintf(byte, sizeof byte, "%02X", value);
    text += byte;
  }
  return text;
}

// Accepts "-" for no data, otherwise pairs of hex digits: "01AB" gives the bytes 0x01 and 0xAB. On
// failure the vector may hold the bytes decoded before the bad pair.
bool DecodeData(const std::string& text, std::vector<uint8_t>* data) {
  data->clear();
  if (text == "-") {
    return true;
  }
  if (text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t value = 0;
    if (!DecodeHexNumber(text, i, 2, &value)) {
      return false;
    }
    data->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// The leading "#" makes LoadText skip this line as a comment; the version in it is not checked on
// loading.
constexpr char kFileHeader[] = "# iioinit-sim NVRAM v1: <vendor GUID> <attributes> <name> <data>";

}  // namespace

// Writes UTF-8 one 16-bit unit at a time: 0x00E9 gives C3 A9, and 0x20AC gives E2 82 AC. Surrogate
// halves are not joined, so each half becomes three bytes of its own. WidenName turns those bytes
// back into the same units.
std::string NarrowName(const std::u16string& name) {
  std::string text;
  for (char16_t unit : name) {
    if (unit < 0x80) {
      text.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      text.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return text;
}

// Reads the one-, two- and three-byte forms that NarrowName writes. A byte that starts none of
// these, or a sequence cut off by the end of the string, gives "?" and moves on by one byte, so
// the loop always advances. A four-byte UTF-8 character therefore becomes four question marks.
std::u16string WidenName(const std::string& name) {
  std::u16string wide;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      wide.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < name.size()) {
      wide.push_back(static_cast<char16_t>((c & 0x1F) << 6 | (name[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < name.size()) {
      wide.push_back(static_cast<char16_t>((c & 0x0F) << 12 | (name[i + 1] & 0x3F) << 6 | (name[i + 2] & 0x3F)));
      i += 3;
    } else {
      wide.push_back(u'?');
      i += 1;
    }
  }
  return wide;
}

Variables::Variables(Machine& machine) : machine_(machine) {
  table_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The major version sits in the upper half and the minor version times ten in the lower half,
  // giving 0x00020046.
  table_.Hdr.Revision = (2u << 16) | 70u;  // UEFI 2.7
  table_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table_.GetTime = GetTimeEntry;
  table_.SetTime = SetTimeEntry;
  table_.GetWakeupTime = GetWakeupTimeEntry;
  table_.SetWakeupTime = SetWakeupTimeEntry;
  table_.SetVirtualAddressMap = SetVirtualAddressMapEntry;
  table_.ConvertPointer = ConvertPointerEntry;
  table_.GetVariable = GetVariableEntry;
  table_.GetNextVariableName = GetNextVariableNameEntry;
  table_.SetVariable = SetVariableEntry;
  table_.GetNextHighMonotonicCount = GetNextHighMonotonicCountEntry;
  table_.ResetSystem = ResetSystemEntry;
  table_.UpdateCapsule = UpdateCapsuleEntry;
  table_.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesEntry;
  table_.QueryVariableInfo = QueryVariableInfoEntry;
}

// Orders by name first, then by the GUID fields from first to last. Names compare by unit value
// and not by language rules, so "B" comes before "a" and "A" before "AB". Two variables with the
// same name but different GUIDs stay distinct, while equal keys give false in both directions.
bool Variables::KeyLess::Less(std::u16string_view a_name, const EFI_GUID& a_guid, std::u16string_view b_name,
                              const EFI_GUID& b_guid) {
  if (const int names = a_name.compare(b_name); names != 0) return names < 0;
  if (a_guid.Data1 != b_guid.Data1) return a_guid.Data1 < b_guid.Data1;
  if (a_guid.Data2 != b_guid.Data2) return a_guid.Data2 < b_guid.Data2;
  if (a_guid.Data3 != b_guid.Data3) return a_guid.Data3 < b_guid.Data3;
  // The last GUID field is an array of bytes, so a byte comparison gives the same order on any
  // host.
  return std::memcmp(a_guid.Data4, b_guid.Data4, sizeof a_guid.Data4) < 0;
}

// Leaves a trace record before refusing, so a call to an unmodelled service can still be seen in
// the trace. The store is untouched.
EFI_STATUS Variables::Unsupported(const char* service) {
  machine_.trace().Service(service, "not modelled", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// ---- Host API ------------------------------------------------------------------------------------

EFI_STATUS Variables::Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                          std::vector<uint8_t> data) {
  auto existing = store_.find(KeyView{name, guid});
  // The room check must come before the entry is created: indexing the map adds an empty variable,
  // which would remain after a refusal.
  const EFI_STATUS room = Room(name, attributes, data.size(), existing == store_.end() ? nullptr : &existing->second);
  if (room != EFI_SUCCESS) {
    return room;
  }
  // The iterator from the first lookup is still good because nothing has changed the map since.
  Variable& variable = existing != store_.end() ? existing->second : store_[MakeKey(name, guid)];
  variable.name = name;
  variable.guid = guid;
  variable.attributes = attributes;
  variable.data = std::move(data);
  return EFI_SUCCESS;
}

// Adds up the footprints anew on each call. With no running total kept, code that changes the
// store has no counter to update.
uint64_t Variables::UsedBytes(bool non_volatile) const {
  uint64_t used = 0;
  for (const auto& entry : store_) {
    if (NonVolatile(entry.second.attributes) == non_volatile) {
      used += Footprint(entry.second);
    }
  }
  return used;
}

// Decides whether a variable of this size could be written, without changing anything. Too large a
// variable is an invalid parameter, while a full store is a lack of resources. The data size is
// the final size, so an append must pass old and new bytes together.
EFI_STATUS Variables::Room(const std::u16string& name, uint32_t attributes, uint64_t data_size,
                           const Variable* existing) const {
  if (NameBytes(name) + data_size > limits_.max_variable_size) {
    return EFI_INVALID_PARAMETER;
  }
  const bool non_volatile = NonVolatile(attributes);
  uint64_t used = UsedBytes(non_volatile);
  // The old copy is subtracted only if it lives in the same pool. When a rewrite moves a variable
  // from volatile to non-volatile, its old bytes were never part of this sum, and subtracting them
  // could wrap the unsigned total.
  if (existing != nullptr && NonVolatile(existing->attributes) == non_volatile) {
    used -= Footprint(*existing);  // a rewrite gives back the old copy's room
  }
  const uint64_t size = non_volatile ? limits_.store_size : limits_.volatile_store_size;
  const uint64_t needed = kStoredVariableHeader + NameBytes(name) + data_size;
  // An exact fit is allowed. With 900 bytes used, 100 of them by the old copy, a new footprint of
  // 200 just fits a store of 1000: 800 + 200 is not above the size.
  return used + needed > size ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Checks a whole map against a set of limits, so a candidate map or candidate limits can be tested
// before either is adopted. The reason string is written only on failure and must not be null.
bool Variables::Fits(const VariableMap& store, const VariableStoreLimits& limits, std::string* why) {
  uint64_t used[2] = {0, 0};  // volatile, non-volatile
  for (const auto& entry : store) {
    const Variable& v = entry.second;
    if (NameBytes(v.name) + v.data.size() > limits.max_variable_size) {
      *why = "variable \"" + NarrowName(v.name) + "\" takes " + std::to_string(NameBytes(v.name) + v.data.size()) +
             " bytes of name and data, more than the maximum variable size of " +
             std::to_string(limits.max_variable_size);
      return false;
    }
    used[NonVolatile(v.attributes) ? 1 : 0] += Footprint(v);
  }
  if (used[1] > limits.store_size) {
    *why = "the non-volatile variables take " + std::to_string(used[1]) + " bytes, more than the store's " +
           std::to_string(limits.store_size);
    return false;
  }
  if (used[0] > limits.volatile_store_size) {
    *why = "the volatile variables take " + std::to_string(used[0]) + " bytes, more than the volatile store's " +
           std::to_string(limits.volatile_store_size);
    return false;
  }
  return true;
}

// New limits are taken only if the present contents already meet them; otherwise the old limits
// stay and the variables are kept as they are.
bool Variables::SetLimits(const VariableStoreLimits& limits) {
  std::string why;
  if (!Fits(store_, limits, &why)) {
    return false;
  }
  limits_ = limits;
  return true;
}

// Removes by key alone, with no look at the attributes. The service path in Store is stricter when
// an access attribute is given.
bool Variables::Erase(const std::u16string& name, const EFI_GUID& guid) {
  auto found = store_.find(KeyView{name, guid});
  if (found == store_.end()) return false;
  store_.erase(found);
  return true;
}

// The pointer leads into the store itself. It must not be used after that variable is erased or
// after a successful load, which replaces the map; a later Put on the same key changes what it
// shows.
const Variable* Variables::Find(const std::u16string& name, const EFI_GUID& guid) const {
  auto found = store_.find(KeyView{name, guid});
  return found == store_.end() ? nullptr : &found->second;
}

// Lists pointers into the store in map order, without copying names or data. They have the same
// lifetime as those from Find; All gives independent copies instead.
std::vector<const Variable*> Variables::View() const {
  std::vector<const Variable*> list;
  list.reserve(store_.size());
  for (const auto& entry : store_) list.push_back(&entry.second);
  return list;
}

std::vector<Variable> Variables::All() const {
  std::vector<Variable> list;
  list.reserve(store_.size());
  for (const auto& entry : store_) {
    list.push_back(entry.second);
  }
  return list;
}

// Builds the whole text in memory and hands it over in a single write. Volatile variables are left
// out, so they do not come back when the file is loaded.
bool Variables::Save(const std::string& path, std::string* error) const {
  std::ostringstream out;
  out << kFileHeader << "\n";
  for (const auto& entry : store_) {
    const Variable& v = entry.second;
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    char attributes[16];
    // Eight digits cover the full 32 bits; with the prefix and terminator that takes 11 of the 16
    // characters.
    std::snprintf(attributes, sizeof attributes, "0x%08X", v.attributes);
    out << GuidToString(v.guid) << ' ' << attributes << ' ' << EncodeName(v.name) << ' ' << EncodeData(v.data)
        << "\n";
  }
  return WriteFileChecked(path, out.str(), error);
}

// The size bound applies before parsing, so an oversized file fails here and the store keeps its
// contents.
bool Variables::Load(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadFileBounded(path, kMaxNvramFileSize, &text, error)) return false;
  return LoadText(text, path, error);
}

// Adds the file's variables to the store, or changes nothing at all. Lines are first parsed into a
// list, then merged into a copy of the store, and the copy replaces the store only after the
// limits check. Variables the file doesn't mention are kept, and those it does mention are
// overwritten. The path is used only in error messages.
bool Variables::LoadText(const std::string& text, const std::string& path, std::string* error) {
  std::istringstream in(text);
  std::vector<Variable> loaded;
  std::string line;
  // The counter moves on for blank and comment lines too, so the number in an error matches the
  // line in the file.
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string guid_text, attributes_text, name_text, data_text, extra;
    Variable v;
    // Needs exactly four fields: the attempt to read a fifth must fail. The tests stop at the
    // first failure, so the decoders run only on fields that were really read.
    bool ok = static_cast<bool>(fields >> guid_text >> attributes_text >> name_text >> data_text) &&
              !(fields >> extra) && ParseGuid(guid_text, &v.guid) && DecodeName(name_text, &v.name) &&
              DecodeData(data_text, &v.data);
    if (ok) {
      char* end = nullptr;
      const unsigned long long attributes = std::strtoull(attributes_text.c_str(), &end, 16);
      // The whole field must be consumed, and the value must fit 32 bits before it is narrowed.
      // Base 16 accepts the number with or without its "0x" prefix.
      ok = end != nullptr && *end == '\0' && attributes <= 0xFFFFFFFFull;
      v.attributes = static_cast<uint32_t>(attributes);
    }
    if (!ok) {
      if (error != nullptr) *error = path + ":" + std::to_string(number) + ": malformed variable line";
      return false;
    }
    loaded.push_back(std::move(v));
  }
  // The store as it would stand with the file's variables in it must keep the limits.
  VariableMap merged = store_;
  // If a key appears twice in the file, the later line wins, and only that one counts towards the
  // limits below.
  for (Variable& v : loaded) {
    merged[MakeKey(v.name, v.guid)] = std::move(v);
  }
  std::string why;
  if (!Fits(merged, limits_, &why)) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  }
  store_ = std::move(merged);
  return true;
}

// ---- Services ------------------------------------------------------------------------------------

EFI_STATUS Variables::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                  VOID* data) {
  std::u16string key_name;
  const bool named = name != nullptr && ReadName(name, &key_name);
  // Kept apart because the code below overwrites the caller's size; the trace shows both the size
  // passed in and the size handed back.
  const UINTN size_in = size == nullptr ? 0 : *size;
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Service("GetVariable",
                             {TraceArg::Text("variable"), TraceArg::Guid("guid", guid), TraceArg::Number("size", size_in),
                              TraceArg::Pointer("data", data),
                              TraceArg::Number("size_out", size == nullptr ? 0 : *size)},
                             status, NarrowName(key_name));
    return status;
  };
  if (!named || key_name.empty() || guid == nullptr || size == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const FaultVerdict fault = machine_.faults().Consult("GetVariable", FaultArgument::Name(key_name), EFI_DEVICE_ERROR);
  if (fault.fail) return finish(fault.status);
  const Variable* variable = Find(key_name, *guid);
  if (variable == nullptr) {
    return finish(EFI_NOT_FOUND);
  }
  // The attributes are written before the size test, so a caller probing with a size of 0 learns
  // them along with the needed size.
  if (attributes != nullptr) {
    *attributes = variable->attributes;
  }
  // This test comes before the one for a null data pointer, which allows the usual two-step read.
  // For a 10-byte variable, a first call with size 0 and no buffer returns EFI_BUFFER_TOO_SMALL
  // and sets the size to 10; a second call with a 10-byte buffer gets the data.
  if (*size < variable->data.size()) {
    *size = variable->data.size();
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  if (data == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (!variable->data.empty()) {
    std::memcpy(data, variable->data.data(), variable->data.size());
  }
  *size = variable->data.size();
  return finish(fault.Answer(EFI_SUCCESS));
}

// Records a guest write, checks it and passes it to Store. Calls that are refused are logged as
// well, with the status they got, so the log shows attempts and not just changes.
EFI_STATUS Variables::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const VOID* data) {
  SetVariableCall call;
  const bool named = name != nullptr && ReadName(name, &call.name);
  if (guid != nullptr) {
    call.guid = *guid;
  }
  call.attributes = attributes;
  call.size = size;
  // Copy no more than a sane amount of a caller's claimed size.
  if (data != nullptr && size <= (UINTN(1) << 24)) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    call.data.assign(bytes, bytes + size);
  }
  call.phase = machine_.trace().phase();
  // Ends the call, and may run only once per call because it moves the record into the log. The
  // trace line is written first, while the record still holds the name.
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    machine_.trace().Service("SetVariable",
                             {TraceArg::Text("variable"), TraceArg::Guid("guid", guid),
                              TraceArg::Number("attributes", attributes), TraceArg::Number("size", size)},
                             status, NarrowName(call.name));
    set_log_.push_back(std::move(call));
    return status;
  };
  if (!named || call.name.empty() || guid == nullptr || (size != 0 && data == nullptr)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if ((attributes & ~kKnownAttributes) != 0) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if ((attributes & kUnsupportedAttributes) != 0) {
    return finish(EFI_UNSUPPORTED);
  }
  // Runtime access requires boot-service access as well: 0x4 alone is refused, while 0x6 and 0x7
  // go on. Having neither is allowed here, since Store treats it as a delete.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const FaultVerdict fault = machine_.faults().Consult("SetVariable", FaultArgument::Name(call.name), EFI_DEVICE_ERROR);
  if (fault.fail) return finish(fault.status);
  // Store runs before the fault verdict shapes the answer, so the store may have changed whatever
  // status the caller then sees.
  return finish(fault.Answer(Store(call.name, *guid, attributes, size, static_cast<const uint8_t*>(data))));
}

// Carries out one of four actions: delete, append, rewrite or create. The append bit selects the
// action and is stripped before attributes are compared or stored, so an append matches a variable
// that was created without it. Appending to a name that does not exist creates the variable.
EFI_STATUS Variables::Store(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, UINTN size,
                            const uint8_t* data) {
  auto existing = store_.find(KeyView{name, guid});
  const bool append = (attributes & kVariableAppendWrite) != 0;
  const UINT32 stored_attributes = attributes & ~kVariableAppendWrite;
  // Without an access attribute, or with no data (and no append), the call deletes.
  const bool erase = (attributes & kAccessAttributes) == 0 || (size == 0 && !append);
  if (erase) {
    if (existing == store_.end()) {
      return EFI_NOT_FOUND;
    }
    // Attributes 0 deletes whatever the variable holds; otherwise they must be the variable's own.
    if ((attributes & kAccessAttributes) != 0 && existing->second.attributes != stored_attributes) {
      return EFI_INVALID_PARAMETER;
    }
    store_.erase(existing);
    return EFI_SUCCESS;
  }
  if (existing != store_.end() && existing->second.attributes != stored_attributes) {
    return EFI_INVALID_PARAMETER;  // a rewrite may not change the attributes
  }
  if (append && size == 0) {
    return EFI_SUCCESS;  // appending nothing changes nothing, and deletes nothing
  }
  // The variable as it would stand afterwards must keep the limits: an append counts the data
  // already there.
  const Variable* old = existing == store_.end() ? nullptr : &existing->second;
  // For example, appending 20 bytes to a variable of 100 is checked as 120 bytes, while a plain
  // rewrite with 20 is checked as 20.
  const uint64_t kept = append && old != nullptr ? old->data.size() : 0;
  if (size > limits_.max_variable_size) {
    return EFI_INVALID_PARAMETER;  // before the sum below can overflow
  }
  const EFI_STATUS room = Room(name, stored_attributes, kept + size, old);
  if (room != EFI_SUCCESS) {
    return room;
  }
  // The append adds to the entry in place, since the room for old and new data together was
  // checked just above. A plain write goes through Put, which replaces the data.
  if (append && existing != store_.end()) {
    existing->second.data.insert(existing->second.data.end(), data, data + size);
    return EFI_SUCCESS;
  }
  return Put(name, guid, stored_attributes, std::vector<uint8_t>(data, data + size));
}

// Steps through the store in key order: an empty name asks for the first variable, and otherwise
// the name and GUID must be those of an existing one. A variable erased in mid-walk can't serve as
// the starting point, and the call then returns EFI_INVALID_PARAMETER.
EFI_STATUS Variables::GetNextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) {
  EFI_STATUS status = EFI_SUCCESS;
  std::u16string current;
  if (name_size == nullptr || name == nullptr || guid == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // The current name must lie within the buffer the caller says it has.
    bool terminated = false;
    // The byte count is divided down to whole units, so an odd last byte is never read. A size of
    // 0 or 1 leaves no unit to read and fails as unterminated.
    for (size_t i = 0; i < *name_size / sizeof(CHAR16) && i <= kMaxNameLength; ++i) {
      if (name[i] == 0) {
        terminated = true;
        break;
      }
      current.push_back(name[i]);
    }
    if (!terminated) {
      status = EFI_INVALID_PARAMETER;
    } else {
      auto next = store_.begin();
      if (!current.empty()) {
        auto at = store_.find(KeyView{current, *guid});
        if (at == store_.end()) {
          status = EFI_INVALID_PARAMETER;
        } else {
          next = std::next(at);
        }
      }
      if (status == EFI_SUCCESS) {
        if (next == store_.end()) {
          status = EFI_NOT_FOUND;
        } else {
          const UINTN needed = (next->second.name.size() + 1) * sizeof(CHAR16);
          // If the next name doesn't fit, only the size is changed. The name and GUID still mark
          // the current position, so the caller can repeat the call with a larger buffer and miss
          // nothing. A next name of "AB" needs 6 bytes.
          if (*name_size < needed) {
            *name_size = needed;
            status = EFI_BUFFER_TOO_SMALL;
          } else {
            std::memcpy(name, next->second.name.c_str(), needed);
            *guid = next->second.guid;
            *name_size = needed;
          }
        }
      }
    }
  }
  machine_.trace().Spelled("GetNextVariableName",
                           SpelledArgs().Add(TraceArg::Text("\"")).Add(TraceArg::Literal("\"")), status,
                           NarrowName(current));
  return status;
}

// Reports the limits and free space of the pool the attributes select, volatile or non-volatile.
// The outputs are written only on success. The free space is a raw byte count, from which a new
// variable must also pay its header and name.
EFI_STATUS Variables::QueryVariableInfo(UINT32 attributes, UINT64* max_storage_size, UINT64* remaining_storage_size,
                                        UINT64* max_variable_size) {
  auto finish = [&](EFI_STATUS status) {
    machine_.trace().Spelled("QueryVariableInfo", SpelledArgs().Add(TraceArg::Number("attr=", attributes)), status);
    return status;
  };
  if (max_storage_size == nullptr || remaining_storage_size == nullptr || max_variable_size == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // Attributes that name no kind of variable: unknown bits, no access (a variable is reachable in
  // boot services at least), runtime access without boot-service access, the append write mode,
  // and a hardware error record that is not non-volatile with both accesses.
  constexpr UINT32 kHardwareErrorForm = EFI_VARIABLE_NON_VOLATILE | kAccessAttributes | kVariableHardwareErrorRecord;
  if ((attributes & ~kKnownAttributes) != 0 || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0 ||
      (attributes & kVariableAppendWrite) != 0 ||
      ((attributes & kVariableHardwareErrorRecord) != 0 && (attributes & kHardwareErrorForm) != kHardwareErrorForm)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if ((attributes & kUnsupportedAttributes) != 0) {
    return finish(EFI_UNSUPPORTED);
  }
  const bool non_volatile = NonVolatile(attributes);
  const uint64_t size = non_volatile ? limits_.store_size : limits_.volatile_store_size;
  const uint64_t used = UsedBytes(non_volatile);
  *max_storage_size = size;
  *remaining_storage_size = used < size ? size - used : 0;
  *max_variable_size = limits_.max_variable_size;
  return finish(EFI_SUCCESS);
}

// Notes the reset and returns to the caller, leaving the store as it is. The status goes only to
// the trace, while the type is also kept in the list of resets.
void Variables::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status) {
  resets_.push_back(type);
  machine_.trace().Spelled(
      "ResetSystem",
      SpelledArgs().Add(TraceArg::Decimal("type=", uint32_t(type))).Add(TraceArg::Number(" status=", status)),
      EFI_SUCCESS);
}

}  // namespace sim
