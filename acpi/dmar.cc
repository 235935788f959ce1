// DMAR table completion, run at TPL_NOTIFY whenever the platform signals its DMAR event group:
// the processor count per socket from the CPU enumeration interface, each present socket's
// proximity domain from the SRAT, then the DRHD, RHSA and ATSR fields and the default device
// scopes in the structures of the DMAR data interface. Index r of the DRHD and RHSA arrays belongs
// to socket 3 - r. Nothing is recorded for S3: these are table contents, not registers.
#include "acpi/dmar.h"

#include "acpi/vtd.h"
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "platform/acpi.h"
#include "platform/cpu_enumeration.h"

const DEFAULT_DEVICE_SCOPES DefaultDeviceScopes = {
    {
        {0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1F, 0x07},  // I/O APIC, enumeration ID 0, 00:1F.7
        {0x04, 0x00, 0x00, 0x03, 0x02, 0x00, 0x05, 0x04},  // I/O APIC, enumeration ID 2, 00:05.4
        {0x04, 0x00, 0x00, 0x04, 0x00, 0xF0, 0x0F, 0x00},  // MSI-capable HPET, enumeration ID 0, F0:0F.0
    },
    3,
};

namespace {

// SRAT (ACPI "System Resource Affinity Table"): the affinity structures begin after the 36-byte
// header, the table revision and 8 reserved bytes. The driver reads processor entries only:
// Processor Local x2APIC Affinity (24 bytes, domain low byte at entry byte 4) in x2APIC mode,
// Processor Local APIC Affinity (16 bytes, domain bits 7:0 at entry byte 2) otherwise.
constexpr UINT32 kSratSignature = 0x54415253;  // "SRAT"
constexpr UINT64 kSratEntriesOffset = 48;
constexpr UINT64 kSratX2ApicStride = 24;
constexpr UINT64 kSratX2ApicDomainByte = 4;
constexpr UINT64 kSratApicStride = 16;
constexpr UINT64 kSratApicDomainByte = 2;

// DMAR structure fields written (VT-d "DMA Remapping Reporting Structure").
constexpr UINTN kDrhdFlagsOffset = 4;
constexpr UINTN kDrhdBaseOffset = 8;
constexpr UINT8 kDrhdIncludePciAll = 0x01;
constexpr UINTN kRhsaTypeOffset = 0;
constexpr UINTN kRhsaBaseOffset = 8;
constexpr UINTN kRhsaDomainOffset = 16;
constexpr UINT16 kRhsaType = 3;
constexpr UINTN kAtsrTypeOffset = 0;
constexpr UINTN kAtsrFlagsOffset = 4;
constexpr UINT16 kAtsrType = 2;

// Little-endian stores into structures of unknown alignment.
VOID Store(UINT8* Destination, UINT64 Value, UINTN Bytes) {
  for (UINTN Index = 0; Index < Bytes; ++Index) {
    Destination[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

UINT32 Load32(const UINT8* Source) {
  return static_cast<UINT32>(Source[0]) | (static_cast<UINT32>(Source[1]) << 8) |
         (static_cast<UINT32>(Source[2]) << 16) | (static_cast<UINT32>(Source[3]) << 24);
}

// The SRAT copy and the one read the walk makes: the domain byte of the entry at Offset, only
// when the whole entry lies inside the table's Length. A failed read changes nothing.
struct SRAT_READER {
  const UINT8* Table;
  UINT64 Length;
  UINT64 Stride;
  UINT64 DomainByte;
};

BOOLEAN ReadSratDomain(const SRAT_READER& Reader, UINT64 Offset, UINT8* Domain) {
  if (Offset > Reader.Length || Reader.Length - Offset < Reader.Stride) {
    return FALSE;
  }
  *Domain = Reader.Table[Offset + Reader.DomainByte];
  return TRUE;
}

// Socket 0's domain comes from the first entry whatever SocketValid 0 says; every present socket
// above it is ThreadCount entries further on. Without a thread count only socket 0 is read. An
// entry the table does not hold leaves its socket, and every socket after it, at domain 0.
VOID WalkSrat(const UINT8* Table, const UINT32* ThreadCount, UINT8* Domains) {
  const UINT64 Length = Load32(Table + 4);
  const BOOLEAN X2Apic = IsX2ApicEnabled();
  const SRAT_READER Reader = {Table, Length, X2Apic ? kSratX2ApicStride : kSratApicStride,
                              X2Apic ? kSratX2ApicDomainByte : kSratApicDomainByte};
  UINT64 Entry = kSratEntriesOffset;
  if (!ReadSratDomain(Reader, Entry, &Domains[0]) || ThreadCount == nullptr) {
    return;
  }
  for (UINTN Socket = 1; Socket < kMaxSockets; ++Socket) {
    if (SocketValid[Socket] != 1) {
      continue;
    }
    Entry += static_cast<UINT64>(*ThreadCount) * Reader.Stride;
    if (!ReadSratDomain(Reader, Entry, &Domains[Socket])) {
      return;
    }
  }
}

// Looks through the ACPI tables for the SRAT and gives every table it is handed back.
VOID FindSocketDomains(EFI_ACPI_SUPPORT_PROTOCOL* AcpiSupport, const UINT32* ThreadCount, UINT8* Domains) {
  for (INTN Index = 0;; ++Index) {
    VOID* Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version = 0;
    UINTN Handle = 0;
    if (EFI_ERROR(AcpiSupport->GetAcpiTable(AcpiSupport, Index, &Table, &Version, &Handle))) {
      return;
    }
    if (Table == nullptr) {
      continue;
    }
    const UINT8* Bytes = static_cast<const UINT8*>(Table);
    const BOOLEAN IsSrat = Load32(Bytes) == kSratSignature;
    if (IsSrat) {
      WalkSrat(Bytes, ThreadCount, Domains);
    }
    (void)gBS->FreePool(Table);
    if (IsSrat) {
      return;
    }
  }
}

// One socket's unit: DRHD and RHSA at index 3 - Socket.
VOID FillUnit(UINT8* Drhd, UINT8* Rhsa, UINTN Socket, UINT8 Flags, UINT8 Domain) {
  const UINTN Index = kDmarUnitCount - 1 - Socket;
  UINT8* Header = Drhd + Index * kDrhdHeaderSize;
  UINT8* Affinity = Rhsa + Index * kRhsaSize;
  Store(Header + kDrhdBaseOffset, VtdBaseAddress[Socket], 8);
  Store(Affinity + kRhsaBaseOffset, VtdBaseAddress[Socket], 8);
  Header[kDrhdFlagsOffset] = Flags;
  Store(Affinity + kRhsaDomainOffset, Domain, 4);
  Store(Affinity + kRhsaTypeOffset, kRhsaType, 2);
}

}  // namespace

VOID EFIAPI CompleteDmarTable(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  (void)Context;

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kCpuEnumerationProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  CPU_ENUMERATION_PROTOCOL* CpuEnumeration = static_cast<CPU_ENUMERATION_PROTOCOL*>(Interface);
  UINT32 EntryId = 0;
  UINT32 ThreadCount = 0;
  BOOLEAN Counted = FALSE;
  // The 32-bit index ends the enumeration at its last value rather than wrapping to 0.
  for (UINT32 Index = 0;; ++Index) {
    if (EFI_ERROR(CpuEnumeration->GetEntry(CpuEnumeration, Index, &EntryId, &ThreadCount, nullptr, nullptr))) {
      break;
    }
    Counted = TRUE;
    if (Index == 0xFFFFFFFF) {
      break;
    }
  }

  Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kAcpiSupportProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  UINT8 Domains[kMaxSockets] = {};
  FindSocketDomains(static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Interface), Counted ? &ThreadCount : nullptr, Domains);

  Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kDmarDataProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  const DMAR_DATA_PROTOCOL* DmarData = static_cast<const DMAR_DATA_PROTOCOL*>(Interface);
  UINT8* Drhd = static_cast<UINT8*>(DmarData->GetDrhdHeaders());
  (void)DmarData->GetDmarHeader();
  UINT8* Atsr = static_cast<UINT8*>(DmarData->GetAtsrHeader());
  UINT8* Rhsa = static_cast<UINT8*>(DmarData->GetRhsaArray());
  VOID* Scopes = nullptr;
  if (EFI_ERROR(DmarData->GetDeviceScopeBuffer(&Scopes))) {
    return;
  }
  // A structure the provider did not hand out cannot be written.
  if (Drhd == nullptr || Atsr == nullptr || Rhsa == nullptr || Scopes == nullptr) {
    return;
  }
  // Without socket 0's base there is no unit to cover every remaining PCI device, and the default
  // device scopes would name I/O APICs and the HPET under no live unit: the table stays exactly
  // as the module handed it out, and the OS finds no unit of this driver in it.
  if (VtdBaseAddress[0] == 0) {
    return;
  }

  UINT8* ScopeBytes = static_cast<UINT8*>(Scopes);
  for (UINT8 Record = 0; Record < DefaultDeviceScopes.Count; ++Record) {
    CopyBytes(ScopeBytes + Record * kDeviceScopeRecordSize, DefaultDeviceScopes.Records[Record],
              kDeviceScopeRecordSize);
  }

  for (UINTN Socket = kMaxSockets - 1; Socket >= 1; --Socket) {
    // A unit with no register base would reach the OS live at address 0, and an OS refuses a
    // DMAR holding one, remapping nothing at all: a present socket whose set-up gave no base is
    // left as an absent socket is, as the module handed it out.
    if (SocketValid[Socket] == 1 && VtdBaseAddress[Socket] != 0) {
      FillUnit(Drhd, Rhsa, Socket, 0x00, Domains[Socket]);
    }
  }
  // Socket 0's unit covers every PCI device no other unit lists, whatever SocketValid 0 says.
  FillUnit(Drhd, Rhsa, 0, kDrhdIncludePciAll, Domains[0]);

  Store(Atsr + kAtsrTypeOffset, kAtsrType, 2);
  Atsr[kAtsrFlagsOffset] = 0x00;
}
