// The two forms of a report: notes for a firmware engineer, and one JSON document for scripts.
#ifndef HARNESS_RENDER_H_
#define HARNESS_RENDER_H_

#include <string>

#include "harness/report/report.h"

namespace harness {

struct RenderOptions {
  // Also every hardware read (human: an access log; JSON: "accesses") and the ordered trace of
  // everything the driver did (JSON: "trace").
  bool trace = false;
};

std::string RenderHuman(const Report& report, const RenderOptions& options = {});
std::string RenderJson(const Report& report, const RenderOptions& options = {});

// Boot-script opcode names as the JSON report spells them ("MEM_WRITE"); unknown ones in hex.
std::string BootScriptOpcodeName(uint16_t opcode);
// "mmio" or "pci".
const char* SpaceName(sim::AccessSpace space);
// Where a register lies, as the human report names it: "BB:DD.F +0xOOO" for configuration space by
// either path (the enhanced configuration window or a root-bridge cycle), else the address.
std::string RegisterLocation(sim::AccessSpace space, uint64_t address);

}  // namespace harness

#endif  // HARNESS_RENDER_H_
