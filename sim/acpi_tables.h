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

class AcpiTables {
 public:
  explicit AcpiTables(Machine& machine);
  ~AcpiTables();
  AcpiTables(const AcpiTables&) = delete;
  AcpiTables& operator=(const AcpiTables&) = delete;

  // Installs a copy of a complete table (header first; its Length must equal bytes.size()).
  // Returns the installed table, or null with *error set.
  EFI_ACPI_DESCRIPTION_HEADER* InstallTable(const std::vector<uint8_t>& bytes, EFI_ACPI_TABLE_VERSION version,
                                            std::string* error = nullptr);
  // Installs a complete DSDT (iasl output: header + AML). Replaces an earlier DSDT; an installed
  // FADT is updated to point to the new one.
  EFI_ACPI_DESCRIPTION_HEADER* LoadDsdt(const std::vector<uint8_t>& aml, std::string* error = nullptr);
  EFI_ACPI_DESCRIPTION_HEADER* LoadDsdtFile(const std::string& path, std::string* error = nullptr);
  // Builds and installs a FADT of the given revision and length (at least 244 bytes) whose DSDT
  // and X_DSDT fields point to the installed DSDT (zero when there is none).
  EFI_ACPI_DESCRIPTION_HEADER* InstallFadt(uint8_t revision = 5, uint32_t length = 268);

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

  // Common body of both GetAcpiTable functions.
  EFI_STATUS GetTableCopy(const char* service, UINTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version,
                          UINTN* key);

 private:
  struct Installed {
    EFI_ACPI_DESCRIPTION_HEADER* table = nullptr;
    size_t capacity = 0;  // bytes mapped
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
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
};

}  // namespace sim

#endif  // SIM_ACPI_TABLES_H_
