// Board files: JSON onto a Board, member by member, with a path-naming error for every refusal.
#include "harness/board/board_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "harness/board/embedded_boards.h"
#include "sim/file_io.h"
#include "sim/faults.h"
#include "sim/machine.h"

namespace harness {
namespace {

using json = nlohmann::json;

// Largest GUID-HOB data that still fits the 16-bit HOB length once padded to 8 (PI HOB format).
constexpr uint64_t kMaxHobData = 65504;
// Counts the base files below the board first loaded: that board is read at depth 0, its base at
// depth 1, and LoadBase refuses when it is entered at depth 8. Eight files may therefore be
// stacked, and two boards that name each other as base end in a message instead of endless
// recursion. The built-in "default" is not counted.
constexpr int kMaxBaseDepth = 8;


// A refusal of board content. Loaded and the bool form of LoadBoardDocumentOver turn this type
// into an error message and catch nothing else, so a std::logic_error, which marks a mistake in
// this code, passes through to the caller.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a value sits in the board document, for the message that refuses it: member keys and
// element indexes from the top ("platform_record.sockets[1].valid"), spelled out only when a
// refusal names it. A path refers to its parent and its key: it lives no longer than they do.
class Path {
 public:
  Path() = default;  // the document itself
  // Left implicit so that a string literal can be passed where a const Path& is expected, as in
  // ApplyCpu(doc["cpu"], "cpu", ...). The view keeps the pointer, so the characters must outlive
  // the path; a literal does.
  Path(const char* key) : key_(key) {}  // NOLINT(google-explicit-constructor): a top-level member
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
  // element_ is needed besides the index, because index 0 and the default index_ of a keyed path
  // are the same number.
  Path(const Path& parent, size_t index) : parent_(&parent), index_(index), element_(true) {}

  // Recurses to the top and builds the text on the way back, so the cost is paid when a refusal
  // needs it and not for every value read. A path whose parent spells out as empty, as a member of
  // the document does, gets no leading dot.
  std::string Text() const {
    if (element_) return parent_->Text() + "[" + std::to_string(index_) + "]";
    std::string parent = parent_ != nullptr ? parent_->Text() : std::string();
    return parent.empty() ? std::string(key_) : parent + "." + std::string(key_);
  }

 private:
  // Not owned. It points at the caller's Path object, which must still be alive when Text() runs.
  const Path* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool element_ = false;
};

// The result points at `path`. Passing Member(...) straight to a call is fine, since the temporary
// lives to the end of the full expression. A path that is to be the parent of a stored one has to
// be a named local first, which is why callers keep an `at` before making Element(at, i).
Path Member(const Path& path, std::string_view key) { return Path(path, key); }
Path Element(const Path& path, size_t index) { return Path(path, index); }

// A refusal of the value at `path` (spelled out; empty: the document).
[[noreturn]] void FailAt(const std::string& path, const std::string& what) {
  // The source name is not added here. BoardFromDocument puts it in front when the error passes
  // through, once for each board in the base chain.
  throw BoardError(path.empty() ? what : path + ": " + what);
}
// Being [[noreturn]] matters to callers such as Number and HexBytes, which have no return value or
// assignment on the path that ends in a refusal.
[[noreturn]] void Fail(const Path& path, const std::string& what) { FailAt(path.Text(), what); }

// Words a value for the "got ..." half of a message. Strings are quoted, so that "12" given as
// text can be told from the number 12; arrays and objects are named by kind and not dumped, which
// keeps the message short.
std::string Describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::string: return "a string \"" + v.get<std::string>() + "\"";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "the number " + v.dump();
  }
}

std::string Hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters, so 24 leaves room.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Range(uint64_t min, uint64_t max) {
  // The upper bound picks the notation for both ends: 0 and 255 give "0..255", while 0 and
  // UINT32_MAX give "0x0..0xFFFFFFFF".
  if (max <= 0xFFFF) return std::to_string(min) + ".." + std::to_string(max);
  return Hex(min) + ".." + Hex(max);
}

// Values in Number, names in GcdType and offset keys in KeyNumber all go through this one parser,
// so the same spellings are accepted in each place.
bool ParseUnsigned(const std::string& text, uint64_t* out) { return sim::ParseBoardNumber(text, out); }

// Takes the number as the board wrote it, so that a value given as "0x1FF" is quoted back in that
// spelling and not in decimal.
[[noreturn]] void OutOfRange(const std::string& as_written, const Path& path, uint64_t min, uint64_t max) {
  Fail(path, as_written + " is out of range " + Range(min, max));
}

// A number given as a JSON integer or as a string ("0x..." or decimal).
uint64_t Number(const json& v, const Path& path, uint64_t min, uint64_t max) {
  // This test has to come before is_number_integer(), which is also true for unsigned values. The
  // parser stores a non-negative integer as unsigned, which covers the whole 64-bit range.
  if (v.is_number_unsigned()) {
    const uint64_t value = v.get<uint64_t>();
    if (value < min || value > max) OutOfRange(v.dump(), path, min, max);
    return value;
  }
  if (v.is_number_integer()) {
    // "-0" is the integer 0; any other signed integer is negative.
    if (v.get<int64_t>() != 0 || min > 0) OutOfRange(v.dump(), path, min, max);
    return 0;
  }
  // JSON has no hexadecimal literals, so addresses and masks are usually given as strings. The
  // range check is the same as for a plain integer; the message shows the text as given.
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    uint64_t value = 0;
    if (!ParseUnsigned(text, &value)) Fail(path, "expected a number (\"0x...\" or decimal), got \"" + text + "\"");
    if (value < min || value > max) OutOfRange(text, path, min, max);
    return value;
  }
  // The parser makes a double of 1.5, of 1e3 and of 18446744073709551616 (2 to the 64th) alike.
  // They are refused even when the value is whole, because a double cannot hold every 64-bit
  // integer exactly.
  if (v.is_number_float()) {
    Fail(path, "expected a whole number in range " + Range(min, max) + ", got " + v.dump() +
                   " (a fraction, or an integer too large for 64 bits)");
  }
  Fail(path, "expected a number, got " + Describe(v));
}

// A member that is an offset in a JSON object key.
uint64_t KeyNumber(const std::string& key, const Path& path, uint64_t max) {
  // Callers narrow the result to the key type of their map, so the bound passed as `max` must fit
  // that type. The check here is what keeps the later cast from dropping bits.
  uint64_t value = 0;
  if (!ParseUnsigned(key, &value)) Fail(path, "expected an offset (\"0x...\" or decimal) as the key");
  if (value > max) OutOfRange(key, path, 0, max);
  return value;
}

bool Bool(const json& v, const Path& path) {
  // No conversion from 0, 1 or "true": a wrong kind of value is refused instead of being read as a
  // flag.
  if (!v.is_boolean()) Fail(path, "expected true or false, got " + Describe(v));
  return v.get<bool>();
}

// Returns a reference into the JSON document, not a copy, so it is valid as long as that document
// is. Callers that keep the text assign it to a std::string.
const std::string& String(const json& v, const Path& path) {
  if (!v.is_string()) Fail(path, "expected a string, got " + Describe(v));
  return v.get_ref<const std::string&>();
}

// Builds bytes from pairs of hex digits. Blanks, colons, dashes and newlines are skipped wherever
// they stand, so "DEAD", "DE AD" and "de:ad" all give the two bytes 0xDE 0xAD.
std::vector<uint8_t> HexBytes(const json& v, const Path& path) {
  const std::string& text = String(v, path);
  std::vector<uint8_t> bytes;
  // The first digit of a pair while it waits for the second; -1 means no digit is waiting, since 0
  // is a digit value itself.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '\n') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      Fail(path, std::string("expected hex bytes, found '") + c + "'");
    }
    if (high < 0) {
      high = digit;
    } else {
      // For "DE", high is 13 and digit is 14, and 13 << 4 | 14 is 222, or 0xDE.
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit still waiting at the end means half a byte was given. Refusing it shows a lost digit,
  // which would otherwise shift every pair after the loss.
  if (high >= 0) Fail(path, "expected hex bytes, got an odd number of digits");
  return bytes;
}

EFI_GUID Guid(const json& v, const Path& path) {
  const std::string& text = String(v, path);
  EFI_GUID guid{};
  if (!sim::ParseGuid(text, &guid)) Fail(path, "\"" + text + "\" is not a GUID in registry format");
  return guid;
}

// Whether an object's key is `name`. Keys are a few characters, and most names a key is held
// against differ from it in length or in the first character.
bool SameKey(const std::string& key, std::string_view name) {
  // The length is compared first, so the loop can index `key` up to name.size() without a bounds
  // check of its own.
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (key[i] != name[i]) return false;
  }
  return true;
}

// The members of an object of the board format, read as the object itself is read (contains(),
// []), found among the few the object gives instead of looked up in its tree by key.
class Members {
 public:
  // Absent and null are different answers: a member given as null is contained, and several Apply
  // functions read that null as "remove what the base set".
  bool contains(std::string_view key) const { return Find(key) != nullptr; }
  const json& operator[](std::string_view key) const {
    const json* value = Find(key);
    // Reading a member that was not given is a mistake in the calling code and not in the board,
    // so it is a logic_error that the load functions let through.
    if (value == nullptr) throw std::logic_error("member \"" + std::string(key) + "\" read without contains()");
    return *value;
  }

 private:
  // Object is the one function that fills the arrays, and it does so after checking the keys. A
  // Members that came from it therefore holds known keys or "comment" and nothing else.
  friend Members Object(const json& v, const Path& path, std::initializer_list<std::string_view> known);
  // No object of the format has as many keys, "comment" included.
  static constexpr size_t kMaxMembers = 32;

