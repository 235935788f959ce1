// libFuzzer target for the AML name-object patcher: an arbitrary table through SetDsdtNameValue or
// SetDeviceNameValue with a name (one the driver patches, or any four bytes), a device name and a
// value from the input.
//
// Input layout (FuzzedDataProvider): the parameters are taken from the end of the input, the table
// is what remains at its front, so a compiled table makes a seed as it is. The table is copied
// into a heap block of exactly its size (at least the 8 bytes of signature and Length); its Length
// field is kept, set to the block's size, or set to any value up to the block's size, so that bytes
// past the stated Length must stay untouched.
//
// The oracle: a failed call changes no byte. A successful one changes only the checksum byte and
// the bytes of one integer constant of a Name object called Name: the name segment, then the
// constant's encoding byte, then its little-endian bytes, which now hold Value in the constant's
// width (a ZeroOp or OneOp byte turning into the other); the stated Length bytes sum to zero.
// Over the same table, the object search of every kind must place what it finds inside the AML,
// and the PkgLength decode is run at every byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "acpi/aml_patch.h"
#include "platform/efi_types.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "aml_patch_fuzz: %s\n", what);
  std::abort();
}

std::string FuzzedName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"UBN0", "VTD3", "UNC1", "_UID", "BBN", "A", "", "NAMEX", "\\VTD", "^UBN"};
  if (in.ConsumeIntegralInRange<int>(0, 3) != 0) return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
  std::string name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 5));
  return name.substr(0, std::strlen(name.c_str()));
}

// The name segment the patcher looks for: up to four characters, filled with '_'.
void PackedName(const std::string& name, uint8_t segment[4]) {
  std::memset(segment, '_', 4);
  std::memcpy(segment, name.data(), name.size() < 4 ? name.size() : 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool device = in.ConsumeBool();
  const std::string name = FuzzedName(in);
  const std::string device_name = FuzzedName(in);
  const uint64_t value = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 2) : in.ConsumeIntegral<uint64_t>();
  const int length_rule = in.ConsumeIntegralInRange<int>(0, 3);
  const uint32_t stated = in.ConsumeIntegral<uint32_t>();
  const bool signed_as_dsdt = in.ConsumeIntegralInRange<int>(0, 7) != 0;

  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  if (bytes.size() < 8) bytes.resize(8);
  if (signed_as_dsdt) std::memcpy(bytes.data(), "DSDT", 4);
  uint32_t length = static_cast<uint32_t>(bytes.size());
  if (length_rule == 1) length = stated % (static_cast<uint32_t>(bytes.size()) + 1);
  if (length_rule == 2) length = stated % 64;
  if (length_rule == 3) length = static_cast<uint32_t>(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24));
  if (length > bytes.size()) length = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(length >> (8 * i));

  // A block of exactly the table's size, so that the sanitizer sees any access past it.
  uint8_t* const table = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(table, bytes.data(), bytes.size());
  const EFI_STATUS status = device ? SetDeviceNameValue(table, device_name.c_str(), name.c_str(), value)
                                   : SetDsdtNameValue(table, name.c_str(), value);
  std::vector<uint8_t> after(table, table + bytes.size());

  // The object search of every kind and the PkgLength decode at every byte of the AML.
  const AML_CURSOR body = AmlTableBody(table);
  for (UINT32 kind = 0; kind <= 10; ++kind) {
    AmlObjectInfo info;
    if (FindAmlObject(body, UINT64_MAX, name.c_str(), kind, &info) == EFI_SUCCESS) {
      const uintptr_t begin = reinterpret_cast<uintptr_t>(body.Window.Begin);
      const uintptr_t end = reinterpret_cast<uintptr_t>(body.Window.End);
      const uintptr_t object = reinterpret_cast<uintptr_t>(info.ObjectStart);
      const uintptr_t segment = reinterpret_cast<uintptr_t>(info.NameStart);
      if (object < begin || object >= segment || segment + 4 > end || info.Kind != kind) {
        Fail("an object found outside the AML or of another kind");
      }
    }
  }
  const size_t aml_size = static_cast<size_t>(body.Window.End - body.Window.Begin);
  for (size_t at = 0; at < aml_size; ++at) (void)DecodePkgLength({body.Window.Begin + at, body.Window});
  std::free(table);

  if (EFI_ERROR(status)) {
    if (after != bytes) Fail("a failed call changed the table");
    return 0;
  }
  if (status != EFI_SUCCESS) Fail("a warning status");
  if (length < kAcpiTableHeaderSize) Fail("a table shorter than its header was patched");

  // The changed bytes other than the checksum: one run inside the stated Length, after the header.
  size_t first = bytes.size(), last = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 9 || after[i] == bytes[i]) continue;
    if (i < kAcpiTableHeaderSize || i >= length) Fail("a byte outside the AML changed");
    if (first == bytes.size()) first = i;
    last = i;
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + after[i]);
  if (sum != 0) Fail("the checksum does not balance the table");

  // Some Name object called Name whose constant covers every changed byte and now holds Value.
  uint8_t segment[4];
  PackedName(name, segment);
  if (name.empty() || name.size() > 4) Fail("a name of no or more than four characters was patched");
  bool explained = false;
  for (size_t at = kAcpiTableHeaderSize; at + 5 <= length && !explained; ++at) {
    if (std::memcmp(&bytes[at], segment, 4) != 0) continue;
    const uint8_t encoding = bytes[at + 4];
    size_t width = 0;
    if (encoding == 0x0A) width = 1;
    if (encoding == 0x0B) width = 2;
    if (encoding == 0x0C) width = 4;
    if (encoding == 0x0E) width = 8;
    if (encoding <= 1) {
      // ZeroOp / OneOp: the encoding byte itself is the value.
      if (value > 1 || after[at + 4] != value) continue;
      explained = first == bytes.size() || (first == at + 4 && last == at + 4);
      continue;
    }
    if (width == 0 || at + 5 + width > length) continue;
    uint64_t stored = 0;
    for (size_t i = 0; i < width; ++i) stored |= static_cast<uint64_t>(after[at + 5 + i]) << (8 * i);
    const uint64_t wanted = width == 8 ? value : value & ((1ull << (8 * width)) - 1);
    if (stored != wanted) continue;
    explained = first == bytes.size() || (first >= at + 5 && last < at + 5 + width);
  }
  if (!explained) Fail("the change is not the rewrite of a Name constant called Name");
  return 0;
}
