// ACPI tables of the simulated platform and the two protocols that hand them out: the PI
// EFI_ACPI_SDT_PROTOCOL and the framework EFI_ACPI_SUPPORT_PROTOCOL.
//
// Installed tables live in memory below 4 GB so that an address fits the FADT's 32-bit DSDT field
// and the number is the pointer (PhysicalAddressToPointer is identity). GetAcpiTable hands out a
// copy in pool memory allocated through the machine's boot services, to be given back with
// FreePool; the FADT, however, points to the installed DSDT itself, which a driver may patch in
// place.
#ifndef SIM_ACPI_TABLES_H_
#define SIM_ACPI_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/acpi.h"

namespace sim {

class Machine;

// ACPI table signatures as the little-endian UINT32 of the header.
constexpr uint32_t AcpiSignature(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Fixes the checksum byte of a table so that its Length bytes sum to zero (ACPI table header).
void SetAcpiChecksum(EFI_ACPI_DESCRIPTION_HEADER* table);
bool AcpiChecksumValid(const EFI_ACPI_DESCRIPTION_HEADER* table);

// Which of a FADT's two DSDT fields point to the installed DSDT.
struct FadtPointers {
  bool dsdt = true;    // offset 40
  bool x_dsdt = true;  // offset 140
};

class AcpiTables {
 public:
  explicit AcpiTables(Machine& machine);
  ~AcpiTables();
  AcpiTables(const AcpiTables&) = delete;
  AcpiTables& operator=(const AcpiTables&) = delete;

  // Every table the board installs is a table of ACPI 1.0B to 4.0 unless it says otherwise.
  static constexpr EFI_ACPI_TABLE_VERSION kAllVersions = EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 |
                                                         EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0;

  // Installs a copy of a complete table (header first; its Length must equal bytes.size()) and
  // brings its checksum up to date, as the ACPI table installation service does. A DSDT replaces
  // the installed DSDT, and every installed FADT is pointed at it. Returns the installed table,
  // or null with *error set.
  EFI_ACPI_DESCRIPTION_HEADER* InstallTable(const std::vector<uint8_t>& bytes, EFI_ACPI_TABLE_VERSION version,
                                            std::string* error = nullptr);
  // A complete DSDT (iasl output: header + AML) from bytes or from a file.
  EFI_ACPI_DESCRIPTION_HEADER* LoadDsdt(const std::vector<uint8_t>& aml, EFI_ACPI_TABLE_VERSION version = kAllVersions,
                                        std::string* error = nullptr);
  EFI_ACPI_DESCRIPTION_HEADER* LoadDsdtFile(const std::string& path, EFI_ACPI_TABLE_VERSION version = kAllVersions,
                                            std::string* error = nullptr);
  // Builds and installs a FADT (signature FACP) of the given revision and length, 244 to 4096
  // bytes, whose DSDT (offset 40) and X_DSDT (offset 140) fields point to the installed DSDT, or
  // are 0 while there is none. Each call installs one more FADT.
  // `pointers` says which of the two fields point to the DSDT; a field left out stays 0, so a
  // board can tell which field a reader took.
  EFI_ACPI_DESCRIPTION_HEADER* InstallFadt(EFI_ACPI_TABLE_VERSION version = EFI_ACPI_TABLE_VERSION_2_0 |
                                                                           EFI_ACPI_TABLE_VERSION_3_0 |
                                                                           EFI_ACPI_TABLE_VERSION_4_0,
                                           uint8_t revision = 5, uint32_t length = 268, std::string* error = nullptr,
                                           FadtPointers pointers = FadtPointers());
  // An SRAT whose processor affinity entries carry `domains`, one entry each, in order, right after
  // the 48 bytes of header: Processor Local APIC Affinity entries (16 bytes, domain bits 7:0 at
  // entry byte 2) or, with x2apic, Processor Local x2APIC Affinity entries (24 bytes, domain at
  // entry byte 4). APIC IDs are the entry indexes.
  static std::vector<uint8_t> BuildSrat(const std::vector<uint32_t>& domains, bool x2apic);

  size_t table_count() const { return tables_.size(); }
  EFI_ACPI_DESCRIPTION_HEADER* table(size_t index) const;
  EFI_ACPI_TABLE_VERSION table_version(size_t index) const;
  // First installed table with that signature, or null.
  EFI_ACPI_DESCRIPTION_HEADER* Find(uint32_t signature) const;
  EFI_ACPI_DESCRIPTION_HEADER* dsdt() const { return Find(AcpiSignature("DSDT")); }
  // The bytes of an installed table as they stand now (Length from its header, bounded by the
  // space the table was given).
  std::vector<uint8_t> TableBytes(const EFI_ACPI_DESCRIPTION_HEADER* table) const;
  std::vector<uint8_t> DsdtBytes() const;

  EFI_ACPI_SDT_PROTOCOL* sdt_protocol() { return &sdt_; }
  EFI_ACPI_SUPPORT_PROTOCOL* support_protocol() { return &support_; }

  // By default the SDT protocol's GetAcpiTable hands out a pool copy the caller frees. With
  // installed tables it hands out the installed table itself, as some firmware does; a caller that
  // gives it to FreePool then makes a pool fault. The framework protocol always hands out copies.
  void SetSdtHandsOutInstalledTables(bool installed) { sdt_hands_out_installed_ = installed; }
  bool sdt_hands_out_installed_tables() const { return sdt_hands_out_installed_; }

  // Common body of both GetAcpiTable functions: a pool copy, or with `installed` the table itself.
  EFI_STATUS GetTableCopy(const char* service, UINTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version,
                          UINTN* key, bool installed = false);

 private:
  struct Installed {
    EFI_ACPI_DESCRIPTION_HEADER* table = nullptr;
    size_t capacity = 0;  // bytes mapped
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    FadtPointers pointers;  // FADTs only
  };
  EFI_ACPI_DESCRIPTION_HEADER* Place(const uint8_t* bytes, size_t size, EFI_ACPI_TABLE_VERSION version,
                                     std::string* error);
  void Remove(size_t index);
  void PointFadtAtDsdt();

  Machine& machine_;
  EFI_ACPI_SDT_PROTOCOL sdt_{};
  EFI_ACPI_SUPPORT_PROTOCOL support_{};
  std::vector<Installed> tables_;
  UINTN next_key_ = 1;
  bool sdt_hands_out_installed_ = false;
};

}  // namespace sim

#endif  // SIM_ACPI_TABLES_H_
