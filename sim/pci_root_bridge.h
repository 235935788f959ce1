// The PCI root bridge I/O protocol instance of the simulated platform. Its Pci.Read and Pci.Write
// decode the root-bridge PCI address (register 7:0, function 15:8, device 23:16, bus 31:24, and
// the extended register in 63:32 when that is non-zero) and reach the same configuration store as
// the enhanced configuration window; a function the IIO hides is hidden on both paths alike
// (sim/pci_config.h). Accesses are traced in root-bridge form (space kPci).
// Fault injection: "PciRead" / "PciWrite" with the address as "0x%X" fail with EFI_DEVICE_ERROR
// and leave the buffer (or the registers) untouched. The members the simulator has no use for
// answer EFI_UNSUPPORTED.
#ifndef SIM_PCI_ROOT_BRIDGE_H_
#define SIM_PCI_ROOT_BRIDGE_H_

#include <cstdint>

#include "platform/pci_root_bridge_io.h"
#include "sim/pci_config.h"

namespace sim {

class Machine;

class PciRootBridge {
 public:
  explicit PciRootBridge(Machine& machine);
  PciRootBridge(const PciRootBridge&) = delete;
  PciRootBridge& operator=(const PciRootBridge&) = delete;

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* protocol() { return &protocol_; }

  // The function and register a root-bridge PCI address names.
  struct Decoded {
    PciFunction function;
    uint16_t offset = 0;
  };
  static Decoded Decode(uint64_t address);

 private:
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                    UINT64 Address, UINTN Count, VOID* Buffer);
  EFI_STATUS Access(bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, uint64_t address, UINTN count,
                    void* buffer);

  Machine& machine_;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol_{};
};

}  // namespace sim

#endif  // SIM_PCI_ROOT_BRIDGE_H_
