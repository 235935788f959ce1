// EFI_PCI_IO_PROTOCOL instances of the simulated platform, as the PCI bus driver would produce
// them: one per installed (segment, bus, device, function), each on a new handle, installed
// through the boot services so that RegisterProtocolNotify events fire. GetLocation and
// Attributes are modelled (Get, Set, Enable, Disable, Supported; Set or Enable of an attribute the
// device does not support is EFI_UNSUPPORTED); every attribute change is kept for the report.
//
// The instance reaches its function through configuration cycles, as the PCI bus driver does:
// Pci.Read and Pci.Write, and the IO, MEMORY and BUS_MASTER attributes, which a successful Set,
// Enable or Disable writes into command register bits 0, 1 and 2. So an instance of a function
// that the IIO hides (or that is absent) behaves as hidden: its configuration reads are all ones
// and its writes, the command register's included, are dropped. These accesses are traced as
// root-bridge cycles. The other members answer EFI_UNSUPPORTED.
#ifndef SIM_PCI_IO_H_
#define SIM_PCI_IO_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pci_io.h"

namespace sim {

class Machine;

class PciIoDevices {
 public:
  struct AttributeCall {
    EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation;
    uint64_t attributes = 0;  // the argument
    uint64_t before = 0;      // current attributes before the call
    uint64_t after = 0;       // and after it
    EFI_STATUS status = 0;
  };

  struct Device {
    EFI_PCI_IO_PROTOCOL protocol{};  // first member: the protocol pointer is the device pointer
    uint32_t segment = 0;
    uint8_t bus = 0, device = 0, function = 0;
    uint64_t supported = 0;
    uint64_t current = 0;
    EFI_HANDLE handle = nullptr;
    std::vector<AttributeCall> history;
  };

  explicit PciIoDevices(Machine& machine);
  ~PciIoDevices();

  // Installs an instance on a new handle; returns the device, or nullptr when the installation
  // failed (its status in *status when given).
  Device* Install(uint8_t bus, uint8_t device, uint8_t function, uint64_t supported, uint64_t current,
                  uint32_t segment = 0, EFI_STATUS* status = nullptr);

  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  Device* Find(uint8_t bus, uint8_t device, uint8_t function, uint32_t segment = 0) const;

 private:
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                       UINTN* DeviceNumber, UINTN* FunctionNumber);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                    UINTN Count, VOID* Buffer);
  static EFI_STATUS PciAccess(Device& d, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                              VOID* buffer);
  static void MirrorCommand(Device& d);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64 Attributes, UINT64* Result);

  Machine& machine_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace sim

#endif  // SIM_PCI_IO_H_
