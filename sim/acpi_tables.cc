// ACPI tables of the simulated platform: placement below 4 GB, the FADT and SRAT builders, and
// the two table protocols that hand out pool copies (or, for the SDT protocol on request, the
// installed tables themselves).
#include "sim/file_io.h"
#include "sim/acpi_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// FADT fields (ACPI "Fixed ACPI Description Table"): the 32-bit DSDT address at offset 40 and the
// 64-bit X_DSDT address at offset 140; 244 bytes is the ACPI 2.0 FADT, the smallest with X_DSDT.
constexpr size_t kFadtDsdtOffset = 40;
constexpr size_t kFadtXDsdtOffset = 140;
constexpr uint32_t kFadtMinLength = 244;
constexpr uint32_t kFadtMaxLength = 4096;

// SRAT (ACPI "System Resource Affinity Table"): 36-byte header, u32 table revision (1), u64
// reserved; the affinity structures begin at offset 48.
constexpr size_t kSratEntriesOffset = 48;
constexpr uint8_t kSratLocalApicType = 0;    // Processor Local APIC/SAPIC Affinity, 16 bytes
constexpr uint8_t kSratLocalX2ApicType = 2;  // Processor Local x2APIC Affinity, 24 bytes
constexpr uint32_t kSratEntryEnabled = 1;

constexpr uint64_t k4GiB = uint64_t(1) << 32;

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Memory below 4 GB for installed tables, kept for the life of the process and shared by every
// machine in it: a process that builds machine after machine would otherwise map and unmap each
// table's pages on every boot and fault them in again. A mapping goes back to the free list when
// its table goes and is handed out again only for a table of the same capacity, so a table's
// memory always spans the pages its size needs, as a mapping of its own would.
class LowMappings {
 public:
  // A mapping of `capacity` bytes below 4 GB, or null with *error set. *fresh tells whether the
  // kernel just made it (all zero) or it is a used one whose bytes are as its last table left them.
  void* Take(size_t capacity, bool* fresh, std::string* error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The latest given back first: its pages are the likeliest to be in the cache.
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].first != capacity) continue;
        void* p = free_[i].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        *fresh = false;
        return p;
      }
    }
    // MAP_32BIT places the mapping in the low 2 GB, so the table's address is a valid 32-bit
    // physical address for the FADT's DSDT field.
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) {
      SetError(error, "cannot map ACPI table memory below 4 GB");
      return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(p) + capacity > k4GiB) {
      munmap(p, capacity);
      SetError(error, "ACPI table memory was not placed below 4 GB");
      return nullptr;
    }
    *fresh = true;
    return p;
  }

  void Give(void* p, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.emplace_back(capacity, p);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<size_t, void*>> free_;  // (capacity, mapping), in the order given back
};

// Clears `size` bytes that are mostly zero already (the memory past a table of the same size as
// the one before): reading them is cheaper than writing them.
void ZeroUnlessZero(uint8_t* p, size_t size) {
  static constexpr uint8_t kZeros[512] = {};
  for (size_t at = 0; at < size; at += sizeof kZeros) {
    const size_t n = std::min(size - at, sizeof kZeros);
    if (std::memcmp(p + at, kZeros, n) != 0) {
      std::memset(p + at, 0, size - at);
      return;
    }
  }
}

// Never destroyed, so that a machine that goes during the process's exit can still give its
// tables back.
LowMappings& TableMemory() {
  static LowMappings* const mappings = new LowMappings;
  return *mappings;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void FillHeader(EFI_ACPI_DESCRIPTION_HEADER* h, uint32_t signature, uint32_t length, uint8_t revision,
                const char (&table_id)[9]) {
  h->Signature = signature;
  h->Length = length;
  h->Revision = revision;
  std::memcpy(h->OemId, "IIOSIM", 6);
  std::memcpy(&h->OemTableId, table_id, 8);
  h->OemRevision = 1;
  h->CreatorId = AcpiSignature("ISIM");
  h->CreatorRevision = 1;
}

std::string SignatureText(uint32_t signature) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(signature >> (8 * i));
  return s;
}

AcpiTables& TablesOf() { return Machine::Current().acpi(); }

