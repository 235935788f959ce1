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
#ifndef SIM_FAULTS_H_
#define SIM_FAULTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Every service name the simulator consults; a board naming any other service is refused.
inline constexpr const char* kInjectableServices[] = {
    "LocateProtocol",      "InstallProtocolInterface", "LocateHandleBuffer",       "OpenProtocol",
    "AllocatePool",        "GetVariable",              "SetVariable",              "AllocateMemorySpace",
    "AllocateIoSpace",     "AddMemorySpace",           "AddIoSpace",               "SetMemorySpaceAttributes",
    "CreateEvent",         "CreateEventEx",            "RegisterProtocolNotify",   "InstallMultipleProtocolInterfaces",
    "PciRead",             "PciWrite",                 "BootScriptWrite",          "GetAcpiTable",
    "ReportStatusCode",    "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor",
};

struct FaultRule {
  std::string service;
  std::string argument;  // empty: any argument
  uint64_t after = 0;    // the first `after` matching calls succeed
  uint64_t status = 0;   // 0: the service's own failure status (see above)
  uint64_t times = 0;    // calls that fail once `after` have passed; 0: every later call
  uint64_t seen = 0;     // matching calls so far
};

// One place where the simulator asked whether a call must fail: a point a fault can hit.
struct FaultPoint {
  std::string service;
  std::string argument;
};

class Faults {
 public:
  void Add(std::string service, std::string argument = "", uint64_t after = 0, uint64_t status = 0,
           uint64_t times = 0);
  // True when this call must fail; counts the call against every matching rule. When it fails and
  // the rule names a status, *status receives it.
  bool ShouldFail(const std::string& service, const std::string& argument = "", uint64_t* status = nullptr);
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
  std::vector<FaultRule> rules_;
  bool logging_ = false;
  std::vector<FaultPoint> log_;
};

}  // namespace sim

#endif  // SIM_FAULTS_H_
