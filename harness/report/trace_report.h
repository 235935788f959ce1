// The ordered trace of a report as users and the real-firmware runner see it (docs/trace.md): one
// event form for service calls, hardware accesses and boot-script records, each with its phase
// and the driver step that made it. The events hold raw arguments; they are formatted here.
#ifndef HARNESS_TRACE_REPORT_H_
#define HARNESS_TRACE_REPORT_H_

#include <nlohmann/json.hpp>

#include <sstream>

#include "harness/report/report.h"

namespace harness {

// The "trace" array.
nlohmann::ordered_json TraceJson(const Report& report);
// One line per event.
void RenderTraceHuman(std::ostringstream& out, const Report& report);

// "EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE"; an unknown opcode in hex.
std::string BootScriptOpcodePiName(uint16_t opcode);

}  // namespace harness

#endif  // HARNESS_TRACE_REPORT_H_