EFI_STATUS EFIAPI SdtGetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                  UINTN* TableKey) {
  AcpiTables& tables = TablesOf();
  return tables.GetTableCopy("AcpiSdt.GetAcpiTable", Index, reinterpret_cast<VOID**>(Table), Version, TableKey,
                             tables.sdt_hands_out_installed_tables());
}

// The AML-walking members of the SDT protocol are not modelled.
EFI_STATUS Unsupported(const char* service) {
  Machine::Current().trace().Service(service, "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SdtRegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN) { return Unsupported("AcpiSdt.RegisterNotify"); }
EFI_STATUS EFIAPI SdtOpen(VOID*, EFI_ACPI_HANDLE*) { return Unsupported("AcpiSdt.Open"); }
EFI_STATUS EFIAPI SdtOpenSdt(UINTN, EFI_ACPI_HANDLE*) { return Unsupported("AcpiSdt.OpenSdt"); }
EFI_STATUS EFIAPI SdtClose(EFI_ACPI_HANDLE) { return Unsupported("AcpiSdt.Close"); }
EFI_STATUS EFIAPI SdtGetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE*) { return Unsupported("AcpiSdt.GetChild"); }
EFI_STATUS EFIAPI SdtGetOption(EFI_ACPI_HANDLE, UINTN, UINT32*, const VOID**, UINTN*) {
  return Unsupported("AcpiSdt.GetOption");
}
EFI_STATUS EFIAPI SdtSetOption(EFI_ACPI_HANDLE, UINTN, const VOID*, UINTN) { return Unsupported("AcpiSdt.SetOption"); }
EFI_STATUS EFIAPI SdtFindPath(EFI_ACPI_HANDLE, VOID*, EFI_ACPI_HANDLE*) { return Unsupported("AcpiSdt.FindPath"); }

EFI_STATUS EFIAPI SupportGetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* This, INTN Index, VOID** Table,
                                      EFI_ACPI_TABLE_VERSION* Version, UINTN* Handle) {
  AcpiTables& tables = TablesOf();
  if (This != tables.support_protocol() || Index < 0) {
    Machine::Current().trace().Service("AcpiSupport.GetAcpiTable", {TraceArg::Number("index", uint64_t(Index))},
                                       EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  return tables.GetTableCopy("AcpiSupport.GetAcpiTable", static_cast<UINTN>(Index), Table, Version, Handle);
}
EFI_STATUS EFIAPI SupportSetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, VOID*, BOOLEAN, EFI_ACPI_TABLE_VERSION, UINTN*) {
  return Unsupported("AcpiSupport.SetAcpiTable");
}
EFI_STATUS EFIAPI SupportPublishTables(EFI_ACPI_SUPPORT_PROTOCOL*, EFI_ACPI_TABLE_VERSION) {
  return Unsupported("AcpiSupport.PublishTables");
}

}  // namespace

void SetAcpiChecksum(EFI_ACPI_DESCRIPTION_HEADER* table) {
  table->Checksum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(table);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < table->Length; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  table->Checksum = static_cast<uint8_t>(-sum);
}

bool AcpiChecksumValid(const EFI_ACPI_DESCRIPTION_HEADER* table) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(table);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < table->Length; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum == 0;
}

AcpiTables::AcpiTables(Machine& machine) : machine_(machine) {
  sdt_.AcpiVersion = kAllVersions;
  sdt_.GetAcpiTable = SdtGetAcpiTable;
  sdt_.RegisterNotify = SdtRegisterNotify;
  sdt_.Open = SdtOpen;
  sdt_.OpenSdt = SdtOpenSdt;
  sdt_.Close = SdtClose;
  sdt_.GetChild = SdtGetChild;
  sdt_.GetOption = SdtGetOption;
  sdt_.SetOption = SdtSetOption;
  sdt_.FindPath = SdtFindPath;
  support_.GetAcpiTable = SupportGetAcpiTable;
  support_.SetAcpiTable = SupportSetAcpiTable;
  support_.PublishTables = SupportPublishTables;
}

