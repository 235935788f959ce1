// The memory variables the driver writes ("MemoryInfo", "MrcNvramData", "MEMORY DATA") decoded
// field by field from the store at the end of the boot, for both report forms.
#ifndef HARNESS_MEMORY_VARIABLES_H_
#define HARNESS_MEMORY_VARIABLES_H_

#include <nlohmann/json.hpp>

#include <string>

#include "harness/report/report.h"

namespace harness {

// The "Memory variables" section of the human report; empty when the store holds none of them.
std::string RenderMemoryVariablesHuman(const Report& report);
// {"MemoryInfo": {...}, "MrcNvramData": {...}, "MEMORY DATA": {...}}, each member only when the
// variable is in the store.
nlohmann::ordered_json MemoryVariablesJson(const Report& report);

}  // namespace harness

#endif  // HARNESS_MEMORY_VARIABLES_H_
