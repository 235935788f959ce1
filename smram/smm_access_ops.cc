// The operations behind both SMM access interfaces. Open, Close and Lock read socket 0's SMRAM
// control register, change it, and write the one resulting value to every socket whose valid copy
// is not 0; they keep the RegionState of both SmramMap entries and the OpenState and LockState of
// the instance they were called through in step with it. Once RegionState is EFI_SMRAM_LOCKED,
// Open and Close are refused without touching the hardware, and nothing clears the lock again
// within the boot.
#include "smram/smm_access.h"

#include "core/boot_script.h"
#include "core/firmware_services.h"
#include "smram/smram_config.h"

namespace {

constexpr UINT8 kCloseKeep = static_cast<UINT8>(~kSmramOpenBit);

// The members of the instance a call came through.
struct INSTANCE_STATE {
  BOOLEAN* LockState;
  BOOLEAN* OpenState;
};

VOID SetRegionState(UINT64 State) {
  for (UINTN Index = 0; Index < kSmramRegionCount; ++Index) {
    SmramMap[Index].RegionState = State;
  }
}

VOID AddRegionState(UINT64 Bits) {
  for (UINTN Index = 0; Index < kSmramRegionCount; ++Index) {
    SmramMap[Index].RegionState |= Bits;
  }
}

// Socket 0's register is the one read, whether or not socket 0 is marked valid.
EFI_STATUS ReadSmramControl(UINT8* Value) { return SmramConfigRead8(SmramControlAddress(0), Value); }

// Open and Close write socket 0's value to every socket whose valid copy is not 0, but a set lock
// bit holds its register until reset: writing a socket that is locked while socket 0 is not
// changes nothing there, and reporting success would leave that socket's SMRAM as it was. So the
// lock bit is tested on every socket the value goes to, socket 0's value first, then the other
// written sockets in order; *Locked is TRUE when any of them has it set. A failed read returns its
// status.
EFI_STATUS FindLockedSocket(UINT8 Socket0Value, BOOLEAN* Locked) {
  *Locked = (Socket0Value & kSmramLockBit) != 0;
  for (UINTN Socket = 1; Socket < kMaxSockets && !*Locked; ++Socket) {
    if (SmramSocketValid[Socket] == 0) {
      continue;
    }
    UINT8 Value = 0xFF;
    const EFI_STATUS Status = SmramConfigRead8(SmramControlAddress(Socket), &Value);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    *Locked = (Value & kSmramLockBit) != 0;
  }
  return EFI_SUCCESS;
}

// Writes Value to the SMRAM control register of every socket whose valid copy is not 0, in socket
// order; Lock also records each write, after it, so that the lock is re-applied on S3 resume.
VOID WriteSmramControl(UINT8 Value, BOOLEAN Record) {
  for (UINTN Socket = 0; Socket < kMaxSockets; ++Socket) {
    if (SmramSocketValid[Socket] == 0) {
      continue;
    }
    const UINT64 Address = SmramControlAddress(Socket);
    (void)SmramConfigWrite8(Address, Value);
    if (Record) {
      (void)BootScriptPciCfgWrite(gS3SaveState, EfiBootScriptWidthUint8, Address, Value);
    }
  }
}

EFI_STATUS OpenSmram(const INSTANCE_STATE& Instance) {
  if (SmramMap[0].RegionState == EFI_SMRAM_LOCKED) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 Value = 0;
  EFI_STATUS Status = ReadSmramControl(&Value);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  BOOLEAN Locked = FALSE;
  Status = FindLockedSocket(Value, &Locked);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Locked) {
    SetRegionState(EFI_SMRAM_LOCKED);
    return EFI_DEVICE_ERROR;
  }
  WriteSmramControl(static_cast<UINT8>(Value | kSmramOpenBit | kSmramBit3), FALSE);
  *Instance.OpenState = TRUE;
  SetRegionState(EFI_SMRAM_OPEN);
  return EFI_SUCCESS;
}

EFI_STATUS CloseSmram(const INSTANCE_STATE& Instance) {
  if (SmramMap[0].RegionState == EFI_SMRAM_LOCKED) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 Value = 0;
  EFI_STATUS Status = ReadSmramControl(&Value);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  BOOLEAN Locked = FALSE;
  Status = FindLockedSocket(Value, &Locked);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (Locked) {
    AddRegionState(EFI_SMRAM_LOCKED);
    return EFI_DEVICE_ERROR;
  }
  WriteSmramControl(static_cast<UINT8>((Value & kCloseKeep) | kSmramClosedBit), FALSE);
  *Instance.OpenState = FALSE;
  SetRegionState(kSmramClosedAllocated);
  return EFI_SUCCESS;
}

// The lock bit is not tested first: locking an already locked register writes and records it again.
EFI_STATUS LockSmram(const INSTANCE_STATE& Instance) {
  if (SmramMap[0].RegionState == EFI_SMRAM_OPEN) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 Value = 0;
  EFI_STATUS Status = ReadSmramControl(&Value);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  WriteSmramControl(static_cast<UINT8>((Value & kCloseKeep) | kSmramLockBit), TRUE);
  *Instance.LockState = TRUE;
  SetRegionState(EFI_SMRAM_LOCKED);
  return EFI_SUCCESS;
}

EFI_STATUS GetSmramCapabilities(UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* Map) {
  if (SmramMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*SmramMapSize < kSmramMapSize) {
    *SmramMapSize = kSmramMapSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CopyBytes(Map, SmramMap, kSmramMapSize);
  *SmramMapSize = kSmramMapSize;
  return EFI_SUCCESS;
}

// The framework members name a descriptor; it is only checked against the number of entries, and
// a valid index acts on both entries exactly as the PI member does.
BOOLEAN ValidDescriptorIndex(UINTN DescriptorIndex) { return DescriptorIndex < kSmramRegionCount; }

}  // namespace

EFI_STATUS EFIAPI SmmAccess2Open(EFI_SMM_ACCESS2_PROTOCOL* This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return OpenSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI SmmAccess2Close(EFI_SMM_ACCESS2_PROTOCOL* This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CloseSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI SmmAccess2Lock(EFI_SMM_ACCESS2_PROTOCOL* This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return LockSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI SmmAccess2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                            EFI_SMRAM_DESCRIPTOR* Map) {
  (void)This;
  return GetSmramCapabilities(SmramMapSize, Map);
}

EFI_STATUS EFIAPI FrameworkSmmAccessOpen(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  if (!ValidDescriptorIndex(DescriptorIndex) || This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return OpenSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI FrameworkSmmAccessClose(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  if (!ValidDescriptorIndex(DescriptorIndex) || This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CloseSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI FrameworkSmmAccessLock(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  if (!ValidDescriptorIndex(DescriptorIndex) || This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return LockSmram({&This->LockState, &This->OpenState});
}

EFI_STATUS EFIAPI FrameworkSmmAccessGetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                                    EFI_SMRAM_DESCRIPTOR* Map) {
  (void)This;
  return GetSmramCapabilities(SmramMapSize, Map);
}