  const json* Find(std::string_view key) const {
    // Stops at count_, because the array entries past it are left uninitialised.
    for (size_t i = 0; i < count_; ++i) {
      if (SameKey(*keys_[i], key)) return values_[i];
    }
    return nullptr;
  }

  // The first count_ of each are set: a key of the object, and its value.
  const std::string* keys_[kMaxMembers];
  // Both arrays point into the JSON object that was read. A Members must not outlive the document,
  // and the document must not be changed while one is in use.
  const json* values_[kMaxMembers];
  size_t count_ = 0;
};

// `v` as an object whose keys are all `known` (or "comment"); refused at the first other key.
Members Object(const json& v, const Path& path, std::initializer_list<std::string_view> known) {
  if (!v.is_object()) Fail(path, "expected an object, got " + Describe(v));
  // One place is kept for "comment", which is accepted besides the known keys: 31 known names and
  // "comment" fill the 32 places. JSON object keys are unique once parsed, so with this check the
  // copy loop cannot run past the arrays. Raise kMaxMembers before an object gets a 32nd key.
  if (known.size() >= Members::kMaxMembers) throw std::logic_error("an object of more keys than Members holds");
  Members members;
  // json::object_t is a sorted map, so the walk goes by key text and not in the order of the board
  // file. When two keys are unknown, the one that sorts first is reported.
  for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
    // "comment" is accepted in each object read through here and its value is not looked at, so a
    // board can be annotated at any of these levels.
    bool found = SameKey(key, "comment");
    for (const std::string_view k : known) found = found || SameKey(key, k);
    if (!found) Fail(Member(path, key), "unknown key");
    members.keys_[members.count_] = &key;
    members.values_[members.count_] = &value;
    ++members.count_;
  }
  return members;
}

// Returns `v` itself once it is known to be an array of allowed size, so the caller can check and
// bind in one line. Callers that write into fixed arrays pass the array size as max_size, and
// their index is then in bounds.
const json& Array(const json& v, const Path& path, size_t max_size = SIZE_MAX) {
  if (!v.is_array()) Fail(path, "expected an array, got " + Describe(v));
  if (v.size() > max_size) Fail(path, "has " + std::to_string(v.size()) + " entries, at most " + std::to_string(max_size));
  return v;
}

// Whether an offset key is in the one decimal spelling of its number (no "0x", no leading zero):
// two keys of one object so spelled are two texts, and so two offsets.
bool IsPlainDecimal(const std::string& key) {
  // "0" and "16" pass; "016", "0x10" and text without characters do not. The size test lets the
  // single digit 0 through while refusing a leading zero.
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One object may name an offset once, in whatever spelling: "16" and "0x10" given together would
// let the later key silently replace the earlier. Each key is seen as it is read, so that the
// refusal comes at the second spelling, after whatever the keys before it were refused for. An
// object whose keys are all plain decimal (as good as every one) cannot give an offset twice.
class OffsetsSeen {
 public:
  // Scans the keys once up front. In the common case, where all are plain decimal, See then
  // returns at once and no map is built.
  explicit OffsetsSeen(const json::object_t& object)
      : plain_(std::all_of(object.begin(), object.end(), [](const auto& member) { return IsPlainDecimal(member.first); })) {}

  void See(uint64_t offset, const std::string& key, const Path& at) {
    if (plain_) return;
    // emplace leaves an existing entry alone, so it->second is still the first spelling. With
    // "0x10" and "16" the sorted walk meets "0x10" first and stores 16; "16" then fails to insert,
    // and the message quotes both.
    const auto [it, added] = seen_.emplace(offset, key);
    if (!added) Fail(at, "offset " + std::to_string(offset) + " is given twice, as \"" + it->second + "\" and \"" + key + "\"");
  }

 private:
  // True when the keys' spelling alone rules out a repeated offset.
  bool plain_;
  std::map<uint64_t, std::string> seen_;
};

// `out` is a std::map of offset to byte or a ByteOverrides.
template <typename Map>
void ByteMap(const json& v, const Path& path, uint64_t max_offset, uint64_t max_value, Map* out) {
  using T = typename std::remove_cvref_t<decltype(*out->begin())>::first_type;
  // Merges the given bytes into what `out` already holds. Offsets that are not named keep the
  // value set by the base board.
  if (!v.is_object()) Fail(path, "expected an object of offset: value, got " + Describe(v));
  const json::object_t& object = v.get_ref<const json::object_t&>();
  OffsetsSeen seen(object);
  for (const auto& [key, value] : object) {
    const Path at = Member(path, key);
    const T offset = static_cast<T>(KeyNumber(key, at, max_offset));
    // Called before the null test, so that giving a value under one spelling and null under
    // another is refused as well, instead of the result depending on key order.
    seen.See(offset, key, at);
    if (value.is_null()) {
      out->erase(offset);  // a derived board removes what its base set
      continue;
    }
    (*out)[offset] = static_cast<uint8_t>(Number(value, at, 0, max_value));
  }
}

// The counterpart of ByteMap for wider registers. Callers lower max_offset by the register width
// less one, so that the last byte still lies inside: 4094 for 16-bit and 4092 for 32-bit values in
// a 4096-byte configuration space. Alignment is not checked.
template <typename T, typename V>
void ValueMap(const json& v, const Path& path, uint64_t max_offset, uint64_t max_value, std::map<T, V>* out) {
  if (!v.is_object()) Fail(path, "expected an object of offset: value, got " + Describe(v));
  const json::object_t& object = v.get_ref<const json::object_t&>();
  OffsetsSeen seen(object);
  for (const auto& [key, value] : object) {
    const Path at = Member(path, key);
    const T offset = static_cast<T>(KeyNumber(key, at, max_offset));
    seen.See(offset, key, at);
    // As in ByteMap, null takes the register out of the merged map. An offset that was not set is
    // no error, since erase then does nothing.
    if (value.is_null()) {
      out->erase(offset);
      continue;
    }
    (*out)[offset] = static_cast<V>(Number(value, at, 0, max_value));
  }
}

unsigned Width(const json& v, const Path& path) {
  const uint64_t width = Number(v, path, 8, 64);
  // Number has already bounded the value to 8..64; this refuses what lies between the four widths,
  // such as 24. Callers rely on that when they divide by 8 and shift by the width.
  if (width != 8 && width != 16 && width != 32 && width != 64) Fail(path, std::to_string(width) + " is not 8, 16, 32 or 64");
  return static_cast<unsigned>(width);
}

// --- Members -----------------------------------------------------------------------------------

void ApplyCpu(const json& value, const Path& path, CpuConfig& cpu) {
  // The pattern the other Apply functions follow: Object refuses unknown keys, then each member
  // that is present overwrites its field. A field whose member is absent keeps the value from the
  // base board, or the default of the struct when there is no base.
  const Members v = Object(value, path, {"signature", "apic_base_msr"});
  if (v.contains("signature")) cpu.signature = static_cast<uint32_t>(Number(v["signature"], Member(path, "signature"), 0, UINT32_MAX));
  if (v.contains("apic_base_msr")) cpu.apic_base_msr = Number(v["apic_base_msr"], Member(path, "apic_base_msr"), 0, UINT64_MAX);
}

void ApplySocket(const json& value, const Path& path, SocketConfig& s) {
  const Members v =
      Object(value, path, {"valid", "iio_bus", "uncore_bus", "enabled", "bus_base", "low_mmio_base", "low_mmio_limit"});
  // The path is built from the same `key` that selects the member, so the name in a message cannot
  // drift from the one that is read.
  auto u8 = [&](const char* key, uint8_t& field) {
    if (v.contains(key)) field = static_cast<uint8_t>(Number(v[key], Member(path, key), 0, 255));
  };
  auto u32 = [&](const char* key, uint32_t& field) {
    if (v.contains(key)) field = static_cast<uint32_t>(Number(v[key], Member(path, key), 0, UINT32_MAX));
  };
  u8("valid", s.valid);
  u8("iio_bus", s.iio_bus);
  u8("uncore_bus", s.uncore_bus);
  u8("enabled", s.enabled);
  u8("bus_base", s.bus_base);
  u32("low_mmio_base", s.low_mmio_base);
  u32("low_mmio_limit", s.low_mmio_limit);
}

// "length" (null: the layout's own `natural` length) and "bytes" of a HOB a board describes by
// field. A length drops the bytes a base board set beyond it; the bytes this board gives must lie
// inside the HOB data.
void ApplyHobLengthAndBytes(const Members& v, const Path& path, uint32_t natural, std::optional<uint32_t>* length,
                            ByteOverrides* bytes) {
  // Handled before "bytes" on purpose. With a base that set bytes 100 and 300, a new length of 200
  // drops 300 and keeps 100. A byte this board itself gives at 250 is merged afterwards, survives,
  // and is refused by CheckConsistency. In the other order it would vanish without a message.
  if (v.contains("length")) {
    if (v["length"].is_null()) {
      length->reset();
    } else {
      *length = static_cast<uint32_t>(Number(v["length"], Member(path, "length"), 0, kMaxHobData));
    }
    // The overrides are sorted by offset, so everything from the first offset at or beyond the
    // length to the end is what falls outside.
    bytes->erase(bytes->lower_bound(length->value_or(natural)), bytes->end());
  }
  // The bound here is what fits the largest HOB, not the length of this one. The tighter check
  // against the actual length comes in CheckConsistency, once all members are merged.
  if (v.contains("bytes")) ByteMap(v["bytes"], Member(path, "bytes"), kMaxHobData - 1, 255, bytes);
}

void ApplyPlatformRecord(const json& value, const Path& path, std::optional<PlatformRecordConfig>& record) {
  // null removes the record that the base board gave. It is tested first because Object refuses
  // anything that is not an object.
  if (value.is_null()) {
    record.reset();
    return;
  }
  const Members v = Object(value, path, {"feature_level", "tseg_size", "sockets", "bytes", "length"});
  // Created with default values only when the base has none; otherwise the base's record is
  // amended in place.
  if (!record) record.emplace();
  if (v.contains("feature_level")) {
    record->feature_level = static_cast<uint8_t>(Number(v["feature_level"], Member(path, "feature_level"), 0, 255));
  }
  if (v.contains("tseg_size")) {
    record->tseg_size = static_cast<uint32_t>(Number(v["tseg_size"], Member(path, "tseg_size"), 0, UINT32_MAX));
  }
  if (v.contains("sockets")) {
    const Path at = Member(path, "sockets");
    // Entries go by position: entry 0 amends socket 0. A shorter list leaves the later sockets as
    // they were, and an empty object {} skips over a socket.
    const json& sockets = Array(v["sockets"], at, record->sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) ApplySocket(sockets[i], Element(at, i), record->sockets[i]);
  }
  ApplyHobLengthAndBytes(v, path, 851, &record->length, &record->bytes);
}

void ApplySetup(const json& value, const Path& path, std::optional<SetupConfig>& setup) {
  if (value.is_null()) {
    setup.reset();
    return;
  }
  const Members v = Object(value, path, {"size", "attributes", "bytes"});
  if (!setup) setup.emplace();
  if (v.contains("size")) {
    // The size may be one more than the highest offset ByteMap accepts below: 0x10000 bytes have
    // offsets 0 to 0xFFFF.
    setup->size = static_cast<uint32_t>(Number(v["size"], Member(path, "size"), 0, 0x10000));
    // The bytes a base board set beyond a smaller size are no longer part of the variable; the
    // bytes this board gives must still lie inside it.
    setup->bytes.erase(setup->bytes.lower_bound(setup->size), setup->bytes.end());
  }
  if (v.contains("attributes")) {
    setup->attributes = static_cast<uint32_t>(Number(v["attributes"], Member(path, "attributes"), 0, UINT32_MAX));
  }
  if (v.contains("bytes")) ByteMap(v["bytes"], Member(path, "bytes"), 0xFFFF, 255, &setup->bytes);
}

// A memory size in MB that the HOB holds in 64 MB units (u16).
uint32_t SizeMb(const json& v, const Path& path) {
  // The upper bound is the largest 16-bit count of units, 65535 * 64 = 4194240 MB. The value is
  // kept in MB here: 16384 MB passes and stands for 256 units, while 100 MB is refused because it
  // leaves a remainder of 36.
  const uint64_t mb = Number(v, path, 0, 0xFFFFull * 64);
  if (mb % 64 != 0) Fail(path, std::to_string(mb) + " MB is not a multiple of 64 MB");
  return static_cast<uint32_t>(mb);
}

// DIMM positions: an entry naming the channel and DIMM of one already there amends it.
void ApplyDimms(const json& v, const Path& path, std::vector<DimmConfig>& dimms) {
  // Four channels of two DIMMs give eight positions, so a list that names each position once fits.
  const json& list = Array(v, path, 8);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"channel", "dimm", "size_mb", "alternate_size_mb", "byte_385", "byte_386"});
    // Channel and DIMM say which position an entry is about. Without them it could not be matched
    // to one the base describes, so they are required even when the entry changes a single member.
    if (!e.contains("channel")) Fail(Member(at, "channel"), "is required");
    if (!e.contains("dimm")) Fail(Member(at, "dimm"), "is required");
    const auto channel = static_cast<uint8_t>(Number(e["channel"], Member(at, "channel"), 0, 3));
    const auto dimm = static_cast<uint8_t>(Number(e["dimm"], Member(at, "dimm"), 0, 1));
    auto it = std::find_if(dimms.begin(), dimms.end(),
                           [&](const DimmConfig& d) { return d.channel == channel && d.dimm == dimm; });
    if (it == dimms.end()) {
      dimms.push_back({});
      // The iterator is taken again because push_back may move the vector's storage, which leaves
      // the old one invalid.
      it = dimms.end() - 1;
      it->channel = channel;
      it->dimm = dimm;
    }
    if (e.contains("size_mb")) it->size_mb = SizeMb(e["size_mb"], Member(at, "size_mb"));
    if (e.contains("alternate_size_mb")) {
      it->alternate_size_mb = SizeMb(e["alternate_size_mb"], Member(at, "alternate_size_mb"));
    }
    if (e.contains("byte_385")) it->byte_385 = static_cast<uint8_t>(Number(e["byte_385"], Member(at, "byte_385"), 0, 255));
    if (e.contains("byte_386")) it->byte_386 = static_cast<uint8_t>(Number(e["byte_386"], Member(at, "byte_386"), 0, 255));
  }
}

