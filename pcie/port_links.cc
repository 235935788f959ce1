// Port-group link programming: for each root-port device whose function-0 Setup option asks for
// it, clear the companion-function registers 0x7A0/0x7A4 (on the IIO bus and on the uncore bus)
// that go with the function pairs the device's BifurcationCode merges into one port.
#include "core/boot_script.h"
#include "core/pci_address.h"
#include "core/platform_data.h"
#include "pcie/root_ports.h"
#include "platform/hardware.h"

namespace {

// Setup value of a port group's function-0 RootPortOption that asks for the clears.
constexpr UINT8 kPortGroupLinkOption = 2;
// Without a readable Setup no option has a value; 0 leaves every port group alone.
constexpr UINT8 kPortGroupLinkOptionAbsent = 0;

constexpr UINT16 kLinkRegisterPair01 = 0x7A0;  // functions 0 and 1 merged
constexpr UINT16 kLinkRegisterPair23 = 0x7A4;  // functions 2 and 3 merged

// Port group g is root-port device g; its Setup option is RootPortOption of its function 0.
struct PORT_GROUP {
  UINT8 Device;
  UINT16 OptionBase;  // Setup byte OptionBase + socket
  UINT8 CompanionDevice;
  UINT8 CompanionFunction;
};
constexpr PORT_GROUP kPortGroups[] = {
    {1, 121, 6, 1},  // D1, companion D6:F1
    {2, 138, 6, 3},  // D2, companion D6:F3
    {3, 171, 7, 0},  // D3, companion D7:F0
};

// What a BifurcationCode (whole byte) clears per port group. A clear writes 0, or keeps the bits of
// UncoreKeep7A4 in the uncore-bus register 0x7A4. Codes not listed clear nothing.
struct COMPANION_CLEAR {
  UINT8 PortGroup;
  UINT8 Code;
  BOOLEAN Clear7A0;
  BOOLEAN Clear7A4;
  UINT32 UncoreKeep7A4;
};
constexpr COMPANION_CLEAR kCompanionClearTable[] = {
    {1, 1, TRUE, FALSE, 0},
    {2, 1, TRUE, FALSE, 0},
    {2, 2, FALSE, TRUE, 0},
    {2, 3, TRUE, TRUE, 0},
    {2, 4, TRUE, TRUE, 0},
    {3, 1, TRUE, FALSE, 0},
    {3, 2, FALSE, TRUE, 0xFFFF0000},  // the uncore-bus register keeps bits 31:16
    {3, 3, TRUE, TRUE, 0},
    {3, 4, TRUE, TRUE, 0},
};

constexpr UINTN kMaxClears = 4;
struct REGISTER_CLEAR {
  UINT64 Address;
  UINT32 Keep;
};

}  // namespace

EFI_STATUS ProgramPortGroupLinks(UINT8 Socket) {
  if (Socket >= kMaxSockets || SocketValid[Socket] != 1) {
    return EFI_SUCCESS;
  }
  const UINT8 IioBusNumber = IioBus[Socket];
  const UINT8 UncoreBusNumber = UncoreBus[Socket];

  for (UINT8 Group = 1; Group <= 3; ++Group) {
    const PORT_GROUP& PortGroup = kPortGroups[Group - 1];
    if (SetupByte(PortGroup.OptionBase + Socket, kPortGroupLinkOptionAbsent) != kPortGroupLinkOption) {
      continue;
    }
    ClearCompanionRegisters(IioBusNumber, UncoreBusNumber, Group, ReadBifurcationCode(IioBusNumber, PortGroup.Device));
  }
  return EFI_SUCCESS;
}

VOID ClearCompanionRegisters(UINT8 IioBusNumber, UINT8 UncoreBusNumber, UINT8 PortGroup, UINT8 Code) {
  const COMPANION_CLEAR* Entry = nullptr;
  for (const COMPANION_CLEAR& Candidate : kCompanionClearTable) {
    if (Candidate.PortGroup == PortGroup && Candidate.Code == Code) {
      Entry = &Candidate;
      break;
    }
  }
  if (Entry == nullptr) {
    return;
  }
  const PORT_GROUP& Group = kPortGroups[PortGroup - 1];

  // 0x7A0 before 0x7A4; for each, the IIO-bus register before the uncore-bus register.
  REGISTER_CLEAR Clears[kMaxClears];
  UINTN ClearCount = 0;
  if (Entry->Clear7A0) {
    Clears[ClearCount++] = {PcieMmcfgAddress(IioBusNumber, Group.CompanionDevice, Group.CompanionFunction,
                                             kLinkRegisterPair01), 0};
    Clears[ClearCount++] = {PcieMmcfgAddress(UncoreBusNumber, Group.CompanionDevice, Group.CompanionFunction,
                                             kLinkRegisterPair01), 0};
  }
  if (Entry->Clear7A4) {
    Clears[ClearCount++] = {PcieMmcfgAddress(IioBusNumber, Group.CompanionDevice, Group.CompanionFunction,
                                             kLinkRegisterPair23), 0};
    Clears[ClearCount++] = {PcieMmcfgAddress(UncoreBusNumber, Group.CompanionDevice, Group.CompanionFunction,
                                             kLinkRegisterPair23), Entry->UncoreKeep7A4};
  }

  // Every clear in hardware first, then one read-write entry per clear in the same order; each
  // entry replays as (current AND Keep) OR 0, leaving the register as the boot left it.
  for (UINTN Index = 0; Index < ClearCount; ++Index) {
    MmioWrite32(Clears[Index].Address, MmioRead32(Clears[Index].Address) & Clears[Index].Keep);
  }
  for (UINTN Index = 0; Index < ClearCount; ++Index) {
    (void)BootScriptMemReadWrite(gS3SaveState, EfiBootScriptWidthUint32, Clears[Index].Address, 0,
                                 Clears[Index].Keep);
  }
}
