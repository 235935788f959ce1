// The simulated platform: one machine with its firmware (boot, runtime and DXE services, the HOB
// list, the protocols other modules would have installed) and its hardware (PCI configuration
// space, MMIO, processor), built so that the driver runs on it exactly as on a board: through the
// tables of function pointers it is handed and the hardware primitives of platform/hardware.h.
//
// Firmware tables call back into the machine that is current (UEFI services carry no context
// pointer). Constructing a Machine makes it current; destroying it makes the machine that was
// current before it current again (none, usually).
#ifndef SIM_MACHINE_H_
#define SIM_MACHINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/efi_system_table.h"
#include "sim/faults.h"
#include "sim/trace.h"

namespace sim {

// Firmware side (sim/boot_services.h, sim/variables.h, sim/gcd.h, sim/status_codes.h).
class BootServices;
class Variables;
class Gcd;
class StatusCodes;
// Hardware side and the protocols over it (sim/hob_builder.h, sim/pci_config.h, sim/mmio.h,
// sim/pci_root_bridge.h, sim/cpu.h, sim/boot_script.h, sim/acpi_tables.h, sim/pci_io.h).
class HobBuilder;
class PciConfig;
class Mmio;
class PciRootBridge;
class Cpu;
class BootScript;
class AcpiTables;
class PciIoDevices;
// Interfaces of the platform's CPU and VT-d modules (sim/dmar_data.h).
class CpuEnumeration;
class DmarData;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine whose tables are live; aborts when there is none.
  static Machine& Current();

  Trace& trace() { return trace_; }
  Faults& faults() { return faults_; }

  BootServices& boot() { return *boot_; }
  Variables& variables() { return *variables_; }
  Gcd& gcd() { return *gcd_; }
  StatusCodes& status_codes() { return *status_codes_; }
  HobBuilder& hobs() { return *hobs_; }
  PciConfig& pci() { return *pci_; }
  Mmio& mmio() { return *mmio_; }
  PciRootBridge& root_bridge() { return *root_bridge_; }
  Cpu& cpu() { return *cpu_; }
  BootScript& boot_script() { return *boot_script_; }
  AcpiTables& acpi() { return *acpi_; }
  PciIoDevices& pci_io() { return *pci_io_; }
  CpuEnumeration& cpu_enumeration() { return *cpu_enumeration_; }
  DmarData& dmar_data() { return *dmar_data_; }

  // Which of the protocols that other firmware modules provide are installed by Start().
  struct Providers {
    bool root_bridge_io = true;
    bool s3_save_state = true;
    bool framework_boot_script = false;     // a separate framework boot-script save interface
    bool framework_is_save_state = false;   // the framework GUID carries the save-state interface itself
    bool status_code = true;
    bool acpi_sdt = true;
    bool acpi_support = true;
    bool cpu_enumeration = true;
    bool dmar_data = true;
  };
  Providers& providers() { return providers_; }

  // Finishes the firmware as the DXE core would have it when it starts a driver: HOB list and
  // DXE services in the configuration table, the providers' protocols installed, the driver's
  // image handle created. Call once, after the board has been described.
  void Start();

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  // The DXE core's own image handle, which owns the system memory handed to the memory services.
  EFI_HANDLE core_image_handle() const { return core_image_handle_; }

  // Adds (or replaces) a configuration-table entry; a null table removes the entry (EFI_NOT_FOUND
  // when there is none). EFI_OUT_OF_RESOURCES when the table is full. Boot services'
  // InstallConfigurationTable comes here.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
  bool started() const { return started_; }

  // The machine as the board's hardware set-up left it, before any firmware existed: the PCI
  // configuration space and the memory-mapped models back to their power-on images (what the board
  // set stays: functions, masks, locks, windows, I/O APICs, VT-d units, plain memory), and every
  // other part made anew as a new Machine has it (firmware, processor, trace, faults, providers,
  // configuration tables, handles). A process that boots one board many times reboots the machine
  // instead of rebuilding its hardware; the machine is current afterwards.
  void Reboot();

 private:
  Trace trace_;
  Faults faults_;
  Providers providers_;
  std::unique_ptr<BootServices> boot_;
  std::unique_ptr<Variables> variables_;
  std::unique_ptr<Gcd> gcd_;
  std::unique_ptr<StatusCodes> status_codes_;
  std::unique_ptr<HobBuilder> hobs_;
  std::unique_ptr<PciConfig> pci_;
  std::unique_ptr<Mmio> mmio_;
  std::unique_ptr<PciRootBridge> root_bridge_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<BootScript> boot_script_;
  std::unique_ptr<AcpiTables> acpi_;
  std::unique_ptr<PciIoDevices> pci_io_;
  std::unique_ptr<CpuEnumeration> cpu_enumeration_;
  std::unique_ptr<DmarData> dmar_data_;

  EFI_SYSTEM_TABLE system_table_{};
  static constexpr size_t kMaxConfigurationTables = 32;
  EFI_CONFIGURATION_TABLE config_tables_[kMaxConfigurationTables]{};
  void UpdateSystemTableCrc();
  // The components other than the PCI store and the MMIO models, made and destroyed in this order.
  // A reboot drops only the components it makes anew (DropRemade); MakeFirmware() resets the boot
  // services, the GCD and the HOB builder in place where they exist, keeping the room their lists
  // took, since growing them again every boot cost more than the rest of their set-up.
  void MakeFirmware();
  void DropRemade();
  void DropFirmware();
  EFI_HANDLE image_handle_ = nullptr;
  EFI_HANDLE core_image_handle_ = nullptr;
  bool started_ = false;
  Machine* previous_ = nullptr;  // the machine that was current before this one
};

// Formats a GUID in registry format, upper-case: "7FF396A1-EE7D-431E-BA53-8FCA127C44C0".
std::string GuidToString(const EFI_GUID& guid);
bool ParseGuid(const std::string& text, EFI_GUID* guid);
bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace sim

#endif  // SIM_MACHINE_H_