void ApplyMemoryInfo(const json& value, const Path& path, std::optional<MemoryInfoConfig>& info) {
  if (value.is_null()) {
    info.reset();
    return;
  }
  const Members v = Object(value, path, {"byte_2", "size_mb", "byte_376", "byte_378", "speed_code", "speed_code_2",
                                         "dimms", "bytes", "length"});
  if (!info) info.emplace();
  // The lambdas capture `v`, `path` and the field by reference and are used up before the function
  // returns.
  auto u8 = [&](const char* key, uint8_t& field) {
    if (v.contains(key)) field = static_cast<uint8_t>(Number(v[key], Member(path, key), 0, 255));
  };
  u8("byte_2", info->byte_2);
  u8("byte_376", info->byte_376);
  u8("byte_378", info->byte_378);
  u8("speed_code", info->speed_code);
  u8("speed_code_2", info->speed_code_2);
  if (v.contains("size_mb")) info->size_mb = SizeMb(v["size_mb"], Member(path, "size_mb"));
  if (v.contains("dimms")) ApplyDimms(v["dimms"], Member(path, "dimms"), info->dimms);
  // 442 is the natural length of this layout, used when the board asks for null or gives no
  // length. It must agree with the default in CheckConsistency, which tests the merged bytes
  // against the same number.
  ApplyHobLengthAndBytes(v, path, 442, &info->length, &info->bytes);
}

void ApplyTrainingData(const json& value, const Path& path, std::optional<TrainingDataConfig>& training) {
  if (value.is_null()) {
    training.reset();
    return;
  }
  const Members v = Object(value, path, {"size", "seed", "bytes"});
  if (!training) training.emplace();
  if (v.contains("size")) {
    training->size = static_cast<uint32_t>(Number(v["size"], Member(path, "size"), 0, kMaxHobData));
    // Same order as for the Setup variable: trim the base's overrides to the new size first, then
    // merge this board's, so that one of its own beyond the size is still there to be refused.
    training->bytes.erase(training->bytes.lower_bound(training->size), training->bytes.end());
  }
  if (v.contains("seed")) training->seed = static_cast<uint32_t>(Number(v["seed"], Member(path, "seed"), 0, UINT32_MAX));
  if (v.contains("bytes")) ByteMap(v["bytes"], Member(path, "bytes"), kMaxHobData - 1, 255, &training->bytes);
}

void ApplyVariables(const json& v, const Path& path, std::vector<VariableConfig>& variables) {
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"name", "guid", "attributes", "data"});
    if (!e.contains("name")) Fail(Member(at, "name"), "is required");
    if (!e.contains("guid")) Fail(Member(at, "guid"), "is required");
    // Built from defaults, not from the base's variable. An entry that replaces one and leaves out
    // "attributes" goes back to 7, and one that leaves out "data" has no data.
    VariableConfig var;
    var.name = String(e["name"], Member(at, "name"));
    if (var.name.empty()) Fail(Member(at, "name"), "must not be empty");
    for (char c : var.name) {
      // The cast to unsigned char comes first because plain char may be signed, and a byte of 0x80
      // or more would then compare as negative. The accepted range is 0x20 to 0x7E, blank
      // included.
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        Fail(Member(at, "name"), "must be printable ASCII");
      }
    }
    var.guid = Guid(e["guid"], Member(at, "guid"));
    if (e.contains("attributes")) var.attributes = static_cast<uint32_t>(Number(e["attributes"], Member(at, "attributes"), 0, UINT32_MAX));
    if (e.contains("data")) var.data = HexBytes(e["data"], Member(at, "data"));
    // A variable of the same name and vendor replaces the base board's.
    bool replaced = false;
    for (VariableConfig& existing : variables) {
      // Name and vendor GUID together identify a UEFI variable, so the same name under another
      // GUID is added as a separate variable.
      if (existing.name == var.name && sim::GuidEquals(existing.guid, var.guid)) {
        existing = var;
        replaced = true;
      }
    }
    if (!replaced) variables.push_back(var);
  }
}

