/*
 * Turns raw values into the strings that reports print or store: numbers, EFI status codes, GUIDs,
 * byte buffers and variable attribute masks. Two constant tables supply the names; StatusName and
 * GuidName search them from the top and return the first match. A status without a name falls back
 * to Hex, while a GUID without one gives an empty string, so a caller has to allow for that. Hex
 * also renders the attribute bits that have no short name. Nothing is kept between calls, so their
 * order does not matter.
 */
#include "harness/report/format.h"

#include <cstdio>

#include "sim/machine.h"

namespace harness {
namespace {

struct NamedStatus {
  EFI_STATUS status;
  const char* name;
};

// A name here must not begin with "0x", because StatusText takes that prefix as the sign that
// StatusName found no entry.
constexpr NamedStatus kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
};

struct NamedGuid {
  // Compared as text with the output of GuidText, so a row has to use the same upper-case
  // spelling; a lower-case row would not match.
  const char* guid;
  const char* name;
};

// GUIDs this platform and driver use, by the names firmware engineers look them up by.
constexpr NamedGuid kGuidNames[] = {
    {"B980C346-4A52-4A3B-9AE3-2871EFE451B5", "IioPlatformDataProtocol"},
    {"7FF396A1-EE7D-431E-BA53-8FCA127C44C0", "IioPlatformDataHobGuid"},
    {"C2702B74-800C-4131-8746-8FB5B89CE4AC", "EFI_SMM_ACCESS2_PROTOCOL"},
    {"3792095A-E309-4C1E-AA01-85F5655A17F1", "EFI_SMM_ACCESS_PROTOCOL (framework)"},
    {"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "Setup vendor GUID"},
    {"308DD02C-092B-4123-A2AF-3EF4440A6B4A", "Setup-change group / CspResetType vendor"},
    {"E8794934-4C77-4C40-979E-34D2A903D3D8", "VtdDmarEventGroup"},
    {"7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B", "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {"4CF5B200-68B8-4CA5-9EEC-B23E3F50029A", "EFI_PCI_IO_PROTOCOL"},
    {"2F707EBB-4A1A-11D4-9A38-0090273FC14D", "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
    {"E857CAF6-C046-45DC-BE3F-EE0765FBA887", "EFI_S3_SAVE_STATE_PROTOCOL"},
    {"470E1529-B79E-4E32-A0FE-6A156D29F9B2", "EFI_BOOT_SCRIPT_SAVE_PROTOCOL (framework)"},
    {"D2B2B828-0826-48A7-B3DF-983C006024F0", "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {"EB97088E-CFDF-49C6-BE4B-D906A5B20E86", "EFI_ACPI_SDT_PROTOCOL"},
    {"DBFF9D55-89B7-46DA-BDDF-677D3DC0241D", "EFI_ACPI_SUPPORT_PROTOCOL (framework)"},
    {"7739F24C-93D7-11D4-9A3A-0090273FC14D", "HOB list"},
    {"05AD34BA-6F02-4214-952E-4DA0398E2BB9", "DXE services table"},
    {"7EE396A1-FF7D-431B-FA53-8CCD127C44C5", "MemoryInfoHobGuid"},
    {"4398A686-20A6-4A5B-9CC3-9148647615D9", "MrcNvramDataGuid"},
    {"E380280C-4C35-4AA3-B961-7AE489A2B926", "SmbiosMemoryDataGuid"},
    {"AC9CF0A8-E551-4BE2-AD0A-E1B564EEA273", "CpuEnumerationProtocol"},
    {"D78A2D08-1C4F-499A-BECA-27CC426CFCE8", "DmarDataProtocol"},
    {"AD391C92-6A5B-41EC-AFF7-B2A1605F8F35", "PciFunctionListHob"},
    {"6865C455-8626-40D8-90F4-A69460A4AB5A", "Device4FeatureHob"},
    {"5B1B31A1-9562-11D2-8E3F-00A0C969723B", "EFI_LOADED_IMAGE_PROTOCOL"},
};

}  // namespace

std::string Hex(uint64_t value, int digits) {
  char text[32];
  // The width is a minimum: Hex(0x1F, 4) gives "0x001F", and a value with more digits than asked
  // for is printed whole. With digits 0 there is no padding. A full 64-bit value takes 18
  // characters, which the buffer holds.
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string StatusName(EFI_STATUS status) {
  for (const NamedStatus& s : kStatusNames) {
    if (s.status == status) return s.name;
  }
  return Hex(status);
}

std::string StatusText(EFI_STATUS status) {
  const std::string name = StatusName(status);
  // A status that is already in hex is returned as it is, so the number does not appear twice.
  return name.rfind("0x", 0) == 0 ? name : name + " (" + Hex(status) + ")";
}

std::string GuidText(const EFI_GUID& guid) { return sim::GuidToString(guid); }

std::string GuidName(const EFI_GUID& guid) {
  const std::string text = GuidText(guid);
  for (const NamedGuid& g : kGuidNames) {
    if (text == g.guid) return g.name;
  }
  return "";
}

std::string HexView(const std::vector<uint8_t>& data, size_t limit) {
  // Runs of four or more equal bytes are shown once with their count ("00 x31"), so a mostly
  // empty buffer still shows the bytes that matter.
  std::string text;
  size_t tokens = 0, i = 0;
  // The limit counts printed items, not bytes: 31 zero bytes use up one item. i stays at the first
  // byte not yet shown, which is what the cut-off test after the loop relies on.
  while (i < data.size() && tokens < limit) {
    size_t run = 1;
    while (i + run < data.size() && data[i + run] == data[i]) ++run;
    char token[40];
    if (run >= 4) {
      std::snprintf(token, sizeof token, "%s%02x x%zu", tokens ? " " : "", data[i], run);
      i += run;
    } else {
      // A shorter run advances by one byte only, so three equal bytes come out as three items: the
      // run is counted again as 2, then 1, and cannot reach 4.
      std::snprintf(token, sizeof token, "%s%02x", tokens ? " " : "", data[i]);
      ++i;
    }
    text += token;
    ++tokens;
  }
  // The count is the size of the whole buffer, not of the part left out. With a limit of 0,
  // non-empty data gives just this suffix.
  if (i < data.size()) text += " ... (" + std::to_string(data.size()) + " bytes)";
  return text;
}

std::string HexString(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  for (uint8_t byte : data) {
    // High nibble first, so 0x5A becomes "5a".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string VariableAttributesText(uint32_t attributes) {
  std::string text;
  auto add = [&](uint32_t bit, const char* name) {
    if (attributes & bit) text += (text.empty() ? "" : "|") + std::string(name);
  };
  add(EFI_VARIABLE_NON_VOLATILE, "NV");
  add(EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS");
  add(EFI_VARIABLE_RUNTIME_ACCESS, "RT");
  // Bits without a short name are kept as one hex number at the end, so no set bit is lost: 0x27
  // gives "NV|BS|RT|0x20".
  const uint32_t rest = attributes & ~(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS);
  if (rest) text += (text.empty() ? "" : "|") + Hex(rest);
  return text.empty() ? "none" : text;
}

}  // namespace harness
