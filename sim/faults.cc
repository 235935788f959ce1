// Fault injection rules.
#include "sim/faults.h"

#include <cstdio>
#include <initializer_list>

#include "platform/efi_types.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace sim {
namespace {

// The buffer fits the longest result: "0x", 16 digits and the terminator take 19 of its 24 bytes.
// A format passed in must consume exactly one unsigned long long.
std::string HexText(uint64_t value, const char* format = "0x%llX") {
  char text[24];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
  return text;
}

bool IsOneOf(const std::string& service, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (service == name) return true;
  }
  return false;
}

}  // namespace

// "0x..." hex or decimal digits, as board numbers are written.
bool ParseBoardNumber(const std::string& text, uint64_t* out) {
  // *out is written only after the whole text has parsed, so a refused text leaves the caller's
  // value alone.
  size_t i = 0;
  unsigned base = 10;
  // A prefix counts only with something after it. A bare "0x" stays in base 10, where its 'x' is
  // then refused as a digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tested before the multiplication, which could wrap. For 18446744073709551615 the last step
    // has value 1844674407370955161 and digit 5, and the limit is that same value, so it passes;
    // with a last digit of 6 the limit drops by one and the text is refused.
    if (value > (UINT64_MAX - digit) / base) return false;
    value = value * base + digit;
  }
  *out = value;
  return true;
}


namespace {

// The canonical form of a rule's argument, and the value it stands for in the kind of argument
// the service is consulted with (kText when it is compared as text).
struct ParsedArgument {
  FaultArgument::Kind kind = FaultArgument::Kind::kText;
  EFI_GUID guid{};
  uint64_t number = 0;
};

// *parsed is written only for GUID and number arguments, so the caller must pass a default one,
// which means text. The service name is not checked against the list of injectable services; an
// unknown one is refused only when it comes with an argument.
bool ParseFaultArgument(const std::string& service, const std::string& argument, std::string* canonical,
                        std::string* why, ParsedArgument* parsed) {
  // An empty argument is accepted for any service and later matches every call of it.
  if (argument.empty()) {
    *canonical = argument;
    return true;
  }
  if (IsOneOf(service, {"LocateProtocol", "InstallProtocolInterface", "LocateHandleBuffer", "OpenProtocol",
                        "RegisterProtocolNotify"})) {
    EFI_GUID guid{};
    if (!ParseGuid(argument, &guid)) {
      *why = service + " is consulted with a protocol GUID in registry format, not \"" + argument + "\"";
      return false;
    }
    *canonical = GuidToString(guid);
    *parsed = ParsedArgument{FaultArgument::Kind::kGuid, guid, 0};
    return true;
  }
  if (IsOneOf(service, {"GetVariable", "SetVariable"})) {
    *canonical = argument;
    return true;
  }
  uint64_t value = 0;
  const bool number = ParseBoardNumber(argument, &value);
  if (IsOneOf(service, {"AllocateMemorySpace", "AllocateIoSpace", "AddMemorySpace", "AddIoSpace",
                        "SetMemorySpaceAttributes", "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor"})) {
    if (!number) {
      *why = service + " is consulted with a base address (\"0x...\" or decimal), not \"" + argument + "\"";
      return false;
    }
    *canonical = HexText(value);
    *parsed = ParsedArgument{FaultArgument::Kind::kHex, {}, value};
    return true;
  }
  if (IsOneOf(service, {"PciRead", "PciWrite"})) {
    if (!number) {
      *why = service + " is consulted with a root-bridge address (\"0x...\" or decimal), not \"" + argument + "\"";
      return false;
    }
    // Bus 31:24, device 23:16, function 15:8, register 7:0, or a register above 0xFF in 63:32
    // with bits 7:0 clear.
    const uint64_t device = (value >> 16) & 0xFF, function = (value >> 8) & 0xFF, extended = value >> 32;
    // 0x00200000 is refused because it gives device 0x20. 0x10000020010 is refused because it
    // names a register twice, 0x100 in the upper half and 0x10 in bits 7:0.
    if (device > 0x1F || function > 7 || extended > 0xFFF || (extended != 0 && (value & 0xFF) != 0)) {
      *why = "\"" + argument + "\" is no root-bridge address of a register (device 0..0x1F in bits 23:16, "
             "function 0..7 in bits 15:8, register in bits 7:0 or, above 0xFF, in bits 63:32)";
      return false;
    }
    *canonical = HexText(value);
    *parsed = ParsedArgument{FaultArgument::Kind::kHex, {}, value};
    return true;
  }
  if (service == "ReportStatusCode") {
    if (!number || value > UINT32_MAX) {
      *why = "ReportStatusCode is consulted with a 32-bit status-code value, not \"" + argument + "\"";
      return false;
    }
    *canonical = HexText(value, "0x%08llX");
    *parsed = ParsedArgument{FaultArgument::Kind::kHex32, {}, value};
    return true;
  }
  *why = service + " is consulted only with the empty argument, so \"" + argument + "\" would never match";
  return false;
}

}  // namespace