// A function's memory window: size a power of two from 0x100 to 1 MiB, registers inside it.
void ApplyPciWindow(const json& v, const Path& path, std::optional<PciWindowConfig>& window) {
  if (v.is_null()) {
    window.reset();
    return;
  }
  const Members e = Object(v, path, {"size", "mem8", "mem16", "mem32"});
  // An amended window keeps its size and registers; a new one starts at the default size of 0x4000
  // without registers.
  if (!window) window.emplace();
  if (e.contains("size")) {
    const uint64_t size = Number(e["size"], Member(path, "size"), 0x100, 0x100000);
    // A power of two has a single bit set, and subtracting one clears it and sets those below, so
    // the two share no bit. For 0x3000 the test gives 0x3000 & 0x2FFF = 0x2000, which is refused.
    if ((size & (size - 1)) != 0) Fail(Member(path, "size"), Hex(size) + " is not a power of two");
    window->size = static_cast<uint32_t>(size);
  }
  // Read back from the window, so that registers given without a "size" are bounded by the size
  // the base board set.
  const uint64_t size = window->size;
  if (e.contains("mem8")) ValueMap(e["mem8"], Member(path, "mem8"), size - 1, 0xFF, &window->mem8);
  if (e.contains("mem16")) ValueMap(e["mem16"], Member(path, "mem16"), size - 2, 0xFFFF, &window->mem16);
  if (e.contains("mem32")) ValueMap(e["mem32"], Member(path, "mem32"), size - 4, UINT32_MAX, &window->mem32);
  // A smaller size given over a base board's window must still hold its registers.
  for (const auto& [offset, value] : window->mem32) {
    (void)value;
    // Registers just given are already bounded, so these loops catch those inherited from a base.
    // With mem32 at 0x2000 in the base and a new size of 0x1000, 0x2004 > 0x1000 and the size is
    // refused. Unlike the HOB and Setup overrides, they are not dropped; the board has to null
    // them.
    if (offset + 4 > size) Fail(Member(path, "size"), Hex(size) + " does not hold the register at " + Hex(offset));
  }
  for (const auto& [offset, value] : window->mem16) {
    (void)value;
    if (offset + 2 > size) Fail(Member(path, "size"), Hex(size) + " does not hold the register at " + Hex(offset));
  }
  for (const auto& [offset, value] : window->mem8) {
    (void)value;
    if (offset + 1 > size) Fail(Member(path, "size"), Hex(size) + " does not hold the register at " + Hex(offset));
  }
}

void ApplyVariableStore(const json& value, const Path& path, sim::VariableStoreLimits& limits) {
  // Each limit is bounded by itself; no relation between the three is checked here.
  const Members v = Object(value, path, {"size", "volatile_size", "max_variable_size"});
  // No platform's variable flash is larger than 64 MiB.
  constexpr uint64_t kMaxStore = 0x4000000;
  if (v.contains("size")) limits.store_size = Number(v["size"], Member(path, "size"), 0, kMaxStore);
  if (v.contains("volatile_size")) {
    limits.volatile_store_size = Number(v["volatile_size"], Member(path, "volatile_size"), 0, kMaxStore);
  }
  if (v.contains("max_variable_size")) {
    limits.max_variable_size = Number(v["max_variable_size"], Member(path, "max_variable_size"), 0, kMaxStore);
  }
}

void ApplyPci(const json& v, const Path& path, std::vector<PciFunctionConfig>& functions) {
  const json& list = Array(v, path);
  // Functions by address, so that amending one the base board (or an earlier entry) describes is
  // one lookup and a long list merges in linear time.
  std::map<uint32_t, size_t> index;
  for (size_t i = 0; i < functions.size(); ++i) {
    // The key packs the address as configuration space does: bus from bit 8, device in bits 7:3,
    // function in bits 2:0. Bus 0x7F, device 5, function 4 gives 0x7F00 | 0x28 | 4 = 0x7F2C. The
    // same formula is used for each entry below, and the two must stay alike.
    index[(functions[i].bus << 8) | (functions[i].device << 3) | functions[i].function] = i;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e =
        Object(list[i], at, {"bus", "device", "function", "present", "config8", "config16", "config32", "masks", "window"});
    for (const char* key : {"bus", "device", "function"}) {
      if (!e.contains(key)) Fail(Member(at, key), "is required");
    }
    const auto bus = static_cast<uint8_t>(Number(e["bus"], Member(at, "bus"), 0, 255));
    const auto device = static_cast<uint8_t>(Number(e["device"], Member(at, "device"), 0, 31));
    const auto function = static_cast<uint8_t>(Number(e["function"], Member(at, "function"), 0, 7));
    // A function the base board already describes is amended; registers merge.
    const uint32_t address = (uint32_t{bus} << 8) | (uint32_t{device} << 3) | function;
    // functions.size() is the position the new function will get, so the push_back below must
    // follow directly when `added` is true. For an address already known, try_emplace leaves the
    // index alone and `slot` leads to the existing function.
    auto [slot, added] = index.try_emplace(address, functions.size());
    if (added) {
      functions.push_back({});
      functions.back().bus = bus;
      functions.back().device = device;
      functions.back().function = function;
    }
    // Taken anew for each entry, because the push_back of a later one may move the vector and
    // leave this pointer dangling.
    PciFunctionConfig* fn = &functions[slot->second];
    // A derived board can hide a function of its base with "present": false and keep the
    // registers; the registers themselves are still merged below.
    if (e.contains("present")) fn->present = Bool(e["present"], Member(at, "present"));
    if (e.contains("config8")) ByteMap(e["config8"], Member(at, "config8"), 4095, 0xFF, &fn->config8);
    if (e.contains("config16")) ValueMap(e["config16"], Member(at, "config16"), 4094, 0xFFFF, &fn->config16);
    if (e.contains("config32")) ValueMap(e["config32"], Member(at, "config32"), 4092, UINT32_MAX, &fn->config32);
    if (e.contains("window")) ApplyPciWindow(e["window"], Member(at, "window"), fn->window);
    // Registers merge by offset, but masks are appended. A mask given for an offset the base
    // already masks becomes a further entry and does not replace the first.
    if (e.contains("masks")) {
      const Path mat = Member(at, "masks");
      const json& masks = Array(e["masks"], mat);
      for (size_t m = 0; m < masks.size(); ++m) {
        const Path mm = Element(mat, m);
        const Members me = Object(masks[m], mm, {"offset", "width", "read_only", "write_one_to_clear"});
        if (!me.contains("offset")) Fail(Member(mm, "offset"), "is required");
        PciMaskConfig mask;
        // Width is read before the offset and the mask values, because their bounds depend on it:
        // a 32-bit mask may start at 4092 at most, a 64-bit one at 4088.
        if (me.contains("width")) mask.width = Width(me["width"], Member(mm, "width"));
        mask.offset = static_cast<uint16_t>(Number(me["offset"], Member(mm, "offset"), 0, 4096 - mask.width / 8));
        // Shifting a 64-bit value by 64 is undefined in C++, so the full width has its own case.
        // For width 16 the other branch gives 0x10000 - 1 = 0xFFFF.
        const uint64_t max = mask.width == 64 ? UINT64_MAX : (uint64_t{1} << mask.width) - 1;
        if (me.contains("read_only")) mask.read_only = Number(me["read_only"], Member(mm, "read_only"), 0, max);
        if (me.contains("write_one_to_clear")) {
          mask.write_one_to_clear = Number(me["write_one_to_clear"], Member(mm, "write_one_to_clear"), 0, max);
        }
        fn->masks.push_back(mask);
      }
    }
  }
}

void ApplyFaults(const json& v, const Path& path, std::vector<FaultConfig>& faults) {
  // Faults are appended to those of the base board. An entry here cannot change or remove an
  // inherited one.
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"service", "argument", "after", "status", "times"});
    if (!e.contains("service")) Fail(Member(at, "service"), "is required");
    FaultConfig fault;
    fault.service = String(e["service"], Member(at, "service"));
    bool known = false;
    // The accepted names come from the simulator's own table, and the refusal below lists them
    // from the same table, so a service added there needs no change here.
    for (const char* s : sim::kInjectableServices) known = known || fault.service == s;
    if (!known) {
      std::string list_text;
      for (const char* s : sim::kInjectableServices) list_text += (list_text.empty() ? "" : ", ") + std::string(s);
      Fail(Member(at, "service"), "\"" + fault.service + "\" is not an injectable service (" + list_text + ")");
    }
    if (e.contains("argument")) {
      const std::string argument = String(e["argument"], Member(at, "argument"));
      std::string why;
      // Must run after the service name is settled, because the form of an argument depends on the
      // service. What is stored is the text that this call writes, not the text of the board.
      if (!sim::CanonicalFaultArgument(fault.service, argument, &fault.argument, &why)) Fail(Member(at, "argument"), why);
    }
    if (e.contains("after")) fault.after = Number(e["after"], Member(at, "after"), 0, UINT64_MAX);
    if (e.contains("status")) fault.status = Number(e["status"], Member(at, "status"), 0, UINT64_MAX);
    if (e.contains("times")) fault.times = Number(e["times"], Member(at, "times"), 0, UINT64_MAX);
    faults.push_back(fault);
  }
}

void ApplyProviders(const json& value, const Path& path, ProvidersConfig& p) {
  // These names are repeated in the flag() calls below. A provider missing from this list would be
  // refused as unknown, and one missing below would be accepted without effect, so a new one goes
  // in both.
  const Members v = Object(value, path, {"root_bridge_io", "s3_save_state", "framework_boot_script",
                                         "framework_is_save_state", "status_code", "acpi_sdt", "acpi_support",
                                         "cpu_enumeration", "dmar_data"});
  auto flag = [&](const char* key, bool& field) {
    if (v.contains(key)) field = Bool(v[key], Member(path, key));
  };
  flag("root_bridge_io", p.root_bridge_io);
  flag("s3_save_state", p.s3_save_state);
  flag("framework_boot_script", p.framework_boot_script);
  flag("framework_is_save_state", p.framework_is_save_state);
  flag("status_code", p.status_code);
  flag("acpi_sdt", p.acpi_sdt);
  flag("acpi_support", p.acpi_support);
  flag("cpu_enumeration", p.cpu_enumeration);
  flag("dmar_data", p.dmar_data);
}

