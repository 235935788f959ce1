/*
 * Turns the return addresses on the current stack into driver function names. StepResolver walks
 * from the innermost frame outwards, looks up each address it has not met with dladdr, and hands
 * the symbol to StepOfSymbol, which matches it against one fixed table. Misses are cached as well
 * as hits, so a resolver looks an address up once.
 */
#include "harness/boot/driver_steps.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>
#include <string>

namespace harness {
namespace {

// Entries match by spelling alone: a driver function renamed without its entry here is passed
// over, and the walk names one of its callers instead.
constexpr DriverStep kSteps[] = {
    {"IioInitEntryPoint", true},
    {"ReserveFixedResources", true},
    {"PublishMemoryInfo", true},
    {"LoadSetupAndSnapshot", true},
    {"CopyHostBridgeDeviceId", true},
    {"CopyHostBridgeVendorId", true},
    {"InitSocketRootPorts", true},
    {"HideMergedPortFunctions", true},
    {"ProgramPortGroupLinks", true},
    {"ProgramSocketIioSettings", true},
    {"ProgramHostBridgeMmioPage", true},
    {"SetupDrivenInit", true},
    {"InitIoApics", true},
    {"InitVtdRemapping", true},
    {"InitSmmAccess", true},
    {"PublishSmbiosMemoryData", true},
    {"ProgramIioGlobalRegisters", true},
    {"ProgramUncoreSocketRegisters", true},
    {"HideUnslottedPorts", true},
    {"ReadyToBootDsdtHandler", true},
    {"SetupDrivenReadyToBoot", true},
    {"SetupChangeNotify", true},
    {"CompleteDmarTable", true},
    {"IoApicPciIoNotify", true},
    {"SmmAccess2Open", true},
    {"SmmAccess2Close", true},
    {"SmmAccess2Lock", true},
    {"SmmAccess2GetCapabilities", true},
    {"FrameworkSmmAccessOpen", true},
    {"FrameworkSmmAccessClose", true},
    {"FrameworkSmmAccessLock", true},
    {"FrameworkSmmAccessGetCapabilities", true},
    // Helpers.
    {"InitServiceGlobals", false},
    {"PublishIioPlatformData", false},
    {"ProgramSlotCapabilities", false},
    {"ProgramSocketUncoreSlotSetting", false},
    {"SetFunctionHideBits", false},
    {"HideUnslottedPort", false},
    {"InitSocketIoApic", false},
    {"InitVtdSocket", false},
    {"ProgramTsegRange", false},
    {"CreateReadyToBootEvent", false},
    {"LocateDsdt", false},
    {"SetDsdtNameValue", false},
    {"SetDeviceNameValue", false},
    {"GetVariableAlloc", false},
    {"ReadDevice4FeatureHob", false},
    {"LocateStatusCodeProtocol", false},
    {"ReportStatus", false},
};

// The step a symbol names: a C++ name mangles as "_Z<length><name>..." ("_ZL..." with internal
// linkage), the entry point is extern "C". The length keeps HideUnslottedPort and
// HideUnslottedPorts apart.
const char* StepOfSymbol(const char* symbol, bool operations_only) {
  for (const DriverStep& step : kSteps) {
    if (operations_only && !step.operation) continue;
    if (std::strcmp(symbol, step.name) == 0) return step.name;
    // HideUnslottedPort gives "17HideUnslottedPort", which the symbol of its plural, holding
    // "18HideUnslottedPorts", does not contain.
    const std::string mangled = std::to_string(std::strlen(step.name)) + step.name;
    const char* found = std::strstr(symbol, mangled.c_str());
    if (found == nullptr) continue;
    const ptrdiff_t at = found - symbol;
    // Offset 2 follows "_Z" and offset 3 follows "_ZL". A name found deeper in the symbol does not
    // count, since it may belong to a parameter type or another scope.
    if (std::strncmp(symbol, "_Z", 2) == 0 && (at == 2 || at == 3)) return step.name;
  }
  return "";
}

}  // namespace

std::span<const DriverStep> DriverSteps() { return kSteps; }

const char* StepResolver::Current() {
  void* frames[128];
  const int depth = backtrace(frames, 128);
  for (int i = 0; i < depth; ++i) {
    auto [it, fresh] = cache_.try_emplace(frames[i], "");
    if (fresh) {
      Dl_info info{};
      if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
        it->second = StepOfSymbol(info.dli_sname, operations_only_);
      }
    }
    // An empty string marks an address outside the named steps, so the walk goes on to its caller.
    if (*it->second != '\0') return it->second;
  }
  return "";
}

}  // namespace harness
