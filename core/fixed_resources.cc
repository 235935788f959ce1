// Fixed resource reservation in the GCD of the DXE services (PI DXE services, GCD memory and I/O
// services).
#include "core/fixed_resources.h"

#include "core/firmware_services.h"

EFI_DXE_SERVICES* gDS = nullptr;

namespace {

constexpr UINT64 kMmio = EfiGcdMemoryTypeMemoryMappedIo;
constexpr UINT64 kIo = EfiGcdIoTypeIo;

}  // namespace

// What the six windows below 4 GB hold is the platform's business; the driver only reserves them.
constexpr FIXED_RESOURCE_ENTRY kFixedResourceTableAtLoad[FixedResourceCount] = {
    // BaseAddress  Length      Type   Attributes
    {0xFEE00000, 0x00100000, kMmio, EFI_MEMORY_UC},
    {0xFED00000, 0x00100000, kMmio, EFI_MEMORY_UC},
    {0xFEB00000, 0x00100000, kMmio, EFI_MEMORY_UC},
    {0xFE000000, 0x00B00000, kMmio, EFI_MEMORY_UC},
    {0xFD000000, 0x01000000, kMmio, EFI_MEMORY_UC},
    {0xFC000000, 0x01000000, kMmio, EFI_MEMORY_UC},
    {0xE0000000, 0x10000000, kMmio, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC},  // PCIe enhanced configuration
    {0x00000CF8, 0x00000008, kIo, kIoResourceAttributes},                 // legacy configuration ports
};

constinit FIXED_RESOURCE_ENTRY FixedResourceTable[FixedResourceCount] = {
    kFixedResourceTableAtLoad[0], kFixedResourceTableAtLoad[1], kFixedResourceTableAtLoad[2],
    kFixedResourceTableAtLoad[3], kFixedResourceTableAtLoad[4], kFixedResourceTableAtLoad[5],
    kFixedResourceTableAtLoad[6], kFixedResourceTableAtLoad[7],
};

namespace {

constexpr UINT64 kPageMask = 0xFFF;
// The retry of the attribute pass drops UC, WC, WT, WB and WP.
constexpr UINT64 kRetryAttributeMask = 0xFFFFFFFFFFFFEFF0ULL;

bool IsIoEntry(const FIXED_RESOURCE_ENTRY& Entry) { return Entry.Attributes == kIoResourceAttributes; }

// What the memory entries of a table have in common, gathered while they are reserved.
struct MEMORY_SPAN {
  UINTN MemoryCount;
  UINTN UncacheableCount;
  UINT64 LowestBase;
  UINT64 HighestEnd;
};

bool AllMemoryUncacheable(const MEMORY_SPAN& Span) {
  return Span.MemoryCount != 0 && Span.UncacheableCount == Span.MemoryCount;
}

// Adds one I/O range, reads the descriptor at its base and, unless an image owns it, allocates the
// range at its own address. *Last receives the status of each call. Returns the allocation's error,
// else EFI_SUCCESS.
//
// A descriptor that cannot be read says nothing about the range: the entry keeps its own type and
// the allocation decides (it fails on space another image owns).
EFI_STATUS ReserveIoRange(FIXED_RESOURCE_ENTRY* Entry, EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle,
                          EFI_STATUS* Last) {
  // A range added before is no obstacle.
  *Last = gDS->AddIoSpace(static_cast<EFI_GCD_IO_TYPE>(Entry->Type), Entry->BaseAddress, Entry->Length);
  EFI_GCD_IO_SPACE_DESCRIPTOR Descriptor = {};
  *Last = gDS->GetIoSpaceDescriptor(Entry->BaseAddress, &Descriptor);
  if (!EFI_ERROR(*Last)) {
    if (Descriptor.ImageHandle != nullptr) {
      return EFI_SUCCESS;
    }
    if (Descriptor.GcdIoType != Entry->Type) {
      Entry->Type = Descriptor.GcdIoType;
    }
  }
  *Last = gDS->AllocateIoSpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_IO_TYPE>(Entry->Type), 0, Entry->Length,
                               &Entry->BaseAddress, ImageHandle, DeviceHandle);
  return EFI_ERROR(*Last) ? *Last : EFI_SUCCESS;
}

// The same for one memory range, added with kFixedResourceCapabilities.
EFI_STATUS ReserveMemoryRange(FIXED_RESOURCE_ENTRY* Entry, EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle,
                              EFI_STATUS* Last) {
  *Last = gDS->AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(Entry->Type), Entry->BaseAddress, Entry->Length,
                              kFixedResourceCapabilities);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  *Last = gDS->GetMemorySpaceDescriptor(Entry->BaseAddress, &Descriptor);
  if (!EFI_ERROR(*Last)) {
    if (Descriptor.ImageHandle != nullptr) {
      return EFI_SUCCESS;
    }
    if (Descriptor.GcdMemoryType != Entry->Type) {
      Entry->Type = Descriptor.GcdMemoryType;
    }
  }
  *Last = gDS->AllocateMemorySpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_MEMORY_TYPE>(Entry->Type), 0,
                                   Entry->Length, &Entry->BaseAddress, ImageHandle, DeviceHandle);
  return EFI_ERROR(*Last) ? *Last : EFI_SUCCESS;
}

