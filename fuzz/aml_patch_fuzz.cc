// libFuzzer target for the AML name-object patcher: the input is taken as a whole DSDT (its
// signature and Length are made to match the input) and the Name and Device rewrites, the
// object search of every kind and the PkgLength decode are run over it. The table lies in a buffer
// of exactly its size, so any read or write past it is caught by the address sanitizer. A rewrite
// must never change the table's size, must change nothing when it fails, and must leave a valid
// checksum and at most one constant and the checksum changed when it succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acpi/aml_patch.h"

namespace {

constexpr size_t kHeaderSize = 36;

bool ChecksumValid(const std::vector<uint8_t>& table) {
  uint8_t sum = 0;
  for (uint8_t b : table) sum = static_cast<uint8_t>(sum + b);
  return sum == 0;
}

size_t ChangedBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

void Check(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, EFI_STATUS status) {
  if (after.size() != before.size()) std::abort();
  if (EFI_ERROR(status)) {
    if (after != before) std::abort();  // a failed rewrite changes nothing
    return;
  }
  // At most eight constant bytes and the checksum.
  if (!ChecksumValid(after) || ChangedBytes(before, after) > 9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize || size > 0xFFFFFFFFu) {
    return 0;
  }
  std::vector<uint8_t> table(data, data + size);
  std::memcpy(table.data(), "DSDT", 4);
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(table.data() + 4, &length, 4);
  // Names to look for: the driver's, and one taken from the OEM table ID bytes of the input.
  char fuzzed_name[5] = {};
  std::memcpy(fuzzed_name, data + 16, 4);
  const char* names[] = {"UBN0", "UNC0", "VTD0", fuzzed_name};
  const uint64_t value = static_cast<uint64_t>(data[24]) * 0x0101010101010101ull;

  for (const char* name : names) {
    std::vector<uint8_t> before = table;
    Check(before, table, SetDsdtNameValue(table.data(), name, value));
    before = table;
    Check(before, table, SetDeviceNameValue(table.data(), name, "UBN0", value & 1));
    before = table;
    Check(before, table, SetDeviceNameValue(table.data(), "UNC0", name, value));
  }

  const AML_CURSOR body = AmlTableBody(table.data());
  for (UINT32 kind = 0; kind <= 10; ++kind) {
    AmlObjectInfo info;
    if (FindAmlObject(body, UINT64_MAX, fuzzed_name, kind, &info) == EFI_SUCCESS) {
      const uintptr_t begin = reinterpret_cast<uintptr_t>(body.Window.Begin);
      const uintptr_t end = reinterpret_cast<uintptr_t>(body.Window.End);
      const uintptr_t object = reinterpret_cast<uintptr_t>(info.ObjectStart);
      const uintptr_t name = reinterpret_cast<uintptr_t>(info.NameStart);
      if (object < begin || object >= name || name + 4 > end || info.Kind != kind) std::abort();
    }
  }
  const size_t aml_size = static_cast<size_t>(body.Window.End - body.Window.Begin);
  for (size_t at = 0; at < aml_size; ++at) {
    (void)DecodePkgLength({body.Window.Begin + at, body.Window});
  }
  return 0;
}
