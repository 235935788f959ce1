// libFuzzer target for the DMAR table completion (CompleteDmarTable) on its own, with every input it
// reads taken from the fuzz input: the present sockets and their remapping-unit bases, x2APIC mode,
// the CPU module's enumeration (any number of entries, any thread count), the ACPI tables the
// framework ACPI support interface hands out (any signature, any bytes, any Length, an SRAT among
// them or not), the VT-d module's structures as they stand before the completion, which of the
// three interfaces exist, and the status of the device-scope buffer call.
//
// The firmware is a handful of plain functions here rather than the simulated machine, so that a
// run costs microseconds. Every table and every DMAR structure is its own heap block of exactly
// its size, so that the address sanitizer sees any read or write past one. The oracle checks what
// the completion must do: every table handed out freed once and nothing else freed; when all three
// interfaces and every structure exist, each present socket's DRHD and RHSA carry its unit base and
// the proximity domain a plain walk of the SRAT gives, socket 0's unit covers every remaining
// device, the default device scopes are copied and the ATSR type set; and no other byte of the
// structures changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "acpi/dmar.h"
#include "acpi/vtd.h"
#include "core/firmware_services.h"
#include "core/platform_data.h"
#include "core/processor.h"
#include "platform/acpi.h"
#include "platform/cpu_enumeration.h"
#include "platform/dmar_data.h"

// What the driver's other units would hold after start-up; here the fuzz input sets them.
UINT8 SocketValid[kMaxSockets] = {};
UINT32 VtdBaseAddress[kMaxSockets] = {};

namespace {

bool gX2Apic = false;

struct Interfaces {
  bool cpu_enumeration = true, acpi_support = true, dmar_data = true;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // {id, thread count}
  std::vector<std::vector<uint8_t>> tables;            // as the ACPI support interface holds them
  std::map<const void*, int> handed_out;               // table copies not yet freed
  bool foreign_free = false;
  EFI_STATUS scope_status = EFI_SUCCESS;
  std::array<std::vector<uint8_t>, 6> structures;  // DRHD x4, DMAR header, ATSR, RHSA x4, RMRR, scopes
  std::array<bool, 6> handed = {true, true, true, true, true, true};
};
Interfaces* gState = nullptr;

enum { kDrhd, kDmarHeader, kAtsr, kRhsa, kRmrr, kScopes };
constexpr size_t kStructureSizes[] = {kDrhdHeaderSize * kDmarUnitCount, 48, kAtsrHeaderSize,
                                      kRhsaSize * kDmarUnitCount,        16, kDeviceScopeRecordSize * 3};

EFI_STATUS EFIAPI GetEntry(CPU_ENUMERATION_PROTOCOL*, UINT32 index, UINT32* id, UINT32* threads, VOID*, VOID*) {
  if (index >= gState->entries.size()) return EFI_NOT_FOUND;
  *id = gState->entries[index].first;
  *threads = gState->entries[index].second;
  return EFI_SUCCESS;
}

// A copy of table Index in a block of its own, as the framework interface hands tables out: the
// caller frees it. The block holds the Length the table states, and at least its signature and
// Length fields.
EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, INTN index, VOID** table, EFI_ACPI_TABLE_VERSION* version,
                               UINTN* handle) {
  if (index < 0 || static_cast<size_t>(index) >= gState->tables.size()) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& bytes = gState->tables[static_cast<size_t>(index)];
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(copy, bytes.data(), bytes.size());
  gState->handed_out[copy] = 1;
  *table = copy;
  *version = 0x1E;
  *handle = static_cast<UINTN>(index) + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  auto it = gState->handed_out.find(buffer);
  if (it == gState->handed_out.end()) {
    gState->foreign_free = true;
    return EFI_INVALID_PARAMETER;
  }
  gState->handed_out.erase(it);
  std::free(buffer);
  return EFI_SUCCESS;
}

