// iioinit_package: writes the package a platform firmware build takes for the shipped image, into
// the folder that holds the image:
//   IioInitDriver.depex  the dependency expression of the driver (DXE_DEPEX section body);
//   IioInitDriver.ffs    a firmware-file-system file of type EFI_FV_FILETYPE_DRIVER holding the
//                        dependency expression, the image and the driver's name as sections;
//   IioInitDriver.inf    a binary module description naming the image and the expression, which a
//                        platform build lists in its DSC and FDF instead of the FFS file.
// Formats of the Platform Initialization standard, volume 3 ("Firmware File System Format", "Firmware File
// Section Format") and volume 2 ("Dependency Expression Instruction Set").
//
// Usage: iioinit_package IMAGE.efi
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/boot_script_save.h"
#include "platform/efi_types.h"
#include "platform/pci_root_bridge_io.h"

namespace {

// The driver's FFS file name: chosen once for this driver and never changed, so that a platform
// build and a dispatcher know the file by it across releases.
constexpr EFI_GUID kIioInitDriverFileGuid = {
    0xB0016F13, 0x1DFA, 0x4A6C, {0x82, 0xF0, 0x94, 0x5E, 0x1F, 0xA3, 0x00, 0x80}};
constexpr char kBaseName[] = "IioInitDriver";
constexpr char kVersionString[] = "1.0";

// The protocols the entry point cannot succeed without: it stops with an error when either cannot be
// located (the SMRAM set-up locates both again, and the platform-data protocol it also needs is the
// one the entry point installs itself). A dispatcher then starts the driver only after their
// producers. Everything else the start-up uses is a service table, a HOB or an unexamined call.
struct DepexProtocol {
  const EFI_GUID* guid;
  const char* name;
};
constexpr DepexProtocol kDepexProtocols[] = {
    {&kPciRootBridgeIoProtocolGuid, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
    {&kS3SaveStateProtocolGuid, "EFI_S3_SAVE_STATE_PROTOCOL"},
};

// Dependency expression opcodes (PI volume 2).
constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexEnd = 0x08;

// FFS file and section values (PI volume 3).
constexpr uint8_t kFvFileTypeDriver = 0x07;          // EFI_FV_FILETYPE_DRIVER
constexpr uint8_t kFfsAttribChecksum = 0x40;         // FFS_ATTRIB_CHECKSUM: the data checksum is kept
constexpr uint8_t kFileHeaderConstruction = 0x01;    // EFI_FILE_HEADER_CONSTRUCTION
constexpr uint8_t kFileHeaderValid = 0x02;           // EFI_FILE_HEADER_VALID
constexpr uint8_t kFileDataValid = 0x04;             // EFI_FILE_DATA_VALID
constexpr size_t kFfsHeaderSize = 24;                // EFI_FFS_FILE_HEADER
constexpr size_t kMaxFfsSize = 0xFFFFFF;             // beyond it a file needs the large header
constexpr uint8_t kSectionPe32 = 0x10;               // EFI_SECTION_PE32
constexpr uint8_t kSectionDxeDepex = 0x13;           // EFI_SECTION_DXE_DEPEX
constexpr uint8_t kSectionUserInterface = 0x15;      // EFI_SECTION_USER_INTERFACE
constexpr size_t kSectionHeaderSize = 4;             // EFI_COMMON_SECTION_HEADER
constexpr size_t kSectionAlignment = 4;              // every section starts on a 4-byte boundary

using Bytes = std::vector<uint8_t>;

// EFI_GUID in its in-memory (and on-flash) form: three little-endian fields, then eight bytes.
void AppendGuid(Bytes& out, const EFI_GUID& guid) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(guid.Data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(guid.Data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(guid.Data3 >> (8 * i)));
  out.insert(out.end(), guid.Data4, guid.Data4 + 8);
}

std::string GuidText(const EFI_GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

void AppendSize24(Bytes& out, size_t size) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
}

// Postfix: PUSH the first protocol, then PUSH and AND each further one, then END.
Bytes DependencyExpression() {
  Bytes depex;
  bool first = true;
  for (const DepexProtocol& protocol : kDepexProtocols) {
    depex.push_back(kDepexPush);
    AppendGuid(depex, *protocol.guid);
    if (!first) depex.push_back(kDepexAnd);
    first = false;
  }
  depex.push_back(kDepexEnd);
  return depex;
}

Bytes UserInterfaceName() {
  Bytes name;
  for (const char* c = kBaseName; *c != '\0'; ++c) {
    name.push_back(static_cast<uint8_t>(*c));  // CHAR16, little-endian
    name.push_back(0);
  }
  name.push_back(0);
  name.push_back(0);
  return name;
}

void AppendSection(Bytes& data, uint8_t type, const Bytes& body) {
  while (data.size() % kSectionAlignment != 0) data.push_back(0);
  AppendSize24(data, kSectionHeaderSize + body.size());
  data.push_back(type);
  data.insert(data.end(), body.begin(), body.end());
}

uint8_t Checksum8(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(0x100 - sum);
}

// The file: header, then the sections. The header checksum makes the 24 header bytes sum to zero
// with the State byte and the data checksum taken as zero; the data checksum makes the bytes after
// the header sum to zero with it. The State is that of a complete file on a part whose erased bits
// read as 0; a volume of the other polarity stores it inverted, as it does every state.
bool BuildFfs(const Bytes& image, const Bytes& depex, Bytes* file) {
  Bytes data;
  AppendSection(data, kSectionDxeDepex, depex);
  AppendSection(data, kSectionPe32, image);
  AppendSection(data, kSectionUserInterface, UserInterfaceName());
  const size_t size = kFfsHeaderSize + data.size();
  if (size > kMaxFfsSize) return false;
  Bytes out;
  AppendGuid(out, kIioInitDriverFileGuid);
  out.push_back(0);  // IntegrityCheck.Checksum.Header, below
  out.push_back(0);  // IntegrityCheck.Checksum.File, below
  out.push_back(kFvFileTypeDriver);
  out.push_back(kFfsAttribChecksum);
  AppendSize24(out, size);
  out.push_back(0);  // State, zero while the header checksum is taken
  out[16] = Checksum8(out.data(), kFfsHeaderSize);
  out[17] = Checksum8(data.data(), data.size());
  out[23] = kFileHeaderConstruction | kFileHeaderValid | kFileDataValid;
  out.insert(out.end(), data.begin(), data.end());
  *file = std::move(out);
  return true;
}

std::string Inf(const std::string& image_name, const std::string& depex_name) {
  std::string inf;
  inf += "## @file\n";
  inf += "#  IioInitDriver as a binary module: the shipped image and its dependency expression, for a\n";
  inf += "#  platform firmware build to list in its DSC [Components] and FDF [FV] sections. The build\n";
  inf += "#  makes the module's FFS file from these binaries; IioInitDriver.ffs beside this file is the\n";
  inf += "#  same file made here, for a volume put together without that build.\n";
  inf += "#\n";
  inf += "#  The dependency expression holds:\n";
  for (const DepexProtocol& protocol : kDepexProtocols) {
    inf += "#    " + std::string(protocol.name) + " (" + GuidText(*protocol.guid) + ")\n";
  }
  inf += "##\n\n";
  inf += "[Defines]\n";
  inf += "  INF_VERSION                    = 0x00010005\n";
  inf += "  BASE_NAME                      = " + std::string(kBaseName) + "\n";
  inf += "  FILE_GUID                      = " + GuidText(kIioInitDriverFileGuid) + "\n";
  inf += "  MODULE_TYPE                    = DXE_DRIVER\n";
  inf += "  VERSION_STRING                 = " + std::string(kVersionString) + "\n";
  inf += "\n";
  inf += "[Binaries.X64]\n";
  inf += "  PE32|" + image_name + "|*\n";
  inf += "  DXE_DEPEX|" + depex_name + "|*\n";
  return inf;
}

bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written to a temporary name and renamed, so an interrupted build leaves no half-written file
// under the final name.
bool WriteFile(const std::string& path, const void* data, size_t size) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: iioinit_package IMAGE.efi\n");
    return 2;
  }
  const std::string image_path = argv[1];
  const size_t slash = image_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : image_path.substr(0, slash);
  const std::string image_name = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
  const std::string depex_name = std::string(kBaseName) + ".depex";

  Bytes image;
  if (!ReadFile(image_path, &image) || image.empty()) {
    std::fprintf(stderr, "iioinit_package: cannot read %s\n", image_path.c_str());
    return 1;
  }
  const Bytes depex = DependencyExpression();
  Bytes ffs;
  if (!BuildFfs(image, depex, &ffs)) {
    std::fprintf(stderr, "iioinit_package: %s is too large for an FFS file\n", image_path.c_str());
    return 1;
  }
  const std::string inf = Inf(image_name, depex_name);
  const std::string base = folder + "/" + kBaseName;
  if (!WriteFile(base + ".depex", depex.data(), depex.size()) || !WriteFile(base + ".ffs", ffs.data(), ffs.size()) ||
      !WriteFile(base + ".inf", inf.data(), inf.size())) {
    std::fprintf(stderr, "iioinit_package: cannot write the package beside %s\n", image_path.c_str());
    return 1;
  }
  return 0;
}
