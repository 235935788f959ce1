// PCIe root ports of one socket's IIO: port numbering, the board's slot table, the bifurcation
// code, and the root-port steps of the start-up sequence (slot capabilities, hiding of merged and
// unslotted functions, port-group link clears, per-socket settings, Setup-change detection).
#ifndef PCIE_ROOT_PORTS_H_
#define PCIE_ROOT_PORTS_H_

#include "platform/efi_types.h"

// PortIndex p names a root-port function on the socket's IIO bus:
// 0 D0:F0, 1 D1:F0, 2 D1:F1, 3..6 D2:F0..F3, 7..10 D3:F0..F3.
constexpr UINTN kPortCount = 11;
struct ROOT_PORT_FUNCTION {
  UINT8 Device;
  UINT8 Function;
};
constexpr ROOT_PORT_FUNCTION PortIndex[kPortCount] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2},
                                                      {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};

// Physical slot number per socket and PortIndex: 1..6 a slot, 0 no slot, 0xFF never hidden.
constexpr UINT8 RootPortSlotTable[4][kPortCount] = {
    {0xFF, 1, 2, 4, 0, 5, 0, 3, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Offset of the 8-bit BifurcationCode in function 0 of IIO devices 1 to 3.
constexpr UINT16 kBifurcationCodeOffset = 0x190;
UINT8 ReadBifurcationCode(UINT8 IioBusNumber, UINT8 Device);

EFI_STATUS InitSocketRootPorts(UINT8 Socket, UINT8 IioBusNumber);
EFI_STATUS ProgramSlotCapabilities(UINT64 PortAddress, UINT8 SlotNumber, UINT32 PowerBits);

EFI_STATUS HideMergedPortFunctions(UINT8 Socket);
EFI_STATUS SetFunctionHideBits(UINT8 UncoreBusNumber, const UINT8* Functions, UINT16 HideBit, UINT8 Count);
VOID HideUnslottedPorts();
VOID HideUnslottedPort(const UINT8* SlotEntries, UINT8 PortNumber, UINT8 UncoreBusNumber);

EFI_STATUS ProgramPortGroupLinks(UINT8 Socket);
VOID ClearCompanionRegisters(UINT8 IioBusNumber, UINT8 UncoreBusNumber, UINT8 PortGroup, UINT8 Code);

VOID ProgramSocketIioSettings(UINT8 Socket);

// Event group signalled by the module that owns Setup when options change; also the vendor GUID
// of "CspResetType".
constexpr EFI_GUID kSetupChangeEventGroupGuid = {
    0x308DD02C, 0x092B, 0x4123, {0xA2, 0xAF, 0x3E, 0xF4, 0x44, 0x0A, 0x6B, 0x4A}};
VOID EFIAPI SetupChangeNotify(EFI_EVENT Event, VOID* Context);

#endif  // PCIE_ROOT_PORTS_H_