VOID* Structure(int which) { return gState->handed[which] ? gState->structures[which].data() : nullptr; }
VOID* EFIAPI GetDrhd() { return Structure(kDrhd); }
VOID* EFIAPI GetDmarHeader() { return Structure(kDmarHeader); }
VOID* EFIAPI GetAtsr() { return Structure(kAtsr); }
VOID* EFIAPI GetRhsa() { return Structure(kRhsa); }
VOID* EFIAPI GetRmrr() { return Structure(kRmrr); }
EFI_STATUS EFIAPI GetDeviceScopeBuffer(VOID** buffer) {
  if (EFI_ERROR(gState->scope_status)) return gState->scope_status;
  *buffer = Structure(kScopes);
  return gState->scope_status;
}

CPU_ENUMERATION_PROTOCOL gCpuEnumeration = {{nullptr, nullptr, nullptr}, GetEntry};
EFI_ACPI_SUPPORT_PROTOCOL gAcpiSupport = {GetAcpiTable, nullptr, nullptr};
DMAR_DATA_PROTOCOL gDmarData = {GetDrhd, GetDmarHeader, GetAtsr, GetRhsa, GetRmrr, GetDeviceScopeBuffer};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  const auto is = [guid](const EFI_GUID& other) { return std::memcmp(guid, &other, sizeof other) == 0; };
  if (is(kCpuEnumerationProtocolGuid) && gState->cpu_enumeration) {
    *interface = &gCpuEnumeration;
  } else if (is(kAcpiSupportProtocolGuid) && gState->acpi_support) {
    *interface = &gAcpiSupport;
  } else if (is(kDmarDataProtocolGuid) && gState->dmar_data) {
    *interface = &gDmarData;
  } else {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dmar_fuzz: %s\n", what);
  std::abort();
}

uint64_t Load(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// The domains the completion must find, by a plain reading of the SRAT: socket 0's entry first,
// each present socket above it `threads` entries further on; an entry the table's Length does not
// hold in full ends the walk and leaves the rest at 0.
std::array<uint8_t, kMaxSockets> ExpectedDomains(const Interfaces& state) {
  std::array<uint8_t, kMaxSockets> domains{};
  const std::vector<uint8_t>* srat = nullptr;
  for (const std::vector<uint8_t>& table : state.tables) {
    if (std::memcmp(table.data(), "SRAT", 4) == 0) {
      srat = &table;
      break;
    }
  }
  if (srat == nullptr) return domains;
  const uint64_t length = Load(srat->data() + 4, 4);
  const uint64_t stride = gX2Apic ? 24 : 16;
  const uint64_t domain_byte = gX2Apic ? 4 : 2;
  const auto fits = [&](uint64_t offset) { return offset <= length && length - offset >= stride; };
  uint64_t entry = 48;
  if (!fits(entry)) return domains;
  domains[0] = (*srat)[entry + domain_byte];
  if (state.entries.empty()) return domains;
  const uint64_t threads = state.entries.back().second;  // the last entry's count is the one kept
  for (size_t socket = 1; socket < kMaxSockets; ++socket) {
    if (SocketValid[socket] != 1) continue;
    entry += threads * stride;
    if (!fits(entry)) break;
    domains[socket] = (*srat)[entry + domain_byte];
  }
  return domains;
}

void Expect(bool condition, const char* what) {
  if (!condition) Fail(what);
}

}  // namespace

