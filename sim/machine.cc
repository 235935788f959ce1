// The simulated machine: creation of its components, the system table and the start of DXE.
#include "sim/machine.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/acpi.h"
#include "platform/boot_script_save.h"
#include "platform/dxe_services.h"
#include "platform/hob.h"
#include "platform/pci_root_bridge_io.h"
#include "platform/status_code.h"
#include "sim/acpi_tables.h"
#include "sim/boot_script.h"
#include "sim/boot_services.h"
#include "sim/cpu.h"
#include "sim/dmar_data.h"
#include "sim/gcd.h"
#include "sim/hob_builder.h"
#include "sim/mmio.h"
#include "sim/pci_config.h"
#include "sim/pci_io.h"
#include "sim/pci_root_bridge.h"
#include "sim/status_codes.h"
#include "sim/variables.h"

namespace sim {
namespace {

Machine* g_current = nullptr;

constexpr char16_t kFirmwareVendor[] = u"IioInit simulated platform";
constexpr UINT32 kFirmwareRevision = 0x00010000;
constexpr UINT32 kSystemTableRevision = (2u << 16) | 70u;  // UEFI 2.7

}  // namespace

Machine::Machine() {
  // A machine made while another exists is current until it goes; then the earlier one is again.
  previous_ = g_current;
  // Current before the components are built: their constructors may reach the firmware tables.
  g_current = this;
  pci_ = std::make_unique<PciConfig>(*this);
  mmio_ = std::make_unique<Mmio>(*this);
  MakeFirmware();
}

// The hardware models are made first and go last: the firmware reaches them through the machine,
// never the other way round, so they can outlive one set of firmware components (Reboot()).
void Machine::MakeFirmware() {
  if (boot_) {
    boot_->Reset();
  } else {
    boot_ = std::make_unique<BootServices>(*this);
  }
  variables_ = std::make_unique<Variables>(*this);
  if (gcd_) {
    gcd_->Reset();
  } else {
    gcd_ = std::make_unique<Gcd>(*this);
  }
  status_codes_ = std::make_unique<StatusCodes>(*this);
  if (hobs_) {
    hobs_->Reset();
  } else {
    hobs_ = std::make_unique<HobBuilder>(*this);
  }
  root_bridge_ = std::make_unique<PciRootBridge>(*this);
  cpu_ = std::make_unique<Cpu>(*this);
  boot_script_ = std::make_unique<BootScript>(*this);
  acpi_ = std::make_unique<AcpiTables>(*this);
  pci_io_ = std::make_unique<PciIoDevices>(*this);
  cpu_enumeration_ = std::make_unique<CpuEnumeration>(*this);
  dmar_data_ = std::make_unique<DmarData>(*this);

  system_table_ = EFI_SYSTEM_TABLE{};
  for (EFI_CONFIGURATION_TABLE& entry : config_tables_) entry = EFI_CONFIGURATION_TABLE{};
  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.Revision = kSystemTableRevision;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.FirmwareVendor = const_cast<CHAR16*>(kFirmwareVendor);
  system_table_.FirmwareRevision = kFirmwareRevision;
  system_table_.BootServices = boot_->table();
  system_table_.RuntimeServices = variables_->table();
  system_table_.NumberOfTableEntries = 0;
  system_table_.ConfigurationTable = config_tables_;
  UpdateSystemTableCrc();

  // The core is the first image; it exists before any board description is laid on the machine.
  const std::string phase = trace_.phase();
  trace_.SetPhase("start");
  core_image_handle_ = boot_->CreateImageHandle("DxeCore", &system_table_);
  trace_.SetPhase(phase);
}

void Machine::DropRemade() {
  // In reverse order of creation (the providers first), while still current.
  dmar_data_.reset();
  cpu_enumeration_.reset();
  pci_io_.reset();
  acpi_.reset();
  boot_script_.reset();
  cpu_.reset();
  root_bridge_.reset();
  status_codes_.reset();
  variables_.reset();
}

void Machine::DropFirmware() {
  DropRemade();
  hobs_.reset();
  gcd_.reset();
  boot_.reset();
}

Machine::~Machine() {
  DropFirmware();
  mmio_.reset();
  pci_.reset();
  if (g_current == this) {
    g_current = previous_;
  }
}

void Machine::Reboot() {
  g_current = this;
  DropRemade();
  // The trace as a new one is, but with the room its events took: a boot records over a thousand,
  // and growing the list to that size again cost more than any other part of a reboot.
  trace_.Clear();
  trace_.SetPhase(Trace().phase());
  trace_.SetAccessObserver(nullptr);
  trace_.SetStepSource(nullptr);
  faults_ = Faults();
  providers_ = Providers();
  image_handle_ = nullptr;
  core_image_handle_ = nullptr;
  started_ = false;
  // The memory-mapped models' reset takes the configuration space with it.
  mmio_->Reset();
  MakeFirmware();
}

Machine& Machine::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "sim::Machine::Current: no machine exists\n");
    std::abort();
  }
  return *g_current;
}

