// Fault injection: a board or a test names a service (and optionally an argument) that must fail,
// so that every failure path of the driver can be driven.
//
// Services and arguments that the simulator consults (service: argument, default failure status):
//   "LocateProtocol", "InstallProtocolInterface", "LocateHandleBuffer", "OpenProtocol":
//       protocol GUID in registry format                  -> EFI_NOT_FOUND / EFI_OUT_OF_RESOURCES
//       ("InstallProtocolInterface" is also consulted for each pair of
//       InstallMultipleProtocolInterfaces, which installs through it)
//   "AllocatePool": "" (with after = N: the first N allocations succeed, later ones fail)
//                                                          -> EFI_OUT_OF_RESOURCES
//   "GetVariable", "SetVariable": variable name           -> EFI_DEVICE_ERROR
//   "AllocateMemorySpace", "AllocateIoSpace": "" or the base in hex ("0xFEE00000")
//                                                          -> EFI_NOT_FOUND
//   "AddMemorySpace", "AddIoSpace", "SetMemorySpaceAttributes": "" or the base in hex
//   "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor": "" or the address in hex -> EFI_NOT_FOUND
//   "CreateEvent", "CreateEventEx", "RegisterProtocolNotify", "InstallMultipleProtocolInterfaces": ""
//   "PciRead", "PciWrite": "" or the root-bridge address in hex   -> EFI_DEVICE_ERROR
//   "BootScriptWrite": ""                                  -> EFI_OUT_OF_RESOURCES
//   "GetAcpiTable": ""                                     -> EFI_NOT_FOUND
//   "ReportStatusCode": "" or the value as 0x%08X
// A rule's status is the service's default failure when 0. An error status fails the call before it
// does anything; a warning status lets it do its work and answer the warning (FaultVerdict).
#ifndef SIM_FAULTS_H_
#define SIM_FAULTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi_types.h"

namespace sim {

// "0x..." hex or plain decimal, as board files write numbers; false on anything else or on
// overflow. Fault arguments and board members share it, so that both accept the same spellings.
bool ParseBoardNumber(const std::string& text, uint64_t* out);

// Every service name the simulator consults; a board naming any other service is refused.
inline constexpr const char* kInjectableServices[] = {
    "LocateProtocol",      "InstallProtocolInterface", "LocateHandleBuffer",       "OpenProtocol",
    "AllocatePool",        "GetVariable",              "SetVariable",              "AllocateMemorySpace",
    "AllocateIoSpace",     "AddMemorySpace",           "AddIoSpace",               "SetMemorySpaceAttributes",
    "CreateEvent",         "CreateEventEx",            "RegisterProtocolNotify",   "InstallMultipleProtocolInterfaces",
    "PciRead",             "PciWrite",                 "BootScriptWrite",          "GetAcpiTable",
    "ReportStatusCode",    "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor",
};

// The form in which the simulator names `argument` when it consults `service`: GUIDs in upper-case
// registry format, addresses, bases and values as "0x" and upper-case hex without leading zeros
// (status-code values as 0x%08X), variable names as given. Every spelling a board may use for the
// same thing (padding, case, decimal) gives the same form. False, with *why, for an argument that
// can match nothing the simulator consults (a service that is consulted only with "", a GUID that
// is not one, a root-bridge address of no register).
bool CanonicalFaultArgument(const std::string& service, const std::string& argument, std::string* canonical,
                            std::string* why);

// The argument of one consulted call, as the call holds it. Its text (the form above) is made only
// when something needs it: a rule that compares text, or the log. A GUID or a number is compared
// with the rules' parsed arguments as binary, so that consulting costs no formatting.
class FaultArgument {
 public:
  enum class Kind : uint8_t { kText, kGuid, kHex, kHex32, kName };

  FaultArgument() = default;
  FaultArgument(const char* text) : text_(text) {}          // NOLINT: the plain form of every call site
  FaultArgument(const std::string& text) : text_(text) {}   // NOLINT
  static FaultArgument Guid(const EFI_GUID& guid) { return FaultArgument(Kind::kGuid, guid, 0, nullptr); }
  // "0x" and upper-case hex.
  static FaultArgument Hex(uint64_t value) { return FaultArgument(Kind::kHex, {}, value, nullptr); }
  // Status-code values, 0x%08X.
  static FaultArgument Hex32(uint32_t value) { return FaultArgument(Kind::kHex32, {}, value, nullptr); }
  // A variable name, as NarrowName gives it.
  static FaultArgument Name(const std::u16string& name) { return FaultArgument(Kind::kName, {}, 0, &name); }