BOOLEAN IsX2ApicEnabled() { return gX2Apic ? TRUE : FALSE; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Interfaces state;
  gState = &state;
  for (size_t socket = 0; socket < kMaxSockets; ++socket) {
    SocketValid[socket] = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>();
    VtdBaseAddress[socket] = in.ConsumeIntegral<uint32_t>();
  }
  gX2Apic = in.ConsumeBool();
  state.cpu_enumeration = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  state.acpi_support = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  state.dmar_data = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  const int entries = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < entries; ++i) {
    const uint32_t threads = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 40) : in.ConsumeIntegral<uint32_t>();
    state.entries.emplace_back(static_cast<uint32_t>(i), threads);
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) state.scope_status = 0x8000000000000000ull | in.ConsumeIntegralInRange<uint64_t>(1, 33);
  for (size_t i = 0; i < state.structures.size(); ++i) {
    state.handed[i] = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    state.structures[i] = in.ConsumeBytes<uint8_t>(kStructureSizes[i]);
    state.structures[i].resize(kStructureSizes[i]);
  }

  // The tables: any number, any signature; the rest of the input is their bytes. A table's stated
  // Length is either its real size or any value; the block handed out holds that Length (at least
  // the 8 bytes of signature and Length).
  const int tables = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < tables; ++i) {
    const bool srat = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    const bool stated = in.ConsumeBool();
    const uint32_t stated_length = in.ConsumeIntegralInRange<uint32_t>(0, 4096);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
    if (bytes.size() < 8) bytes.resize(8);
    if (srat) std::memcpy(bytes.data(), "SRAT", 4);
    const uint32_t length = stated ? stated_length : static_cast<uint32_t>(bytes.size());
    for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<uint8_t>(length >> (8 * b));
    bytes.resize(length < 8 ? 8 : length);
    state.tables.push_back(std::move(bytes));
  }

  EFI_BOOT_SERVICES boot_services{};
  boot_services.FreePool = FreePool;
  boot_services.LocateProtocol = LocateProtocol;
  gBS = &boot_services;

  const std::array<std::vector<uint8_t>, 6> before = state.structures;
  const std::array<uint8_t, kMaxSockets> domains = ExpectedDomains(state);
  CompleteDmarTable(nullptr, nullptr);
  gBS = nullptr;

  Expect(!state.foreign_free, "freed pool that no table call handed out");
  Expect(state.handed_out.empty(), "a table handed out was not freed");
  Expect(state.structures[kDmarHeader] == before[kDmarHeader], "the DMAR header changed");
  Expect(state.structures[kRmrr] == before[kRmrr], "the RMRR header changed");

  const bool writes = state.cpu_enumeration && state.acpi_support && state.dmar_data && !EFI_ERROR(state.scope_status) &&
                      state.handed[kDrhd] && state.handed[kAtsr] && state.handed[kRhsa] && state.handed[kScopes] &&
                      VtdBaseAddress[0] != 0;  // without socket 0's unit the table stays as handed out
  if (!writes) {
    Expect(state.structures == before, "a structure changed although the completion could not run");
    return 0;
  }
  // What the completion must have written, over the structures as they were.
  std::array<std::vector<uint8_t>, 6> expected = before;
  const auto store = [](std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  for (size_t socket = 0; socket < kMaxSockets; ++socket) {
    // A present socket without a base is left as handed out: no live unit at base 0.
    if (socket != 0 && (SocketValid[socket] != 1 || VtdBaseAddress[socket] == 0)) continue;
    const size_t index = kDmarUnitCount - 1 - socket;
    store(expected[kDrhd], index * kDrhdHeaderSize + 8, VtdBaseAddress[socket], 8);
    store(expected[kDrhd], index * kDrhdHeaderSize + 4, socket == 0 ? 1 : 0, 1);
    store(expected[kRhsa], index * kRhsaSize + 0, 3, 2);
    store(expected[kRhsa], index * kRhsaSize + 8, VtdBaseAddress[socket], 8);
    store(expected[kRhsa], index * kRhsaSize + 16, domains[socket], 4);
  }
  std::memcpy(expected[kScopes].data(), DefaultDeviceScopes.Records, sizeof DefaultDeviceScopes.Records);
  store(expected[kAtsr], 0, 2, 2);
  store(expected[kAtsr], 4, 0, 1);
  Expect(state.structures[kDrhd] == expected[kDrhd], "DRHD headers differ from the expected completion");
  Expect(state.structures[kRhsa] == expected[kRhsa], "RHSA structures differ from the expected completion");
  Expect(state.structures[kScopes] == expected[kScopes], "device scopes differ from the defaults");
  Expect(state.structures[kAtsr] == expected[kAtsr], "ATSR header differs from the expected completion");
  return 0;
}
