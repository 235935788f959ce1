// What the CLI does after the entry point, in command-line order, standing in for the other
// firmware modules of a real boot: signalling event groups, changing a Setup byte as the Setup
// browser would, producing a PCI I/O instance as the PCI bus driver would, and calling the SMM
// access interfaces as an SMM IPL would.
#ifndef HARNESS_ACTIONS_H_
#define HARNESS_ACTIONS_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/report/smram_state.h"
#include "platform/efi_types.h"
#include "sim/machine.h"

namespace harness {

// Event groups other modules signal (registry format in the comments).
// VtdDmarEventGroup E8794934-4C77-4C40-979E-34D2A903D3D8: the platform's DMAR table is ready.
constexpr EFI_GUID kVtdDmarEventGroupGuid = {
    0xE8794934, 0x4C77, 0x4C40, {0x97, 0x9E, 0x34, 0xD2, 0xA9, 0x03, 0xD3, 0xD8}};
// Setup-change group 308DD02C-092B-4123-A2AF-3EF4440A6B4A (also the "CspResetType" vendor GUID).
constexpr EFI_GUID kSetupChangeEventGroupGuid = {
    0x308DD02C, 0x092B, 0x4123, {0xA2, 0xAF, 0x3E, 0xF4, 0x44, 0x0A, 0x6B, 0x4A}};

// Attributes a simulated PCI I/O instance supports when the command line does not say.
constexpr uint64_t kDefaultPciIoSupported = 0x0700;  // IO | MEMORY | BUS_MASTER

struct Action {
  enum class Kind { kSignal, kSetSetup, kInstallPciIo, kSmm };
  Kind kind = Kind::kSignal;
  std::string name;  // the phase and the report's label: "signal ready-to-boot", "smm fw-open:1", ...
  EFI_GUID group{};  // kSignal
  uint32_t offset = 0;  // kSetSetup
  uint8_t value = 0;
  uint8_t bus = 0, device = 0, function = 0;  // kInstallPciIo
  uint64_t pci_io_supported = kDefaultPciIoSupported;  // kInstallPciIo: the instance's attributes
  uint64_t pci_io_current = 0;
  std::string smm_op;        // kSmm: open, close, lock, capabilities, fw-open, fw-close, fw-lock
  uint64_t smm_index = 0;    // kSmm framework operations: DescriptorIndex
  std::optional<uint64_t> smm_size;  // kSmm capabilities: the one call's *SmramMapSize and buffer size
};

// Parses one command-line action (option without dashes, and its argument). False with *error.
bool ParseAction(const std::string& option, const std::string& argument, Action* action, std::string* error);

struct ActionResult {
  std::string action;
  EFI_STATUS status = 0;
  // What the action produced: null (read as an empty object) until it sets a member, so that an
  // action described only by its outcome, as a sweep runs it, allocates no object for nothing.
  nlohmann::ordered_json produced;
  std::vector<std::string> notes;  // the same, as lines for the human report
  // After an SMM access action that found its interface: the SMRAM state the call left (what
  // produced["smram"] shows), for the checks.
  std::optional<SmramState> smram;
};

// How much of an action's outcome RunAction describes. The action itself (every call it makes,
// and so everything the machine and the trace record) is the same in both.
enum class ActionDetail {
  kReport,   // status, produced, notes and the per-phase counts, for the report
  kOutcome,  // the status and the SMRAM state only: for a loop that shows nothing of a passing boot
};

// Parses a list of (option, argument) pairs as ParseAction does, in order. False with *error at
// the first that does not parse.
bool ParseActions(std::initializer_list<std::pair<const char*, const char*>> list, std::vector<Action>* actions,
                  std::string* error);

// The later triggers of one whole boot, as the benchmarks run them: the DMAR, ready-to-boot and
// Setup-change groups signalled, a PCI I/O instance for the I/O APIC at 00:05.4, and SMRAM opened,
// closed and locked.
std::vector<Action> WholeBootActions();

// Runs the action under its own trace phase.
ActionResult RunAction(sim::Machine& machine, const Action& action,
                       ActionDetail detail = ActionDetail::kReport);

}  // namespace harness

#endif  // HARNESS_ACTIONS_H_