AcpiTables::~AcpiTables() {
  // Last first: the next machine's first table then takes the memory of this one's first, which
  // is most often a table of the same bytes, and finds nothing to clear behind it.
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) TableMemory().Give(t->table, t->capacity);
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::Place(const uint8_t* bytes, size_t size, EFI_ACPI_TABLE_VERSION version,
                                               std::string* error) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t capacity = (size + page - 1) / page * page;
  bool fresh = false;
  void* p = TableMemory().Take(capacity, &fresh, error);
  if (p == nullptr) return nullptr;
  std::memcpy(p, bytes, size);
  // Past the table the memory reads as a new mapping's does, whatever the last table left there.
  if (!fresh) ZeroUnlessZero(static_cast<uint8_t*>(p) + size, capacity - size);
  auto* table = static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(p);
  tables_.push_back({table, capacity, version, next_key_++, FadtPointers()});
  return table;
}

void AcpiTables::Remove(size_t index) {
  TableMemory().Give(tables_[index].table, tables_[index].capacity);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index));
}

void AcpiTables::PointFadtAtDsdt() {
  const EFI_ACPI_DESCRIPTION_HEADER* target = dsdt();
  const uint64_t address = reinterpret_cast<uintptr_t>(target);
  for (const Installed& t : tables_) {
    if (t.table->Signature != AcpiSignature("FACP")) continue;
    uint8_t* p = reinterpret_cast<uint8_t*>(t.table);
    Store32(p + kFadtDsdtOffset, t.pointers.dsdt ? static_cast<uint32_t>(address) : 0);
    Store64(p + kFadtXDsdtOffset, t.pointers.x_dsdt ? address : 0);
    SetAcpiChecksum(t.table);
  }
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::InstallTable(const std::vector<uint8_t>& bytes,
                                                      EFI_ACPI_TABLE_VERSION version, std::string* error) {
  if (bytes.size() < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) {
    SetError(error, "ACPI table of " + std::to_string(bytes.size()) + " bytes is shorter than its 36-byte header");
    return nullptr;
  }
  EFI_ACPI_DESCRIPTION_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.Length != bytes.size()) {
    SetError(error, "ACPI table " + SignatureText(header.Signature) + ": header Length " +
                        std::to_string(header.Length) + " but " + std::to_string(bytes.size()) + " bytes given");
    return nullptr;
  }
  const bool is_dsdt = header.Signature == AcpiSignature("DSDT");
  EFI_ACPI_DESCRIPTION_HEADER* old_dsdt = is_dsdt ? dsdt() : nullptr;
  EFI_ACPI_DESCRIPTION_HEADER* table = Place(bytes.data(), bytes.size(), version, error);
  if (table == nullptr) return nullptr;
  SetAcpiChecksum(table);
  if (is_dsdt) {
    // One DSDT at a time: the new one replaces the old in the list and in every FADT.
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (tables_[i].table == old_dsdt) {
        Remove(i);
        break;
      }
    }
    PointFadtAtDsdt();
  }
  return table;
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::LoadDsdt(const std::vector<uint8_t>& aml, EFI_ACPI_TABLE_VERSION version,
                                                  std::string* error) {
  if (aml.size() < 4 || std::memcmp(aml.data(), "DSDT", 4) != 0) {
    SetError(error, "AML does not begin with a DSDT header");
    return nullptr;
  }
  return InstallTable(aml, version, error);
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::LoadDsdtFile(const std::string& path, EFI_ACPI_TABLE_VERSION version,
                                                      std::string* error) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!ReadFileBounded(path, kMaxTableFileSize, &bytes, &why)) {
    SetError(error, why);
    return nullptr;
  }
  EFI_ACPI_DESCRIPTION_HEADER* table = LoadDsdt(bytes, version, &why);
  if (table == nullptr) SetError(error, path + ": " + why);
  return table;
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::InstallFadt(EFI_ACPI_TABLE_VERSION version, uint8_t revision,
                                                     uint32_t length, std::string* error,
                                                     FadtPointers pointers) {
  if (length < kFadtMinLength || length > kFadtMaxLength) {
    SetError(error, "FADT length " + std::to_string(length) + " is outside 244..4096");
    return nullptr;
  }
  std::vector<uint8_t> bytes(length, 0);
  FillHeader(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(bytes.data()), AcpiSignature("FACP"), length, revision,
             "IIOSIMFA");
  EFI_ACPI_DESCRIPTION_HEADER* fadt = InstallTable(bytes, version, error);
  if (fadt != nullptr) {
    tables_.back().pointers = pointers;
    PointFadtAtDsdt();
  }
  return fadt;
}

