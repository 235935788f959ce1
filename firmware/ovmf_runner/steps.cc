// The list of named operations (steps.h).
#include "firmware/ovmf_runner/steps.h"

#include <cctype>
#include <cstring>

namespace ovmf_steps {
namespace {

// The start-up steps, the notify functions, the SMM access members, and the helpers whose calls
// are worth telling apart. The recording helpers (BootScriptMemWrite, S3MmioWrite32, ...) and the
// thin service wrappers (ReportStatus, AllocateBootPool) are left out: every event of a step goes
// through them, and naming them would hide the step.
constexpr const char* kSteps[] = {
    "IioInitEntryPoint",         "ReserveFixedResources",     "PublishMemoryInfo",
    "LoadSetupAndSnapshot",      "CopyHostBridgeDeviceId",    "CopyHostBridgeVendorId",
    "InitSocketRootPorts",       "ProgramSlotCapabilities",   "HideMergedPortFunctions",
    "ProgramPortGroupLinks",     "ProgramSocketIioSettings",  "ProgramHostBridgeMmioPage",
    "SetupDrivenInit",           "InitIoApics",               "InitSocketIoApic",
    "InitVtdRemapping",          "InitSmmAccess",             "PublishSmbiosMemoryData",
    "ProgramIioGlobalRegisters", "ProgramUncoreSocketRegisters", "HideUnslottedPorts",
    "ReadyToBootDsdtHandler",    "SetupDrivenReadyToBoot",    "SetupChangeNotify",
    "CompleteDmarTable",         "IoApicPciIoNotify",         "SmmAccess2Open",
    "SmmAccess2Close",           "SmmAccess2Lock",            "SmmAccess2GetCapabilities",
    "FrameworkSmmAccessOpen",    "FrameworkSmmAccessClose",   "FrameworkSmmAccessLock",
    "FrameworkSmmAccessGetCapabilities", "LocateDsdt",        "SetDsdtNameValue",
    "SetDeviceNameValue",        "GetVariableAlloc",          "CreateReadyToBootEvent",
};

// One <length><identifier> of an Itanium name at Text[*At]; empty when there is none.
std::string Component(const std::string& text, size_t* at) {
  size_t length = 0;
  size_t i = *at;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) length = length * 10 + (text[i++] - '0');
  if (i == *at || i + length > text.size()) return "";
  *at = i + length;
  return text.substr(i, length);
}

}  // namespace

std::string PlainName(const std::string& symbol) {
  if (!symbol.empty() && symbol[0] == '?') {
    const size_t end = symbol.find('@');
    return symbol.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  if (symbol.rfind("_ZN", 0) == 0) {
    size_t at = 3;
    std::string last;
    while (at < symbol.size() && symbol[at] != 'E') {
      std::string part = Component(symbol, &at);
      if (part.empty()) break;
      last = part;
    }
    return last;
  }
  if (symbol.rfind("_Z", 0) == 0) {
    size_t at = 2;
    return Component(symbol, &at);
  }
  return symbol;
}

bool IsStep(const std::string& name) {
  for (const char* step : kSteps) {
    if (name == step) return true;
  }
  return false;
}

}  // namespace ovmf_steps