void ApplyHobs(const json& v, const Path& path, std::vector<GuidHobConfig>& hobs) {
  // HOBs are appended, and an entry whose GUID is already present adds a second HOB instead of
  // replacing the first.
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"guid", "data"});
    if (!e.contains("guid")) Fail(Member(at, "guid"), "is required");
    GuidHobConfig hob;
    hob.guid = Guid(e["guid"], Member(at, "guid"));
    if (e.contains("data")) hob.data = HexBytes(e["data"], Member(at, "data"));
    // A GUID HOB has a 24-byte header, 8 bytes generic and 16 for the GUID. 65504 bytes of data
    // make 65528, the largest multiple of 8 that a 16-bit length can hold.
    if (hob.data.size() > kMaxHobData) {
      Fail(Member(at, "data"), std::to_string(hob.data.size()) + " bytes do not fit a HOB (at most " +
                                   std::to_string(kMaxHobData) + ")");
    }
    hobs.push_back(hob);
  }
}

uint32_t GcdType(const json& v, const Path& path, GcdRangeConfig::Space space) {
  // A string may be a type name or a number in text. Names are tried first for the given space, so
  // "io" is known for I/O and refused for memory. Text that is neither gets a message listing the
  // names; numeric text falls through to the range check at the end.
  if (v.is_string()) {
    const std::string name = v.get<std::string>();
    if (space == GcdRangeConfig::Space::kMemory) {
      if (name == "reserved") return 1;
      if (name == "system_memory") return 2;
      if (name == "mmio") return 3;
      if (name == "persistent") return 4;
      if (name == "more_reliable") return 5;
    } else {
      if (name == "reserved") return 1;
      if (name == "io") return 2;
    }
    uint64_t number = 0;
    if (!ParseUnsigned(name, &number)) {
      Fail(path, "\"" + name + "\" is not a GCD " +
                     (space == GcdRangeConfig::Space::kMemory
                          ? "memory type (reserved, system_memory, mmio, persistent, more_reliable)"
                          : "I/O type (reserved, io)"));
    }
  }
  // Type 0 means non-existent in both GCD enumerations and is left out, since a range listed here
  // is one that is present. Memory then takes 1 to 5 and I/O 1 to 2.
  return static_cast<uint32_t>(Number(v, path, 1, space == GcdRangeConfig::Space::kMemory ? 5 : 2));
}

void ApplyGcd(const json& v, const Path& path, std::vector<GcdRangeConfig>& ranges) {
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"space", "type", "base", "length", "capabilities", "attributes", "owner"});
    for (const char* key : {"base", "length"}) {
      if (!e.contains(key)) Fail(Member(at, key), "is required");
    }
    GcdRangeConfig range;
    // The space is settled first, because the top of the address range, the type names and the
    // permitted members all depend on it.
    if (e.contains("space")) {
      const std::string space = String(e["space"], Member(at, "space"));
      if (space == "io") {
        range.space = GcdRangeConfig::Space::kIo;
        // The struct's default of 3 is a memory type and lies outside the I/O types, so an I/O
        // range starts from type 2 unless "type" says otherwise.
        range.type = 2;
      } else if (space != "memory") {
        Fail(Member(at, "space"), "\"" + space + "\" is not \"memory\" or \"io\"");
      }
    }
    // I/O space ends at 0xFFFF and its last port can be used: base 0xFF00 leaves 0x100 ports. In
    // memory space the very last byte is given up, which keeps base + length within 64 bits.
    const uint64_t top = range.space == GcdRangeConfig::Space::kIo ? 0xFFFF : UINT64_MAX;
    range.base = Number(e["base"], Member(at, "base"), 0, top);
    // A range ends below the top of its space; a base at the very top leaves no room for one.
    const uint64_t room = top - range.base + (top == UINT64_MAX ? 0 : 1);
    if (room == 0) Fail(Member(at, "base"), Hex(range.base) + " leaves no room for a range below the top of the space");
    // At least 1, because an empty range describes nothing, and at most `room`, so that later sums
    // of base and length do not wrap.
    range.length = Number(e["length"], Member(at, "length"), 1, room);
    if (e.contains("type")) range.type = GcdType(e["type"], Member(at, "type"), range.space);
    if (e.contains("capabilities")) range.capabilities = Number(e["capabilities"], Member(at, "capabilities"), 0, UINT64_MAX);
    if (e.contains("attributes")) range.attributes = Number(e["attributes"], Member(at, "attributes"), 0, UINT64_MAX);
    // Tested by presence and not by value, so even an explicit 0 is refused for an I/O range.
    if (range.space == GcdRangeConfig::Space::kIo && (e.contains("capabilities") || e.contains("attributes"))) {
      Fail(at, "I/O ranges have no capabilities or attributes");
    }
    if (e.contains("owner")) {
      const std::string owner = String(e["owner"], Member(at, "owner"));
      if (owner == "other") {
        range.owned_by_other_image = true;
      } else if (owner != "none") {
        Fail(Member(at, "owner"), "\"" + owner + "\" is not \"none\" or \"other\"");
      }
    }
    ranges.push_back(range);
  }
}

void ApplyGcdAllocations(const json& v, const Path& path, std::vector<GcdAllocationConfig>& allocations) {
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"space", "base", "length"});
    for (const char* key : {"base", "length"}) {
      if (!e.contains(key)) Fail(Member(at, key), "is required");
    }
    GcdAllocationConfig allocation;
    if (e.contains("space")) {
      const std::string space = String(e["space"], Member(at, "space"));
      if (space == "io") {
        // GcdAllocationConfig has no type, so unlike in ApplyGcd the space is the only thing to
        // set here.
        allocation.space = GcdRangeConfig::Space::kIo;
      } else if (space != "memory") {
        Fail(Member(at, "space"), "\"" + space + "\" is not \"memory\" or \"io\"");
      }
    }
    const uint64_t top = allocation.space == GcdRangeConfig::Space::kIo ? 0xFFFF : UINT64_MAX;
    allocation.base = Number(e["base"], Member(at, "base"), 0, top);
    allocation.length =
        Number(e["length"], Member(at, "length"), 1, top - allocation.base + (top == UINT64_MAX ? 0 : 1));
    allocations.push_back(allocation);
  }
}

void ApplyIoApics(const json& v, const Path& path, std::vector<IoApicConfig>& apics) {
  const json& list = Array(v, path, 8);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"bus", "base", "id", "version"});
    // Entries are matched to the base's by position. A position the base lacks is created with
    // defaults, which means an I/O APIC on bus 0.
    if (apics.size() <= i) apics.resize(i + 1);
    IoApicConfig& apic = apics[i];
    // Looks at what this entry gives, not at the merged state: naming one of the two over a base
    // that used the other is how a board switches between them.
    if (e.contains("bus") && e.contains("base")) {
      Fail(Member(at, "base"), "an I/O APIC follows its IIO's bus or sits at a fixed base, not both");
    }
    if (e.contains("bus")) apic.bus = static_cast<uint8_t>(Number(e["bus"], Member(at, "bus"), 0, 255));
    if (e.contains("base")) {
      apic.base = Number(e["base"], Member(at, "base"), 0, UINT32_MAX);
      // An I/O APIC counts as fixed when it has no bus, so the bus has to be cleared for the new
      // base to take effect.
      apic.bus.reset();
    }
    // The APIC ID field is four bits wide, hence 15 at most.
    if (e.contains("id")) apic.id = static_cast<uint32_t>(Number(e["id"], Member(at, "id"), 0, 15));
    if (e.contains("version")) apic.version = static_cast<uint32_t>(Number(e["version"], Member(at, "version"), 0, UINT32_MAX));
  }
}

void ApplyVtd(const json& v, const Path& path, std::vector<VtdUnitConfig>& units) {
  const json& list = Array(v, path, 4);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"bus", "capability", "extended_capability"});
    // Matched by position as well, so the second entry amends the base's second unit. A list
    // cannot shorten the base's; null in BoardFromDocument drops the units instead.
    if (units.size() <= i) units.resize(i + 1);
    VtdUnitConfig& unit = units[i];
    if (e.contains("bus")) unit.bus = static_cast<uint8_t>(Number(e["bus"], Member(at, "bus"), 0, 255));
    if (e.contains("capability")) unit.capability = Number(e["capability"], Member(at, "capability"), 0, UINT64_MAX);
    if (e.contains("extended_capability")) {
      unit.extended_capability = Number(e["extended_capability"], Member(at, "extended_capability"), 0, UINT64_MAX);
    }
  }
}

// The whole list is replaced: a board can give fewer entries than its base, or none.
void ApplyCpuEnumeration(const json& v, const Path& path, std::vector<CpuEnumerationEntryConfig>& entries) {
  const json& list = Array(v, path, 64);
  // Every entry is reset to zeros before it is read, so a member left out is 0 and does not take
  // over the base's value for that index.
  entries.assign(list.size(), {});
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"id", "thread_count"});
    if (e.contains("id")) entries[i].id = static_cast<uint32_t>(Number(e["id"], Member(at, "id"), 0, UINT32_MAX));
    if (e.contains("thread_count")) {
      entries[i].thread_count = static_cast<uint32_t>(Number(e["thread_count"], Member(at, "thread_count"), 0, UINT32_MAX));
    }
  }
}