void Machine::UpdateSystemTableCrc() {
  system_table_.Hdr.CRC32 = 0;
  if (boot_ == nullptr) return;
  // The CRCs of the last few tables taken, kept with their bytes: a machine rebooted board after
  // board goes through the same few tables (none, then one configuration table after another)
  // at every build.
  struct Taken {
    EFI_SYSTEM_TABLE table;
    UINT32 crc = 0;
    bool valid = false;
  };
  static constexpr size_t kKept = 8;
  thread_local std::array<Taken, kKept> taken;
  thread_local size_t next = 0;
  for (const Taken& t : taken) {
    if (t.valid && std::memcmp(&t.table, &system_table_, sizeof system_table_) == 0) {
      system_table_.Hdr.CRC32 = t.crc;
      return;
    }
  }
  UINT32 crc = 0;
  if (boot_->CalculateCrc32(&system_table_, sizeof system_table_, &crc) != EFI_SUCCESS) return;
  Taken& t = taken[next];
  next = (next + 1) % kKept;
  std::memcpy(&t.table, &system_table_, sizeof system_table_);
  t.crc = crc;
  t.valid = true;
  system_table_.Hdr.CRC32 = crc;
}

EFI_STATUS Machine::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  size_t count = system_table_.NumberOfTableEntries;
  for (size_t i = 0; i < count; ++i) {
    if (!GuidEquals(config_tables_[i].VendorGuid, guid)) {
      continue;
    }
    if (table != nullptr) {
      config_tables_[i].VendorTable = table;
    } else {
      for (size_t j = i + 1; j < count; ++j) {
        config_tables_[j - 1] = config_tables_[j];
      }
      config_tables_[count - 1] = EFI_CONFIGURATION_TABLE{};
      system_table_.NumberOfTableEntries = count - 1;
    }
    UpdateSystemTableCrc();
    return EFI_SUCCESS;
  }
  if (table == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (count == kMaxConfigurationTables) {
    return EFI_OUT_OF_RESOURCES;
  }
  config_tables_[count].VendorGuid = guid;
  config_tables_[count].VendorTable = table;
  system_table_.NumberOfTableEntries = count + 1;
  UpdateSystemTableCrc();
  return EFI_SUCCESS;
}

void Machine::Start() {
  if (started_) {
    return;
  }
  started_ = true;
  const std::string phase = trace_.phase();
  trace_.SetPhase("start");

  (void)InstallConfigurationTable(kHobListGuid, hobs_->Finish());
  (void)InstallConfigurationTable(kDxeServicesTableGuid, gcd_->table());

  // Each provider's protocol on a handle of its own, as the modules that produce them would.
  if (providers_.root_bridge_io) {
    (void)boot_->InstallOnNewHandle(kPciRootBridgeIoProtocolGuid, root_bridge_->protocol());
  }
  if (providers_.s3_save_state) {
    (void)boot_->InstallOnNewHandle(kS3SaveStateProtocolGuid, boot_script_->save_state_protocol());
  }
  if (providers_.framework_boot_script || providers_.framework_is_save_state) {
    (void)boot_->InstallOnNewHandle(kFrameworkBootScriptSaveProtocolGuid, boot_script_->framework_protocol());
  }
  if (providers_.status_code) {
    (void)boot_->InstallOnNewHandle(kStatusCodeRuntimeProtocolGuid, status_codes_->protocol());
  }
  if (providers_.acpi_sdt) {
    (void)boot_->InstallOnNewHandle(kAcpiSdtProtocolGuid, acpi_->sdt_protocol());
  }
  if (providers_.acpi_support) {
    (void)boot_->InstallOnNewHandle(kAcpiSupportProtocolGuid, acpi_->support_protocol());
  }
  if (providers_.cpu_enumeration) {
    (void)boot_->InstallOnNewHandle(kCpuEnumerationProtocolGuid, cpu_enumeration_->protocol());
  }
  if (providers_.dmar_data) {
    dmar_data_->Publish();
    (void)boot_->InstallOnNewHandle(kDmarDataProtocolGuid, dmar_data_->protocol());
  }
  image_handle_ = boot_->CreateImageHandle("IioInitDriver", &system_table_);

  trace_.SetPhase(phase);
}

// ---- GUIDs ---------------------------------------------------------------------------------------

std::string GuidToString(const EFI_GUID& guid) {
  // Formatted by hand: every protocol lookup names its GUID to the fault rules, so this runs
  // hundreds of times per boot.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  size_t at = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[at++] = kDigits[(value >> (4 * i)) & 0xF];
  };
  put(guid.Data1, 8);
  ++at;
  put(guid.Data2, 4);
  ++at;
  put(guid.Data3, 4);
  ++at;
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  return text;
}

// Registry format, either case, optionally in braces: 8-4-4-4-12 hexadecimal digits.
bool ParseGuid(const std::string& text, EFI_GUID* guid) {
  std::string body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  if (body.size() != 36) {
    return false;
  }
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < body.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != '-') {
        return false;
      }
      ++i;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(body[i])) || !std::isxdigit(static_cast<unsigned char>(body[i + 1]))) {
      return false;
    }
    bytes[n++] = static_cast<uint8_t>(std::stoul(body.substr(i, 2), nullptr, 16));
    i += 2;
  }
  if (guid != nullptr) {
    guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
  }
  return true;
}

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

}  // namespace sim
