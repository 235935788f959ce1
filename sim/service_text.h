// Short argument texts for the trace lines of the simulated boot services.
#ifndef SIM_SERVICE_TEXT_H_
#define SIM_SERVICE_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/efi_types.h"
#include "sim/machine.h"

namespace sim::service_text {

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Host addresses move from run to run, so traces name only whether there is one.
inline std::string Ptr(const void* pointer) { return pointer == nullptr ? "0x0" : "pointer"; }

inline std::string GuidText(const EFI_GUID* guid) {
  return guid == nullptr ? std::string("null") : GuidToString(*guid);
}

}  // namespace sim::service_text

#endif  // SIM_SERVICE_TEXT_H_
