// What the SMRAM code left in the hardware and in its own state at one moment: the TSEG
// placement, every socket's TSEG registers and SMRAM control register, the SMRAM map and the
// members of both SMM access instances. The report shows it after the entry point and after every
// SMM access action.
#ifndef HARNESS_SMRAM_STATE_H_
#define HARNESS_SMRAM_STATE_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/smm_access.h"
#include "sim/machine.h"

namespace harness {

struct SmramSocket {
  unsigned socket = 0;
  uint8_t valid = 0;          // the SMRAM code's copy of the valid byte
  uint8_t iio_bus = 0, uncore_bus = 0;
  uint32_t tseg_base = 0;     // IIO-bus D5:F0 0xA8
  uint32_t tseg_limit = 0;    // IIO-bus D5:F0 0xAC
  std::string control_at;     // "FF:0C.6 +0x04C"
  bool control_present = false;  // the function holding it exists (else it reads all ones)
  uint8_t control = 0;        // SMRAM control register
};

struct SmramState {
  bool installed = false;  // both SMM access interfaces are on the image handle
  std::string tseg_refused;  // why the SMRAM set-up placed no TSEG; empty when it did (or never ran)
  bool control_at_d22 = false;
  uint32_t low_memory_top = 0, tseg_base = 0, tseg_size = 0;
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  bool pi_open = false, pi_lock = false, framework_open = false, framework_lock = false;
  // Socket 0, whose register every operation reads, and every socket the operations write.
  std::vector<SmramSocket> sockets;
};

// Reads the registers behind the decode (no trace, nothing hidden) and the driver's SMRAM state.
SmramState CollectSmramState(sim::Machine& machine);

// The text of a TsegRefusal value; empty for kTsegAccepted.
std::string TsegRefusalText(uint8_t refusal);

// "CLOSED|ALLOCATED" for a RegionState.
std::string RegionStateText(uint64_t state);

nlohmann::ordered_json SmramStateJson(const SmramState& state);
// The state after an action, in a few lines: control registers, RegionState, both instances.
std::vector<std::string> SmramStateNotes(const SmramState& state);

}  // namespace harness

#endif  // HARNESS_SMRAM_STATE_H_