// Makes every descriptor between the lowest memory base (page-aligned down) and the highest memory
// end uncacheable, gaps between the table's ranges included, keeping each descriptor's other
// attributes. Space the GCD cannot make UC (never added, or without the capability) refuses the
// call and the pass goes on; a failed descriptor read ends it.
VOID MakeSpanUncacheable(const MEMORY_SPAN& Span, EFI_STATUS* Last) {
  UINT64 Address = Span.LowestBase & ~kPageMask;
  do {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
    *Last = gDS->GetMemorySpaceDescriptor(Address, &Descriptor);
    if (EFI_ERROR(*Last)) {
      return;
    }
    const UINT64 DescriptorEnd = Descriptor.BaseAddress + Descriptor.Length;
    const UINT64 End = DescriptorEnd < Span.HighestEnd ? DescriptorEnd : Span.HighestEnd;
    // A descriptor that does not reach past Address would never let the walk move on.
    if (End <= Address) {
      return;
    }
    if ((Descriptor.Attributes & EFI_MEMORY_UC) == 0) {
      *Last = gDS->SetMemorySpaceAttributes(Address, End - Address, Descriptor.Attributes | EFI_MEMORY_UC);
    }
    Address = End;
  } while (Address < Span.HighestEnd);
}

// Gives each memory entry its attributes; a refused call is retried once with the caching bits
// cleared, UC put back when every memory entry of the table asks for it.
VOID SetEntryAttributes(const FIXED_RESOURCE_ENTRY* Table, UINTN Count, const MEMORY_SPAN& Span, EFI_STATUS* Last) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    const FIXED_RESOURCE_ENTRY& Entry = Table[Index];
    if (IsIoEntry(Entry)) {
      continue;
    }
    *Last = gDS->SetMemorySpaceAttributes(Entry.BaseAddress, Entry.Length, Entry.Attributes);
    if (EFI_ERROR(*Last)) {
      UINT64 Reduced = Entry.Attributes & kRetryAttributeMask;
      if (AllMemoryUncacheable(Span)) {
        Reduced |= EFI_MEMORY_UC;
      }
      *Last = gDS->SetMemorySpaceAttributes(Entry.BaseAddress, Entry.Length, Reduced);
    }
  }
}

}  // namespace

EFI_STATUS GetDxeServices(EFI_DXE_SERVICES** Table) {
  if (gST == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gDS == nullptr) {
    gDS = static_cast<EFI_DXE_SERVICES*>(FindConfigurationTable(gST, &kDxeServicesTableGuid));
  }
  if (gDS == nullptr) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (Table != nullptr) {
    *Table = gDS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReserveFixedResources(FIXED_RESOURCE_ENTRY* Table, UINTN Count, EFI_HANDLE ImageHandle,
                                 EFI_HANDLE DeviceHandle) {
  if (gDS == nullptr) {
    EFI_STATUS Status = GetDxeServices(nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  MEMORY_SPAN Span = {0, 0, 0xFFFFFFFFFFFFFFFFULL, 0};
  EFI_STATUS Last = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; ++Index) {
    FIXED_RESOURCE_ENTRY* Entry = &Table[Index];
    EFI_STATUS AllocationError;
    if (IsIoEntry(*Entry)) {
      AllocationError = ReserveIoRange(Entry, ImageHandle, DeviceHandle, &Last);
    } else {
      ++Span.MemoryCount;
      if ((Entry->Attributes & EFI_MEMORY_UC) != 0) {
        ++Span.UncacheableCount;
      }
      if (Entry->BaseAddress < Span.LowestBase) {
        Span.LowestBase = Entry->BaseAddress;
      }
      if (Entry->BaseAddress + Entry->Length > Span.HighestEnd) {
        Span.HighestEnd = Entry->BaseAddress + Entry->Length;
      }
      AllocationError = ReserveMemoryRange(Entry, ImageHandle, DeviceHandle, &Last);
    }
    // The ranges reserved so far stay reserved.
    if (EFI_ERROR(AllocationError)) {
      return AllocationError;
    }
  }

  if (AllMemoryUncacheable(Span)) {
    MakeSpanUncacheable(Span, &Last);
  }
  SetEntryAttributes(Table, Count, Span, &Last);
  return Last;
}