  Kind kind() const { return kind_; }
  const EFI_GUID& guid() const { return guid_; }
  uint64_t number() const { return number_; }
  std::string Text() const;

 private:
  FaultArgument(Kind kind, const EFI_GUID& guid, uint64_t number, const std::u16string* name)
      : kind_(kind), name_(name), guid_(guid), number_(number) {}

  Kind kind_ = Kind::kText;
  std::string_view text_;
  const std::u16string* name_ = nullptr;
  EFI_GUID guid_{};
  uint64_t number_ = 0;
};

struct FaultRule {
  std::string service;
  std::string argument;  // empty: any argument
  uint64_t after = 0;    // the first `after` matching calls succeed
  uint64_t status = 0;   // 0: the service's own failure status (see above)
  uint64_t times = 0;    // calls that fail once `after` have passed; 0: every later call
  uint64_t seen = 0;     // matching calls so far
  // A warning that comes without the work (no interface handed out, no buffer filled): how a
  // faulty firmware could answer, for tests of a caller's defences. Not reachable from a board.
  bool without_work = false;
  // The argument parsed when the rule was added (kText: compared as text). A call whose argument
  // has the same kind compares it as binary; `argument` is exactly that value's text.
  FaultArgument::Kind kind = FaultArgument::Kind::kText;
  EFI_GUID guid{};
  uint64_t number = 0;
};

// One place where the simulator asked whether a call must fail: a point a fault can hit.
struct FaultPoint {
  std::string service;
  std::string argument;
};

// What an injected fault makes of one call. An error fails it before it does anything; a warning
// lets it do its work, as firmware that answers a warning has done it, and replaces the EFI_SUCCESS
// the work would answer (a call whose work fails answers that failure).
struct FaultVerdict {
  bool fail = false;     // return `status` without doing anything
  uint64_t status = 0;
  uint64_t warning = 0;  // non-zero: the status a successful call answers instead of EFI_SUCCESS
  uint64_t Answer(uint64_t work_status) const { return work_status == 0 ? warning : work_status; }
};

class Faults {
 public:
  // The argument is matched in its canonical form (CanonicalFaultArgument) when it has one.
  void Add(std::string service, std::string argument = "", uint64_t after = 0, uint64_t status = 0,
           uint64_t times = 0);
  // As Add, but a warning status fails the call as an error would: the call does nothing and
  // answers the warning (FaultRule::without_work).
  void AddWithoutWork(std::string service, std::string argument = "", uint64_t after = 0, uint64_t status = 0,
                      uint64_t times = 0);
  // True when this call must fail; counts the call against every matching rule. When it fails and
  // the rule names a status, *status receives it.
  bool ShouldFail(std::string_view service, const FaultArgument& argument = {}, uint64_t* status = nullptr,
                  bool* without_work = nullptr);
  // ShouldFail, sorted into an error (`fail`) or a warning; `error_status` is the service's own
  // failure status, used when the rule names none. Nearly free while no rule and no log is set.
  FaultVerdict Consult(std::string_view service, const FaultArgument& argument, uint64_t error_status) {
    if (rules_.empty() && !logging_) return FaultVerdict{};
    return ConsultRules(service, argument, error_status);
  }
  const std::vector<FaultRule>& rules() const { return rules_; }
  void Clear() { rules_.clear(); }

  // From StartLog() on, every call that asks ShouldFail is logged in order: the fault points of
  // a run, so that a fault-injection sweep can fail each one in turn.
  void StartLog() {
    logging_ = true;
    log_.clear();
  }
  const std::vector<FaultPoint>& log() const { return log_; }

 private:
  FaultVerdict ConsultRules(std::string_view service, const FaultArgument& argument, uint64_t error_status);

  std::vector<FaultRule> rules_;
  bool logging_ = false;
  std::vector<FaultPoint> log_;
};

}  // namespace sim

#endif  // SIM_FAULTS_H_