void ApplyDmarData(const json& value, const Path& path, DmarDataConfig& dmar) {
  const Members v = Object(value, path, {"drhd", "rhsa", "atsr", "device_scopes", "device_scope_status"});
  sim::DmarData::Contents& c = dmar.contents;
  // Takes the object and its path as parameters, unlike the lambdas of the other functions,
  // because it serves entries of three different structures.
  auto u16 = [](const Members& e, const Path& at, const char* key, uint16_t& field) {
    if (e.contains(key)) field = static_cast<uint16_t>(Number(e[key], Member(at, key), 0, UINT16_MAX));
  };
  if (v.contains("drhd")) {
    const Path at = Member(path, "drhd");
    // The limit is the size of the fixed array c.drhd, so c.drhd[i] stays in bounds. The lists
    // below are bounded in the same way by the arrays they fill.
    const json& list = Array(v["drhd"], at, sim::DmarData::kUnits);
    for (size_t i = 0; i < list.size(); ++i) {
      const Path e_at = Element(at, i);
      const Members e = Object(list[i], e_at, {"type", "length", "flags", "segment", "base"});
      sim::DmarData::Drhd& d = c.drhd[i];
      u16(e, e_at, "type", d.type);
      u16(e, e_at, "length", d.length);
      u16(e, e_at, "segment", d.segment);
      if (e.contains("flags")) d.flags = static_cast<uint8_t>(Number(e["flags"], Member(e_at, "flags"), 0, 255));
      if (e.contains("base")) d.base = Number(e["base"], Member(e_at, "base"), 0, UINT64_MAX);
    }
  }
  if (v.contains("rhsa")) {
    const Path at = Member(path, "rhsa");
    const json& list = Array(v["rhsa"], at, sim::DmarData::kUnits);
    for (size_t i = 0; i < list.size(); ++i) {
      const Path e_at = Element(at, i);
      const Members e = Object(list[i], e_at, {"type", "length", "base", "domain"});
      sim::DmarData::Rhsa& r = c.rhsa[i];
      u16(e, e_at, "type", r.type);
      u16(e, e_at, "length", r.length);
      if (e.contains("base")) r.base = Number(e["base"], Member(e_at, "base"), 0, UINT64_MAX);
      if (e.contains("domain")) r.domain = static_cast<uint32_t>(Number(e["domain"], Member(e_at, "domain"), 0, UINT32_MAX));
    }
  }
  if (v.contains("atsr")) {
    const Path at = Member(path, "atsr");
    const Members e = Object(v["atsr"], at, {"type", "length", "flags", "segment"});
    u16(e, at, "type", c.atsr.type);
    u16(e, at, "length", c.atsr.length);
    u16(e, at, "segment", c.atsr.segment);
    if (e.contains("flags")) c.atsr.flags = static_cast<uint8_t>(Number(e["flags"], Member(at, "flags"), 0, 255));
  }
  if (v.contains("device_scopes")) {
    const Path at = Member(path, "device_scopes");
    const json& list = Array(v["device_scopes"], at, sim::DmarData::kDeviceScopeRecords);
    for (size_t i = 0; i < list.size(); ++i) {
      const std::vector<uint8_t> bytes = HexBytes(list[i], Element(at, i));
      // Has to come before the copy: the destination is one fixed record, and std::copy writes as
      // many bytes as the source holds.
      if (bytes.size() != kDeviceScopeRecordSize) Fail(Element(at, i), "a device-scope record is 8 bytes, got " + std::to_string(bytes.size()));
      std::copy(bytes.begin(), bytes.end(), c.scopes[i].begin());
    }
  }
  if (v.contains("device_scope_status")) {
    dmar.device_scope_status = Number(v["device_scope_status"], Member(path, "device_scope_status"), 0, UINT64_MAX);
  }
}

std::string ResolvePath(const std::string& path, const std::string& dir) {
  // Absolute paths pass unchanged. Others are joined to the directory of the board that names
  // them, at the time it is read: "d.aml" in /b/x.json is stored as /b/d.aml and keeps that
  // meaning when a board elsewhere is based on x.json.
  if (path.empty() || path[0] == '/') return path;
  return (std::filesystem::path(dir) / path).string();
}

// acpi.fadts: further FADTs, added after the base's.
void ApplyAcpiFadts(const json& v, const Path& path, std::vector<FadtConfig>& fadts) {
  // The limit of eight applies to this board's list; entries inherited from the base come on top
  // of it.
  const json& list = Array(v, path, 8);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"version", "revision", "length", "dsdt", "x_dsdt"});
    FadtConfig fadt;
    if (e.contains("version")) fadt.version = static_cast<uint32_t>(Number(e["version"], Member(at, "version"), 0, 0x1F));
    if (e.contains("revision")) fadt.revision = static_cast<uint8_t>(Number(e["revision"], Member(at, "revision"), 1, 255));
    if (e.contains("length")) fadt.length = static_cast<uint32_t>(Number(e["length"], Member(at, "length"), 244, 4096));
    if (e.contains("dsdt")) fadt.dsdt = Bool(e["dsdt"], Member(at, "dsdt"));
    if (e.contains("x_dsdt")) fadt.x_dsdt = Bool(e["x_dsdt"], Member(at, "x_dsdt"));
    fadts.push_back(fadt);
  }
}

// acpi.sdt_tables: "copies" (default) or "installed".
void ApplyAcpiSdtTables(const json& v, const Path& path, bool& installed) {
  // Read into a local and compared in full, so a misspelled mode is refused and does not fall back
  // to copies.
  const std::string mode = String(v, path);
  if (mode != "copies" && mode != "installed") Fail(path, "must be \"copies\" or \"installed\"");
  installed = mode == "installed";
}

void ApplyAcpi(const json& value, const Path& path, const std::string& dir, AcpiConfig& acpi) {
  const Members v = Object(value, path, {"dsdt", "dsdt_version", "fadt", "fadt_version", "fadt_revision", "fadt_length",
                                         "srat", "tables", "fadts", "sdt_tables"});
  if (v.contains("fadts")) ApplyAcpiFadts(v["fadts"], Member(path, "fadts"), acpi.fadts);
  if (v.contains("sdt_tables")) ApplyAcpiSdtTables(v["sdt_tables"], Member(path, "sdt_tables"), acpi.sdt_installed_tables);
  if (v.contains("dsdt")) {
    const std::string dsdt = String(v["dsdt"], Member(path, "dsdt"));
    if (dsdt.empty()) Fail(Member(path, "dsdt"), "must be \"builtin\", \"none\" or a path");
    // The two words are kept as they are and anything else is taken as a path. A file that is
    // really called "none" can be given as "./none".
    acpi.dsdt = dsdt == "builtin" || dsdt == "none" ? dsdt : ResolvePath(dsdt, dir);
  }
  if (v.contains("dsdt_version")) acpi.dsdt_version = static_cast<uint32_t>(Number(v["dsdt_version"], Member(path, "dsdt_version"), 0, 0x1F));
  if (v.contains("fadt")) acpi.fadt = Bool(v["fadt"], Member(path, "fadt"));
  if (v.contains("fadt_version")) acpi.fadt_version = static_cast<uint32_t>(Number(v["fadt_version"], Member(path, "fadt_version"), 0, 0x1F));
  if (v.contains("srat")) {
    const Path at = Member(path, "srat");
    if (v["srat"].is_null()) {
      acpi.srat.reset();
    } else {
      const Members srat = Object(v["srat"], at, {"domains", "x2apic"});
      // An SRAT absent from the base is created here, so "srat": {} alone gives a table without
      // processor entries, while null above removes the table.
      if (!acpi.srat) acpi.srat.emplace();
      if (srat.contains("x2apic")) acpi.srat->x2apic = Bool(srat["x2apic"], Member(at, "x2apic"));
      if (srat.contains("domains")) {
        const Path dat = Member(at, "domains");
        const json& domains = Array(srat["domains"], dat, 1024);
        // The list is replaced and not extended, because its order and length are the content of
        // the table. Giving "x2apic" alone keeps the base's domains and changes the kind of entry.
        acpi.srat->domains.clear();
        // Both entry kinds carry a 32-bit proximity domain (a local APIC entry's bits 31:8 in its
        // bytes 9 to 11).
        for (size_t i = 0; i < domains.size(); ++i) {
          acpi.srat->domains.push_back(static_cast<uint32_t>(Number(domains[i], Element(dat, i), 0, UINT32_MAX)));
        }
      }
    }
  }
  if (v.contains("fadt_revision")) acpi.fadt_revision = static_cast<uint8_t>(Number(v["fadt_revision"], Member(path, "fadt_revision"), 1, 255));
  // The FADT must reach X_DSDT (offset 140, 8 bytes).
  if (v.contains("fadt_length")) acpi.fadt_length = static_cast<uint32_t>(Number(v["fadt_length"], Member(path, "fadt_length"), 244, 4096));
  if (v.contains("tables")) {
    const Path at = Member(path, "tables");
    const json& list = Array(v["tables"], at);
    for (size_t i = 0; i < list.size(); ++i) {
      const Path et = Element(at, i);
      const Members e = Object(list[i], et, {"path", "data", "version"});
      AcpiTableConfig table;
      // Equal answers mean that both or neither were given, and each of these is refused, so a
      // table has one source.
      if (e.contains("path") == e.contains("data")) Fail(et, "needs exactly one of \"path\" and \"data\"");
      // The file is not opened here: a wrong path is not noticed while the board is being parsed.
      if (e.contains("path")) table.path = ResolvePath(String(e["path"], Member(et, "path")), dir);
      if (e.contains("data")) {
        table.bytes = HexBytes(e["data"], Member(et, "data"));
        // Every ACPI system description table starts with the standard 36-byte header, so shorter
        // data cannot be a complete table. Other header fields are not checked here.
        if (table.bytes.size() < 36) Fail(Member(et, "data"), "a table is at least its 36-byte header");
      }
      if (e.contains("version")) table.version = static_cast<uint32_t>(Number(e["version"], Member(et, "version"), 0, 0x1F));
      acpi.tables.push_back(table);
    }
  }
}

