// libFuzzer target for the HOB walk: GetNextHobOfType and FindNextGuidHob over an arbitrary byte
// string taken as a HOB list. The walk must end on every input and read nothing outside the list.
//
// Input layout: bytes 0-1 the HOB type to walk for, bytes 2-17 the GUID to look for, the rest the
// HOB list. The list is copied into a buffer followed by 0xFF padding. Any 16-bit HOB length
// steps at most 65535 bytes, so every HOB the walk can reach starts inside the list or the
// padding, and every HOB in the padding reads as type 0xFFFF, the end of the list: a list whose
// lengths jump past its end is thereby terminated, as the PI HOB format requires a list to be,
// without hiding an access past the buffer from the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/firmware_services.h"

namespace {

constexpr size_t kPrefixSize = 2 + sizeof(EFI_GUID);
// Largest step plus the largest read made at a HOB (the header and a GUID HOB's name).
constexpr size_t kPaddingSize = 0xFFFF + sizeof(EFI_HOB_GUID_TYPE);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefixSize + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return 0;
  }
  const UINT16 type = static_cast<UINT16>(data[0] | (data[1] << 8));
  EFI_GUID guid;
  std::memcpy(&guid, data + 2, sizeof guid);

  const size_t list_size = size - kPrefixSize;
  std::vector<uint8_t> list(list_size + kPaddingSize, 0xFF);
  std::memcpy(list.data(), data + kPrefixSize, list_size);
  uint8_t* const begin = list.data();
  uint8_t* const end = begin + list.size();

  // Every success moves the cursor forward by at least one HOB header, so each walk is bounded
  // by the buffer size; a walk that outlives that bound loops.
  const size_t max_steps = list.size() / sizeof(EFI_HOB_GENERIC_HEADER) + 1;

  VOID* cursor = begin;
  size_t steps = 0;
  while (GetNextHobOfType(type, &cursor) == EFI_SUCCESS) {
    const uint8_t* hob = static_cast<const uint8_t*>(cursor);
    if (hob <= begin || hob >= end || static_cast<UINT16>(hob[0] | (hob[1] << 8)) != type || ++steps > max_steps) {
      std::abort();
    }
  }

  cursor = begin;
  steps = 0;
  for (;;) {
    VOID* before = cursor;
    const EFI_STATUS status = FindNextGuidHob(&guid, &cursor);
    if (status != EFI_SUCCESS) {
      if (cursor != before) {
        std::abort();  // a failed search must leave the caller's cursor alone
      }
      break;
    }
    const uint8_t* hob = static_cast<const uint8_t*>(cursor);
    if (hob <= static_cast<const uint8_t*>(before) || hob >= end ||
        static_cast<UINT16>(hob[0] | (hob[1] << 8)) != EFI_HOB_TYPE_GUID_EXTENSION ||
        static_cast<UINT16>(hob[2] | (hob[3] << 8)) < sizeof(EFI_HOB_GUID_TYPE) ||  // name inside the HOB
        std::memcmp(hob + sizeof(EFI_HOB_GENERIC_HEADER), &guid, sizeof guid) != 0 || ++steps > max_steps) {
      std::abort();
    }
  }
  return 0;
}