bool CanonicalFaultArgument(const std::string& service, const std::string& argument, std::string* canonical,
                            std::string* why) {
  // Uses the parser that Faults::Add uses, so a form accepted here is the one a rule is stored
  // with. The binary value is not needed and is dropped.
  ParsedArgument parsed;
  return ParseFaultArgument(service, argument, canonical, why, &parsed);
}

// These forms must stay equal to the ones ParseFaultArgument writes, because ShouldFail compares
// the two as strings when the kinds differ. Text and names are read from the caller's string,
// which must still exist.
std::string FaultArgument::Text() const {
  switch (kind_) {
    case Kind::kText:
      return std::string(text_);
    case Kind::kGuid:
      return GuidToString(guid_);
    case Kind::kHex:
      return HexText(number_);
    case Kind::kHex32:
      return HexText(number_, "0x%08llX");
    case Kind::kName:
      return NarrowName(*name_);
  }
  return std::string();
}

FaultVerdict Faults::ConsultRules(std::string_view service, const FaultArgument& argument,
                                  uint64_t error_status) {
  FaultVerdict verdict;
  // Preloaded with the service's own failure, because ShouldFail leaves it alone when the rule's
  // status is 0.
  uint64_t status = error_status;
  bool without_work = false;
  if (!ShouldFail(service, argument, &status, &without_work)) return verdict;
  // EFI error codes have the top bit set: 0x800000000000000E fails the call, while 5 is a warning
  // that lets the work go ahead.
  if ((status >> 63) != 0 || without_work) {
    verdict.fail = true;
    verdict.status = status;
  } else {
    verdict.warning = status;
  }
  return verdict;
}

void Faults::Add(std::string service, std::string argument, uint64_t after, uint64_t status, uint64_t times) {
  std::string canonical, why;
  ParsedArgument parsed;
  // Storing the canonical form makes "4276092928" and "0xfee00000" the same rule, "0xFEE00000".
  if (ParseFaultArgument(service, argument, &canonical, &why, &parsed)) {
    argument = canonical;
  } else {
    parsed = ParsedArgument{};  // kept as given, and compared as text
  }
  // The values follow the field order of FaultRule; the bare 0 and false are `seen` and
  // `without_work`.
  rules_.push_back(FaultRule{std::move(service), std::move(argument), after, status, times, 0, false, parsed.kind,
                             parsed.guid, parsed.number});
}

void Faults::AddWithoutWork(std::string service, std::string argument, uint64_t after, uint64_t status,
                            uint64_t times) {
  Add(std::move(service), std::move(argument), after, status, times);
  // Add appends a rule even when the argument does not parse, so back() is the one just added.
  rules_.back().without_work = true;
}

bool Faults::ShouldFail(std::string_view service, const FaultArgument& argument, uint64_t* status,
                        bool* without_work) {
  // Logged before any rule is looked at, so calls that no rule matches appear too.
  if (logging_) log_.push_back({std::string(service), argument.Text()});
  bool fail = false;
  std::string text;  // the call's argument as text, made for the first rule that compares text
  bool have_text = false;
  for (FaultRule& rule : rules_) {
    if (rule.service != service) continue;
    if (!rule.argument.empty()) {
      bool same = false;
      // Kinds differ when, for example, a call passes plain text to a rule parsed as a number; the
      // comparison then falls back to the text forms.
      if (rule.kind != FaultArgument::Kind::kText && rule.kind == argument.kind()) {
        same = rule.kind == FaultArgument::Kind::kGuid ? GuidEquals(rule.guid, argument.guid())
                                                       : rule.number == argument.number();
      } else {
        if (!have_text) {
          text = argument.Text();
          have_text = true;
        }
        same = rule.argument == text;
      }
      // Skipped before the count, so calls with another argument do not use up `after` or `times`.
      if (!same) continue;
    }
    ++rule.seen;
    // With after = 2 and times = 1, calls 1 and 2 pass, call 3 fails and call 4 passes again. The
    // first rule that fires decides the status; the loop still runs on so that later matching
    // rules count this call.
    if (rule.seen > rule.after && (rule.times == 0 || rule.seen <= rule.after + rule.times) && !fail) {
      fail = true;
      if (status != nullptr && rule.status != 0) {
        *status = rule.status;
      }
      if (without_work != nullptr) *without_work = rule.without_work;
    }
  }
  return fail;
}

}  // namespace sim
