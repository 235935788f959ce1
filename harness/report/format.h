// Text forms shared by the reports: hex numbers, EFI_STATUS names, GUIDs with the names this
// platform knows them by, and short hex views of data.
#ifndef HARNESS_FORMAT_H_
#define HARNESS_FORMAT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/efi_types.h"

namespace harness {

// "0x1F"; with digits > 0, zero-padded to that many hex digits ("0x001F").
std::string Hex(uint64_t value, int digits = 0);
// "EFI_NOT_FOUND"; an unnamed value as its hex form.
std::string StatusName(EFI_STATUS status);
// "EFI_NOT_FOUND (0x800000000000000E)", "EFI_SUCCESS (0x0)".
std::string StatusText(EFI_STATUS status);
// Registry format, upper case.
std::string GuidText(const EFI_GUID& guid);
// The platform's name for a GUID ("EFI_SMM_ACCESS2_PROTOCOL"), or "" when it has none.
std::string GuidName(const EFI_GUID& guid);
// "ab cd 00 x12 ef ..." of at most `limit` items (runs of equal bytes count as one), with
// "... (N bytes)" when cut.
std::string HexView(const std::vector<uint8_t>& data, size_t limit = 16);
// Every byte, two hex digits each, no separators.
std::string HexString(const std::vector<uint8_t>& data);
// "NV|BS|RT" and the like for variable attributes.
std::string VariableAttributesText(uint32_t attributes);

}  // namespace harness

#endif  // HARNESS_FORMAT_H_
