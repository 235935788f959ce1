// Firmware service helpers: the service-table globals and the small routines through which the
// driver reaches the firmware. Every routine here goes to the firmware only through gBS/gRT and the
// tables and protocols they hand out.
#include "core/firmware_services.h"

EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
EFI_HANDLE gImageHandle = nullptr;
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* gPciRootBridgeIo = nullptr;
EFI_STATUS_CODE_PROTOCOL* gStatusCodeProtocol = nullptr;

namespace {

// PI HOB format: every HOB starts with a 16-bit type and a 16-bit length of the whole HOB, followed
// by 32 reserved bits. The fields are read byte by byte so that a HOB at an odd address (which a
// well-formed list never has, but a corrupt one may) is not an unaligned access.
UINT16 HobType(const UINT8* Hob) { return static_cast<UINT16>(Hob[0] | (Hob[1] << 8)); }
UINT16 HobLength(const UINT8* Hob) { return static_cast<UINT16>(Hob[2] | (Hob[3] << 8)); }

constexpr UINT16 kHobHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);     // 8
constexpr UINT16 kGuidHobNameOffset = sizeof(EFI_HOB_GENERIC_HEADER);  // the name follows the header
constexpr UINT16 kGuidHobMinimumSize = sizeof(EFI_HOB_GUID_TYPE);      // header + 16-byte name

}  // namespace

VOID InitServiceGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gST != nullptr || SystemTable == nullptr) {
    return;
  }
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gImageHandle = ImageHandle;
}

VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* SystemTable, const EFI_GUID* Guid) {
  if (SystemTable == nullptr || Guid == nullptr || SystemTable->ConfigurationTable == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE* Entry = &SystemTable->ConfigurationTable[Index];
    if (CompareBytes(&Entry->VendorGuid, Guid, sizeof(EFI_GUID)) == 0) {
      return Entry->VendorTable;
    }
  }
  return nullptr;
}

INTN CompareBytes(const VOID* A, const VOID* B, UINTN Length) {
  const UINT8* Left = static_cast<const UINT8*>(A);
  const UINT8* Right = static_cast<const UINT8*>(B);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) {
      return static_cast<INTN>(static_cast<INT8>(Left[Index])) - static_cast<INTN>(static_cast<INT8>(Right[Index]));
    }
  }
  return 0;
}

VOID CopyBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  const UINTN ToAddress = reinterpret_cast<UINTN>(To);
  const UINTN FromAddress = reinterpret_cast<UINTN>(From);
  if (ToAddress == FromAddress || Length == 0) {
    return;
  }
  // A destination above the source inside the source range must be filled from the top down, or
  // the first bytes copied would overwrite source bytes not yet read. Plain loops: no string
  // instructions, so the direction flag is never touched.
  if (ToAddress > FromAddress && ToAddress - FromAddress < Length) {
    for (UINTN Index = Length; Index > 0; --Index) {
      To[Index - 1] = From[Index - 1];
    }
    return;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
}

EFI_STATUS GetNextHobOfType(UINT16 Type, VOID** Cursor) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* Hob = static_cast<const UINT8*>(*Cursor);
  for (;;) {
    // A length shorter than the header (0 in particular) cannot be stepped over: advancing by it
    // would revisit the same HOB forever or land inside it. Such a HOB ends the walk as the
    // end-of-list HOB does.
    const UINT16 Length = HobLength(Hob);
    if (HobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < kHobHeaderSize) {
      return EFI_NOT_FOUND;
    }
    Hob += Length;
    if (HobType(Hob) == Type) {
      *Cursor = const_cast<UINT8*>(Hob);
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS FindNextGuidHob(const EFI_GUID* Guid, VOID** Cursor) {
  if (Guid == nullptr || Cursor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* Local = *Cursor;
  for (;;) {
    const EFI_STATUS Status = GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &Local);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    const UINT8* Hob = static_cast<const UINT8*>(Local);
    // A GUID HOB too short to hold its name carries none; its bytes past the length belong to the
    // next HOB (or lie past the list) and are not compared.
    if (HobLength(Hob) >= kGuidHobMinimumSize &&
        CompareBytes(Hob + kGuidHobNameOffset, Guid, sizeof(EFI_GUID)) == 0) {
      *Cursor = Local;
      return EFI_SUCCESS;
    }
  }
}

VOID* AllocateBootPool(UINTN Size) {
  if (gBS == nullptr) {
    return nullptr;
  }
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

EFI_STATUS GetVariableAlloc(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                            VOID** Buffer) {
  if (DataSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gRT == nullptr || gBS == nullptr) {
    return EFI_NOT_READY;
  }
  // With no buffer, a non-zero size would let GetVariable write through a null pointer.
  if (*Buffer == nullptr) {
    *DataSize = 0;
  }
  EFI_STATUS Status = gRT->GetVariable(Name, VendorGuid, Attributes, DataSize, *Buffer);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  if (*Buffer != nullptr) {
    (void)gBS->FreePool(*Buffer);
  }
  // *DataSize now holds the size GetVariable asked for. On failure the cell becomes null, so it
  // never keeps the pointer just freed.
  *Buffer = AllocateBootPool(*DataSize);
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return gRT->GetVariable(Name, VendorGuid, Attributes, DataSize, *Buffer);
}

EFI_STATUS CreateReadyToBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                  EFI_EVENT* Event) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction != nullptr ? NotifyFunction : EmptyNotify,
                            NotifyContext, &kEventGroupReadyToBootGuid, Event);
}

VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;
}

EFI_STATUS LocateStatusCodeProtocol() {
  if (gStatusCodeProtocol != nullptr) {
    return EFI_SUCCESS;
  }
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  VOID* Interface = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&kStatusCodeRuntimeProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    gStatusCodeProtocol = nullptr;
    return Status;
  }
  // A lookup that succeeds without an interface gives nothing to call; it is a miss, not a cache.
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  gStatusCodeProtocol = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Interface);
  return Status;
}

EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                        const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  const EFI_STATUS Status = LocateStatusCodeProtocol();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gStatusCodeProtocol->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

UINTN AsciiLength(const CHAR8* String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (String[Length] != 0) {
    ++Length;
  }
  return Length;
}