std::vector<uint8_t> AcpiTables::BuildSrat(const std::vector<uint32_t>& domains, bool x2apic) {
  const size_t entry_size = x2apic ? 24 : 16;
  const size_t length = kSratEntriesOffset + domains.size() * entry_size;
  std::vector<uint8_t> bytes(length, 0);
  FillHeader(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(bytes.data()), AcpiSignature("SRAT"),
             static_cast<uint32_t>(length), 3, "IIOSIMSR");
  Store32(bytes.data() + 36, 1);  // table revision, reserved as 1
  for (size_t i = 0; i < domains.size(); ++i) {
    uint8_t* e = bytes.data() + kSratEntriesOffset + i * entry_size;
    const uint32_t d = domains[i];
    if (x2apic) {
      e[0] = kSratLocalX2ApicType;
      e[1] = 24;
      Store32(e + 4, d);                              // proximity domain
      Store32(e + 8, static_cast<uint32_t>(i));       // x2APIC ID
      Store32(e + 12, kSratEntryEnabled);             // flags
    } else {
      e[0] = kSratLocalApicType;
      e[1] = 16;
      e[2] = static_cast<uint8_t>(d);                 // proximity domain 7:0
      e[3] = static_cast<uint8_t>(i);                 // APIC ID
      Store32(e + 4, kSratEntryEnabled);              // flags
      e[9] = static_cast<uint8_t>(d >> 8);            // proximity domain 31:8
      e[10] = static_cast<uint8_t>(d >> 16);
      e[11] = static_cast<uint8_t>(d >> 24);
    }
  }
  reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(bytes.data())->Checksum = 0;
  SetAcpiChecksum(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(bytes.data()));
  return bytes;
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::table(size_t index) const {
  return index < tables_.size() ? tables_[index].table : nullptr;
}

EFI_ACPI_TABLE_VERSION AcpiTables::table_version(size_t index) const {
  return index < tables_.size() ? tables_[index].version : 0;
}

EFI_ACPI_DESCRIPTION_HEADER* AcpiTables::Find(uint32_t signature) const {
  for (const Installed& t : tables_) {
    if (t.table->Signature == signature) return t.table;
  }
  return nullptr;
}

std::vector<uint8_t> AcpiTables::TableBytes(const EFI_ACPI_DESCRIPTION_HEADER* table) const {
  for (const Installed& t : tables_) {
    if (t.table != table) continue;
    // Length as it stands now, which the driver may have changed, never past the table's memory.
    const size_t length = std::min<size_t>(t.table->Length, t.capacity);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t.table);
    return std::vector<uint8_t>(p, p + length);
  }
  return {};
}

std::vector<uint8_t> AcpiTables::DsdtBytes() const { return TableBytes(dsdt()); }

EFI_STATUS AcpiTables::GetTableCopy(const char* service, UINTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version,
                                    UINTN* key, bool installed) {
  FaultVerdict fault;
  auto finish = [&](EFI_STATUS status) {
    status = fault.Answer(status);
    machine_.trace().Service(service, {TraceArg::Number("index", index), TraceArg::Pointer("table", table != nullptr ? *table : nullptr)}, status);
    return status;
  };
  if (table == nullptr || version == nullptr || key == nullptr) return finish(EFI_INVALID_PARAMETER);
  fault = machine_.faults().Consult("GetAcpiTable", "", EFI_NOT_FOUND);
  if (fault.fail) return finish(fault.status);
  if (index >= tables_.size()) return finish(EFI_NOT_FOUND);
  const Installed& t = tables_[index];
  if (installed) {
    *table = t.table;
    *version = t.version;
    *key = t.key;
    return finish(EFI_SUCCESS);
  }
  const size_t length = std::min<size_t>(t.table->Length, t.capacity);
  // The copy is the caller's, from the same pool the caller frees it to.
  VOID* copy = nullptr;
  const EFI_STATUS status = machine_.boot().AllocatePool(EfiBootServicesData, length, &copy);
  if (status != EFI_SUCCESS) return finish(status);
  std::memcpy(copy, t.table, length);
  *table = copy;
  *version = t.version;
  *key = t.key;
  return finish(EFI_SUCCESS);
}

}  // namespace sim