void ApplyMemory(const json& v, const Path& path, std::vector<MemoryWordConfig>& memory) {
  const json& list = Array(v, path);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path at = Element(path, i);
    const Members e = Object(list[i], at, {"address", "width", "value"});
    if (!e.contains("address")) Fail(Member(at, "address"), "is required");
    MemoryWordConfig word;
    if (e.contains("width")) word.width = Width(e["width"], Member(at, "width"));
    // Highest start at which the word still fits the address space: for 32 bits it is UINT64_MAX -
    // 4 + 1, or 0xFFFFFFFFFFFFFFFC, whose last byte is the last address. The width is read first
    // for this reason.
    word.address = Number(e["address"], Member(at, "address"), 0, UINT64_MAX - word.width / 8 + 1);
    const uint64_t max = word.width == 64 ? UINT64_MAX : (uint64_t{1} << word.width) - 1;
    if (e.contains("value")) word.value = Number(e["value"], Member(at, "value"), 0, max);
    // Words are appended in the order given, the base's before these, without merging those that
    // name the same address.
    memory.push_back(word);
  }
}

// "ecam_window": {"decoded": false, "reads": "zeros" | "ones"}; null restores a decoded window.
void ApplyEcamWindow(const json& v, const Path& path, EcamWindowConfig& window) {
  if (v.is_null()) {
    window = EcamWindowConfig{};
    return;
  }
  const Members e = Object(v, path, {"decoded", "reads"});
  // "decoded" is applied before "reads" is checked, so the check sees the merged state. A board on
  // an undecoded base may give "reads" alone, while over a decoded one it needs "decoded": false
  // beside it.
  if (e.contains("decoded")) window.decoded = Bool(e["decoded"], Member(path, "decoded"));
  if (e.contains("reads")) {
    const std::string reads = String(e["reads"], Member(path, "reads"));
    if (reads != "zeros" && reads != "ones") Fail(Member(path, "reads"), "expected \"zeros\" or \"ones\", got \"" + reads + "\"");
    if (window.decoded) Fail(Member(path, "reads"), "only an undecoded window (\"decoded\": false) has a fill value");
    window.reads_ones = reads == "ones";
  }
}

// Checks that span members (byte overrides against the sizes they fall into).
void CheckConsistency(const Board& board) {
  // Runs on the merged board at the end of each document, bases included, because a length and an
  // offset may come from different files. Paths are spelled by hand: the JSON is no longer at
  // hand, so an offset written "0x400" is reported as 1024.
  if (board.platform_record) {
    const uint64_t length = board.platform_record->length.value_or(851);
    for (const auto& [offset, value] : board.platform_record->bytes) {
      (void)value;
      if (offset >= length) {
        FailAt("platform_record.bytes." + std::to_string(offset),
             "offset " + std::to_string(offset) + " is beyond the record length " + std::to_string(length));
      }
    }
  }
  // Fixed I/O APIC windows (256 bytes) may not overlap each other or the configuration window;
  // an IIO has one I/O APIC.
  constexpr uint64_t kIoApicWindow = 0x100;
  for (size_t i = 0; i < board.ioapic.size(); ++i) {
    const IoApicConfig& apic = board.ioapic[i];
    const auto at = [i] { return "ioapic[" + std::to_string(i) + "]"; };
    // Looking at earlier entries alone tests each pair once and puts the refusal on the later of
    // the two. Two entries left on the default bus 0 meet here as well.
    for (size_t j = 0; j < i; ++j) {
      const IoApicConfig& other = board.ioapic[j];
      if (apic.bus && other.bus && *apic.bus == *other.bus) {
        FailAt(at() + ".bus", Hex(*apic.bus) + " already has ioapic[" + std::to_string(j) + "]");
      }
    }
    // An I/O APIC on a bus has no fixed window, so its `base` member means nothing and is left out
    // of the range checks. Those below compare fixed ones among themselves.
    if (apic.bus) continue;
    const uint64_t base = apic.base;
    // The configuration window is 0xE0000000 to 0xEFFFFFFF. A base of 0xDFFFFF00 ends exactly at
    // its start and passes; 0xDFFFFF01 reaches one byte into it and is refused.
    if (base + kIoApicWindow > 0xE0000000 && base < 0xF0000000) FailAt(at() + ".base", Hex(base) + " lies in the PCIe configuration window");
    for (size_t j = 0; j < i; ++j) {
      if (board.ioapic[j].bus) continue;
      const uint64_t other = board.ioapic[j].base;
      // Two windows overlap when each starts before the other ends. 0xFEC01080 overlaps
      // 0xFEC01000, while 0xFEC01100 just touches it and is accepted. The sums are 64-bit, so a
      // base near 4 GiB does not wrap.
      if (base < other + kIoApicWindow && other < base + kIoApicWindow) {
        FailAt(at() + ".base", Hex(base) + " overlaps ioapic[" + std::to_string(j) + "]");
      }
    }
  }
  if (board.memory_info) {
    const uint64_t length = board.memory_info->length.value_or(442);
    for (const auto& [offset, value] : board.memory_info->bytes) {
      (void)value;
      if (offset >= length) {
        FailAt("memory_info.bytes." + std::to_string(offset),
             "offset " + std::to_string(offset) + " is beyond the HOB data length " + std::to_string(length));
      }
    }
  }
  if (board.memory_info) {
    const std::vector<DimmConfig>& dimms = board.memory_info->dimms;
    for (size_t i = 0; i < dimms.size(); ++i) {
      // The alternate size of channel n lies at 158 + 12n + 2m and the size of channel n - 1 at
      // 170 + 12(n - 1) + 2m, which is the same offset: channel 1, DIMM 0 gives 170 both ways.
      // Channel 0 has no lower channel to collide with.
      if (!dimms[i].alternate_size_mb || dimms[i].channel == 0) continue;
      for (size_t j = 0; j < dimms.size(); ++j) {
        // Two equal values would write the same bytes and are let through; a conflict needs both
        // to be given and to differ.
        if (dimms[j].channel + 1 == dimms[i].channel && dimms[j].dimm == dimms[i].dimm && dimms[j].size_mb &&
            *dimms[j].size_mb != *dimms[i].alternate_size_mb) {
          FailAt("memory_info.dimms[" + std::to_string(i) + "].alternate_size_mb",
               "lies in the same HOB bytes as the size_mb of channel " + std::to_string(dimms[j].channel) + " DIMM " +
                   std::to_string(dimms[j].dimm) + ", which says " + std::to_string(*dimms[j].size_mb));
        }
      }
    }
  }
  if (board.training_data) {
    for (const auto& [offset, value] : board.training_data->bytes) {
      (void)value;
      if (offset >= board.training_data->size) {
        FailAt("training_data.bytes." + std::to_string(offset), "offset " + std::to_string(offset) +
                                                                   " is beyond the size " +
                                                                   std::to_string(board.training_data->size));
      }
    }
  }
  if (board.setup) {
    for (const auto& [offset, value] : board.setup->bytes) {
      (void)value;
      if (offset >= board.setup->size) {
        FailAt("setup.bytes." + std::to_string(offset),
             "offset " + std::to_string(offset) + " is beyond the variable size " + std::to_string(board.setup->size));
      }
    }
  }
}

// Refuses a JSON object that names the same key twice, at any depth: a later value would silently
// replace an earlier one, which can hide a bad value behind a good one.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  // The handler cares about objects and their keys. The value events return true, which tells the
  // parser to go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set of keys for each object that is open, innermost last. The same key may thus appear
    // in a nested object or in a sibling without being taken for a repeat.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      duplicate_ = name;
      // Returning false stops the parse at the first repeat, with its name kept for the message.
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Stops the parse and records nothing. An empty duplicate() after a failed parse is how
  // ParseDocument tells a syntax error from a repeated key.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  const std::string& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

// One JSON document, every object with unique keys; the syntax error or the duplicate named.
json ParseDocument(const std::string& text, const std::string& source) {
  // A board file is text: a NUL byte would end the document for some readers and not for others,
  // and whatever follows it would be read or not depending on the reader.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    throw BoardError(source + ": a NUL byte at offset " + std::to_string(nul) + " (a board file is JSON text)");
  }
  DuplicateKeyCheck check;
  // The text is parsed twice because json::parse keeps one value per key and so could not show a
  // repeat. A syntax error also makes this pass fail; it is left to the second pass, whose
  // exception carries the position and the reason.
  if (!json::sax_parse(text, &check) && !check.duplicate().empty()) {
    throw BoardError(source + ": key \"" + check.duplicate() + "\" appears twice in one object");
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Syntax errors, and numbers beyond what a double holds (out_of_range), alike.
    throw BoardError(source + ": not valid JSON: " + e.what());
  }
}

// Declared ahead because the functions call each other in a ring: ParseBoard uses
// BoardFromDocument, which uses LoadBase, which uses ParseBoard for the file it has read.
Board ParseBoard(const std::string& text, const std::string& source, const std::string& dir, int depth,
                 const LoadResult* loaded_base = nullptr);

// Reads and parses the board that `base` names. A relative name is taken from `dir`, the directory
// of the board that names it, and `depth` is that board's own depth.
Board LoadBase(const std::string& base, const std::string& dir, int depth) {
  if (base == "default") return DefaultBoard();
  if (depth >= kMaxBaseDepth) Fail("base", "boards are based on each other more than " + std::to_string(kMaxBaseDepth) + " deep");
  const std::string path = ResolvePath(base, dir);
  std::string text, why;
  if (!sim::ReadFileBounded(path, sim::kMaxBoardFileSize, &text, &why)) Fail("base", why);
  try {
    // The directory passed on is that of the base file, so the names inside it are resolved from
    // where it lies and not from where the deriving board lies.
    return ParseBoard(text, path, std::filesystem::path(path).parent_path().string(), depth + 1);
  } catch (const BoardError& e) {
    // Wrapped again at each level, so the message shows the whole chain: the deriving board's
    // source, "base", the base's path, and then the member that was refused.
    Fail("base", e.what());
  }
}

// Lays `document` over `board`, which it first makes the document's base (the empty board when it
// names none). Assigned rather than made, so that one Board can take board after board in the
// storage the one before it left.
void BoardFromDocument(const json& document, const std::string& source, const std::string& dir, int depth,
                       const LoadResult* loaded_base, Board& board) {
  try {
    const Members doc = Object(document, Path(),
                               {"base", "name", "cpu", "platform_record", "setup", "variables", "pci", "faults",
                                "providers", "hobs", "gcd", "gcd_allocations", "ioapic", "vtd", "acpi", "memory",
                                "function_hide", "socket_loop_count", "cpu_enumeration", "dmar_data", "memory_info",
                                "training_data", "variable_store", "ecam_window"});
    if (!doc.contains("base")) {
      // A full reset matters when the caller passes a Board that was used before: nothing of the
      // earlier board may show through.
      board = Board();
    } else {
      const std::string& base = String(doc["base"], "base");
      // With a base already loaded, the name in the document is type-checked but not looked up;
      // the caller answers for passing the board that the name means. This lets a sweep parse its
      // base once.
      if (loaded_base == nullptr) {
        board = LoadBase(base, dir, depth);
      } else if (*loaded_base) {
        // A copy, so the loaded base stays as it was for the next document. The PCI list is shared
        // by this copy until edit() is called.
        board = *loaded_base->board;
      } else {
        // The failure of the base is raised here, and not when the caller loaded it, so that it
        // gets this document's source in front. A document that names no base is not affected by
        // it.
        throw BoardError(loaded_base->error);
      }
    }
    // Set after the base is in place, because the assignment above brought the base's directory
    // with it.
    board.source_dir = dir;
    if (doc.contains("name")) board.name = String(doc["name"], "name");
    if (doc.contains("cpu")) ApplyCpu(doc["cpu"], "cpu", board.cpu);
    if (doc.contains("platform_record")) ApplyPlatformRecord(doc["platform_record"], "platform_record", board.platform_record);
    if (doc.contains("setup")) ApplySetup(doc["setup"], "setup", board.setup);
    if (doc.contains("variables")) ApplyVariables(doc["variables"], "variables", board.variables);
    if (doc.contains("variable_store")) ApplyVariableStore(doc["variable_store"], "variable_store", board.variable_store);
    if (doc.contains("pci")) {
      // null drops the base board's functions: every function is absent until listed again.
      if (doc["pci"].is_null()) {
        board.pci.clear();
      } else {
        // edit() gives this board its own list when the base still shares it, so the changes do
        // not reach the base or other boards made from it.
        ApplyPci(doc["pci"], "pci", board.pci.edit());
      }
    }
    // As for the other lists that are appended to, an empty array changes nothing.
    if (doc.contains("faults")) ApplyFaults(doc["faults"], "faults", board.faults);
    if (doc.contains("providers")) ApplyProviders(doc["providers"], "providers", board.providers);
    if (doc.contains("hobs")) ApplyHobs(doc["hobs"], "hobs", board.hobs);
    if (doc.contains("memory_info")) ApplyMemoryInfo(doc["memory_info"], "memory_info", board.memory_info);
    if (doc.contains("training_data")) ApplyTrainingData(doc["training_data"], "training_data", board.training_data);
    if (doc.contains("gcd")) {
      // null drops the base board's ranges: a board of another firmware states its own map.
      if (doc["gcd"].is_null()) {
        board.gcd.clear();
      } else {
        ApplyGcd(doc["gcd"], "gcd", board.gcd);
      }
    }
    if (doc.contains("gcd_allocations")) ApplyGcdAllocations(doc["gcd_allocations"], "gcd_allocations", board.gcd_allocations);
    if (doc.contains("ioapic")) ApplyIoApics(doc["ioapic"], "ioapic", board.ioapic);
    if (doc.contains("vtd")) {
      // null drops the base board's remapping units (and so their D5:F0 functions).
      if (doc["vtd"].is_null()) {
        board.vtd.clear();
      } else {
        ApplyVtd(doc["vtd"], "vtd", board.vtd);
      }
    }
    if (doc.contains("cpu_enumeration")) ApplyCpuEnumeration(doc["cpu_enumeration"], "cpu_enumeration", board.cpu_enumeration);
    if (doc.contains("dmar_data")) ApplyDmarData(doc["dmar_data"], "dmar_data", board.dmar_data);
    // The one member that needs `dir`, for the paths of the DSDT and the table files.
    if (doc.contains("acpi")) ApplyAcpi(doc["acpi"], "acpi", dir, board.acpi);
    if (doc.contains("memory")) ApplyMemory(doc["memory"], "memory", board.memory);
    if (doc.contains("function_hide")) board.function_hide = Bool(doc["function_hide"], "function_hide");
    if (doc.contains("ecam_window")) ApplyEcamWindow(doc["ecam_window"], "ecam_window", board.ecam_window);
    if (doc.contains("socket_loop_count")) {
      board.socket_loop_count = static_cast<uint8_t>(Number(doc["socket_loop_count"], "socket_loop_count", 0, 255));
    }
    // Must stay after all members: it compares sizes and offsets that any of the calls above may
    // have changed.
    CheckConsistency(board);
  } catch (const BoardError& e) {
    // Only the source is added; the member path is already in the text. `board` then holds
    // whatever was applied before the refusal.
    throw BoardError(source + ": " + e.what());
  }
}

Board BoardFromDocument(const json& document, const std::string& source, const std::string& dir, int depth,
                        const LoadResult* loaded_base) {
  Board board;
  BoardFromDocument(document, source, dir, depth, loaded_base, board);
  return board;
}

Board ParseBoard(const std::string& text, const std::string& source, const std::string& dir, int depth,
                 const LoadResult* loaded_base) {
  // The document is a temporary that lives until the call returns. That is long enough for the
  // Path and Members objects, which point into it, because the Board keeps copies of what it
  // takes.
  return BoardFromDocument(ParseDocument(text, source), source, dir, depth, loaded_base);
}

// The board `parse` gives, or the message of the BoardError it throws.
template <typename Parse>
LoadResult Loaded(Parse parse) {
  // Exactly one of the two is filled in: a board, or the message.
  LoadResult result;
  try {
    result.board = parse();
  } catch (const BoardError& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

LoadResult LoadBaseBoard(const std::string& base, const std::string& dir) {
  // Depth 0 stands for the board that will later be laid over this base, so the chain is counted
  // as if it had been loaded from there.
  return Loaded([&] { return LoadBase(base, dir, 0); });
}

LoadResult LoadBoardTextOver(const LoadResult& base, const std::string& text, const std::string& source,
                             const std::string& source_dir) {
  // `base` is passed by pointer for the length of this call and is not kept, so one loaded base
  // can serve any number of texts.
  return Loaded([&] { return ParseBoard(text, source, source_dir, 0, &base); });
}

LoadResult LoadBoardDocumentOver(const LoadResult& base, const json& doc, const std::string& source,
                                 const std::string& source_dir) {
  // For a document built or parsed by the caller. It does not pass through ParseDocument, so the
  // checks for NUL bytes and repeated keys do not apply to it.
  return Loaded([&] { return BoardFromDocument(doc, source, source_dir, 0, &base); });
}

bool LoadBoardDocumentOver(const LoadResult& base, const json& doc, const std::string& source,
                           const std::string& source_dir, Board* board, std::string* error) {
  try {
    // Writes into the caller's Board so that its storage can be used again for the next document.
    // When this returns false, the board may be partly filled in and has to be loaded again before
    // use; a successful call leaves *error untouched.
    BoardFromDocument(doc, source, source_dir, 0, &base, *board);
    return true;
  } catch (const BoardError& e) {
    *error = e.what();
    return false;
  }
}

LoadResult LoadBoardText(const std::string& text, const std::string& source, const std::string& source_dir) {
  return Loaded([&] { return ParseBoard(text, source, source_dir, 0); });
}

LoadResult LoadBoard(const std::string& path_or_text) {
  const size_t first = path_or_text.find_first_not_of(" \t\r\n");
  // A board file name does not start with a brace, so the first character that is not white space
  // decides between JSON text and a path. Relative names in text given directly are taken from the
  // current directory.
  if (first != std::string::npos && path_or_text[first] == '{') return LoadBoardText(path_or_text, "<board>", ".");
  std::string text, why;
  if (!sim::ReadFileBounded(path_or_text, sim::kMaxBoardFileSize, &text, &why)) return LoadResult{std::nullopt, why};
  std::string dir = std::filesystem::path(path_or_text).parent_path().string();
  // parent_path() of a bare name such as "x.json" has no characters, and "." says the current
  // directory explicitly, as for text given directly.
  if (dir.empty()) dir = ".";
  return LoadBoardText(text, path_or_text, dir);
}

Board DefaultBoard() {
  // Parsed on the first call and kept; C++ runs the initialiser once even when several threads
  // call. The embedded board must not itself name "default" as its base, because that would enter
  // this initialiser again while it is running.
  static const Board board = [] {
    // Built from pointer and size, so the embedded bytes need no terminating NUL.
    const std::string text(reinterpret_cast<const char*>(kDefaultBoardJson), kDefaultBoardJsonSize);
    LoadResult result = LoadBoardText(text, "default.json", IIOINIT_BOARDS_DIR);
    if (!result) {
      // The embedded board is part of the build; a refusal here is a defect of the tree.
      std::fprintf(stderr, "built-in board: %s\n", result.error.c_str());
      // There is no caller that could do better: this function returns a Board and has no way to
      // report an error.
      std::abort();
    }
    return *result.board;
  }();
  // Returns a copy, so a caller may change its board without affecting the one kept here.
  return board;
}

}  // namespace harness
