// Checks of the firmware-build package beside the shipped image (size/IioInitDriver.ffs, .depex and
// .inf): the FFS file read by a decoder of its own, written from the PI firmware-file-system and
// dependency-expression formats, and the same file read by UEFIExtract (Debian package uefitool-cli),
// the reader firmware engineers use, inside a firmware volume built here.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The protocols whose producers must have run before the driver can start, as their GUIDs are
// published: EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL and EFI_S3_SAVE_STATE_PROTOCOL.
const std::string kRootBridgeIo = "2F707EBB-4A1A-11D4-9A38-0090273FC14D";
const std::string kS3SaveState = "E857CAF6-C046-45DC-BE3F-EE0765FBA887";
// The driver's own platform-data protocol: installed by the entry point, so never a dependency.
const std::string kIioPlatformData = "B980C346-4A52-4A3B-9AE3-2871EFE451B5";
const std::string kFileGuid = "B0016F13-1DFA-4A6C-82F0-945E1FA30080";

std::optional<Bytes> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A GUID as it is stored: Data1 (4 bytes), Data2, Data3 (2 bytes each), little-endian, then 8 bytes.
std::string GuidAt(const Bytes& bytes, size_t at) {
  char text[37];
  auto le = [&](size_t offset, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + offset + i];
    return value;
  };
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le(0, 4), le(4, 2), le(6, 2),
                bytes[at + 8], bytes[at + 9], bytes[at + 10], bytes[at + 11], bytes[at + 12], bytes[at + 13],
                bytes[at + 14], bytes[at + 15]);
  return text;
}

uint32_t Size24(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16;
}

uint8_t Sum8(const Bytes& bytes, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

struct FfsFile {
  std::string name;
  uint8_t header_checksum = 0;
  uint8_t data_checksum = 0;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint8_t state = 0;
  std::vector<std::pair<uint8_t, Bytes>> sections;  // type, body
  std::string error;
};

// EFI_FFS_FILE_HEADER (24 bytes) then EFI_COMMON_SECTION_HEADERs, each on a 4-byte boundary.
FfsFile DecodeFfs(const Bytes& bytes) {
  FfsFile file;
  if (bytes.size() < 24) return file.error = "shorter than a file header", file;
  file.name = GuidAt(bytes, 0);
  file.header_checksum = bytes[16];
  file.data_checksum = bytes[17];
  file.type = bytes[18];
  file.attributes = bytes[19];
  file.size = Size24(bytes, 20);
  file.state = bytes[23];
  if (file.size != bytes.size()) return file.error = "size field differs from the file's length", file;
  for (size_t at = 24; at < bytes.size();) {
    if (at % 4 != 0) at += 4 - at % 4;
    if (at == bytes.size()) break;
    if (bytes.size() - at < 4) return file.error = "truncated section header", file;
    const uint32_t size = Size24(bytes, at);
    if (size < 4 || size > bytes.size() - at) return file.error = "section size out of the file", file;
    file.sections.emplace_back(bytes[at + 3], Bytes(bytes.begin() + at + 4, bytes.begin() + at + size));
    at += size;
  }
  return file;
}

// A decoded dependency expression: its instructions, and its value for a set of installed protocols.
struct Depex {
  std::vector<std::string> instructions;  // "PUSH guid", "AND", ... in order
  std::string error;

  // The expression's value once the protocols given are installed.
  std::optional<bool> Evaluate(const std::set<std::string>& installed) const {
    std::vector<bool> stack;
    for (const std::string& instruction : instructions) {
      if (instruction.rfind("PUSH ", 0) == 0) {
        stack.push_back(installed.count(instruction.substr(5)) != 0);
      } else if (instruction == "AND" || instruction == "OR") {
        if (stack.size() < 2) return std::nullopt;
        const bool b = stack.back();
        stack.pop_back();
        const bool a = stack.back();
        stack.back() = instruction == "AND" ? (a && b) : (a || b);
      } else if (instruction == "NOT") {
        if (stack.empty()) return std::nullopt;
        stack.back() = !stack.back();
      } else if (instruction == "TRUE" || instruction == "FALSE") {
        stack.push_back(instruction == "TRUE");
      } else if (instruction == "END") {
        return stack.size() == 1 ? std::optional<bool>(stack.back()) : std::nullopt;
      } else {
        return std::nullopt;  // BEFORE, AFTER, SOR: not expected in this driver's expression
      }
    }
    return std::nullopt;  // no END
  }
};

// Opcodes: BEFORE 00, AFTER 01, PUSH 02, AND 03, OR 04, NOT 05, TRUE 06, FALSE 07, END 08, SOR 09.
// BEFORE, AFTER and PUSH carry a GUID; END must be the last byte.
Depex DecodeDepex(const Bytes& bytes) {
  static const std::map<uint8_t, std::string> kNames = {{0x00, "BEFORE"}, {0x01, "AFTER"}, {0x02, "PUSH"},
                                                        {0x03, "AND"},    {0x04, "OR"},    {0x05, "NOT"},
                                                        {0x06, "TRUE"},   {0x07, "FALSE"}, {0x08, "END"},
                                                        {0x09, "SOR"}};
  Depex depex;
  for (size_t at = 0; at < bytes.size();) {
    auto name = kNames.find(bytes[at]);
    if (name == kNames.end()) return depex.error = "unknown opcode", depex;
    if (bytes[at] <= 0x02) {
      if (bytes.size() - at < 17) return depex.error = "truncated GUID operand", depex;
      depex.instructions.push_back(name->second + " " + GuidAt(bytes, at + 1));
      at += 17;
    } else {
      depex.instructions.push_back(name->second);
      ++at;
      if (name->second == "END" && at != bytes.size()) return depex.error = "bytes after END", depex;
    }
  }
  return depex;
}

Bytes Utf16Z(const std::string& text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

class FfsPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef IIOINIT_IMAGE_BUILT
    GTEST_SKIP() << "the firmware image is not built in this configuration (IIOINIT_BUILD_IMAGE=OFF)";
#endif
    const fs::path folder = fs::path(IIOINIT_BINARY_DIR) / "size";
    auto ffs = ReadFile(folder / "IioInitDriver.ffs");
    auto image = ReadFile(folder / "IioInitDriver.efi");
    auto depex = ReadFile(folder / "IioInitDriver.depex");
    ASSERT_TRUE(ffs && image && depex) << "package files missing in " << folder;
    ffs_ = *ffs;
    image_ = *image;
    depex_ = *depex;
    inf_ = ReadText(folder / "IioInitDriver.inf");
    folder_ = folder;
  }

  const Bytes* Section(const FfsFile& file, uint8_t type) {
    for (const auto& [section_type, body] : file.sections) {
      if (section_type == type) return &body;
    }
    return nullptr;
  }

  fs::path folder_;
  Bytes ffs_, image_, depex_;
  std::string inf_;
};

TEST_F(FfsPackageTest, IsADriverFileWithValidChecksums) {
  const FfsFile file = DecodeFfs(ffs_);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.name, kFileGuid);
  EXPECT_EQ(file.type, 0x07) << "EFI_FV_FILETYPE_DRIVER";
  EXPECT_EQ(file.attributes, 0x40) << "FFS_ATTRIB_CHECKSUM only: no large file, fixed place or alignment";
  // The header sums to zero with State and the data checksum taken as zero.
  EXPECT_EQ(static_cast<uint8_t>(Sum8(ffs_, 0, 24) - file.state - file.data_checksum), 0);
  // With FFS_ATTRIB_CHECKSUM the data checksum makes the bytes after the header sum to zero.
  EXPECT_EQ(static_cast<uint8_t>(Sum8(ffs_, 24, ffs_.size()) + file.data_checksum), 0);
  EXPECT_EQ(file.state, 0x07) << "header construction, header valid, data valid (erased bits read as 0)";
}

TEST_F(FfsPackageTest, HoldsTheImageItsDependencyAndItsName) {
  const FfsFile file = DecodeFfs(ffs_);
  ASSERT_EQ(file.error, "");
  std::multiset<uint8_t> types;
  for (const auto& section : file.sections) types.insert(section.first);
  EXPECT_EQ(types, (std::multiset<uint8_t>{0x10, 0x13, 0x15})) << "one PE32, one DXE_DEPEX, one user-interface section";
  const Bytes* pe32 = Section(file, 0x10);
  ASSERT_NE(pe32, nullptr);
  EXPECT_TRUE(*pe32 == image_) << "the PE32 section is not the shipped image byte for byte";
  const Bytes* ui = Section(file, 0x15);
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(*ui, Utf16Z("IioInitDriver"));
  const Bytes* depex = Section(file, 0x13);
  ASSERT_NE(depex, nullptr);
  EXPECT_EQ(*depex, depex_) << "the DXE_DEPEX section differs from IioInitDriver.depex";
}

// The dispatcher starts the driver only once both protocols are installed, and the expression does
// not wait for the driver's own protocol.
TEST_F(FfsPackageTest, DependencyExpressionNeedsRootBridgeIoAndS3SaveState) {
  const Depex depex = DecodeDepex(depex_);
  ASSERT_EQ(depex.error, "");
  EXPECT_EQ(depex.instructions,
            (std::vector<std::string>{"PUSH " + kRootBridgeIo, "PUSH " + kS3SaveState, "AND", "END"}));
  struct Case {
    std::set<std::string> installed;
    bool starts;
  };
  const Case cases[] = {
      {{}, false},
      {{kRootBridgeIo}, false},
      {{kS3SaveState}, false},
      {{kIioPlatformData}, false},
      {{kRootBridgeIo, kS3SaveState}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.installed));
    EXPECT_EQ(depex.Evaluate(c.installed), std::optional<bool>(c.starts));
  }
}

std::string InfValue(const std::string& inf, const std::string& key) {
  std::istringstream lines(inf);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.find('#') == 0) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    if (trim(line.substr(0, equals)) == key) return trim(line.substr(equals + 1));
  }
  return "";
}

// The binary INF a platform build lists: a DXE driver of the FFS file's name, whose binaries are
// the image and the expression beside it.
TEST_F(FfsPackageTest, InfNamesTheImageAndTheExpression) {
  EXPECT_EQ(InfValue(inf_, "FILE_GUID"), kFileGuid);
  EXPECT_EQ(InfValue(inf_, "BASE_NAME"), "IioInitDriver");
  EXPECT_EQ(InfValue(inf_, "MODULE_TYPE"), "DXE_DRIVER");
  EXPECT_NE(InfValue(inf_, "INF_VERSION"), "");
  const size_t binaries = inf_.find("[Binaries.X64]");
  ASSERT_NE(binaries, std::string::npos);
  std::istringstream lines(inf_.substr(binaries));
  std::map<std::string, std::string> files;
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.find('[') == std::string::npos) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.empty() || line[0] == '#') continue;
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    files[line.substr(0, bar)] = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(folder_ / files["PE32"]), std::optional<Bytes>(image_));
  EXPECT_EQ(ReadFile(folder_ / files["DXE_DEPEX"]), std::optional<Bytes>(depex_));
}

// A firmware volume holding the file as a flash part does (PI firmware volume header, FFS2 file
// system, erase polarity 1, so the file's State stored inverted and free space 0xFF).
Bytes FirmwareVolume(Bytes file) {
  constexpr size_t kHeaderLength = 72;  // 56-byte header, one block-map entry and its terminator
  constexpr size_t kBlockSize = 0x1000;
  file[23] = static_cast<uint8_t>(~file[23]);
  while (file.size() % 8 != 0) file.push_back(0xFF);
  const size_t length = (kHeaderLength + file.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
  Bytes volume(length, 0xFF);
  auto put = [&](size_t at, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) volume[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  std::fill(volume.begin(), volume.begin() + kHeaderLength, 0);
  // EFI_FIRMWARE_FILE_SYSTEM2_GUID 8C8CE578-8A3D-4F1C-9935-896185C32DD3
  const uint8_t ffs2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                            0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  std::copy(ffs2, ffs2 + 16, volume.begin() + 16);
  put(32, length, 8);
  put(40, 0x4856465F, 4);  // "_FVH"
  // Read enabled and readable, memory mapped, erase polarity 1, 8-byte file alignment.
  put(44, 0x00000002 | 0x00000004 | 0x00000400 | 0x00000800 | (3u << 16), 4);
  put(48, kHeaderLength, 2);
  put(55, 2, 1);  // revision
  put(56, length / kBlockSize, 4);
  put(60, kBlockSize, 4);
  uint16_t sum = 0;
  for (size_t i = 0; i < kHeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (volume[i] | volume[i + 1] << 8));
  put(50, static_cast<uint16_t>(0x10000 - sum), 2);
  std::copy(file.begin(), file.end(), volume.begin() + kHeaderLength);
  return volume;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fs::path FindInDump(const fs::path& dump, const std::string& folder_suffix) {
  for (const auto& entry : fs::recursive_directory_iterator(dump)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.size() >= folder_suffix.size() &&
        name.compare(name.size() - folder_suffix.size(), folder_suffix.size(), folder_suffix) == 0) {
      return entry.path();
    }
  }
  return {};
}

TEST_F(FfsPackageTest, UefiExtractFindsTheDriverAndItsSections) {
  char pattern[] = "/tmp/iioinit-ffs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path work = pattern;
  const fs::path volume_path = work / "volume.bin";
  {
    const Bytes volume = FirmwareVolume(ffs_);
    std::ofstream out(volume_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
    ASSERT_TRUE(out.good());
  }
  const CommandResult run = RunCommand("cd '" + work.string() + "' && UEFIExtract volume.bin all 2>&1");
  ASSERT_NE(run.status, 127) << "UEFIExtract not found: install the uefitool-cli package (scripts/setup.sh)";
  EXPECT_EQ(run.status, 0) << run.output;
  // UEFIExtract prints every fault it finds (checksums, sizes, states). The one line it prints here
  // says the volume has no reset-vector file, which only a boot volume has.
  std::istringstream messages(run.output);
  for (std::string line; std::getline(messages, line);) {
    if (line.empty() || line.find("Volume Top File") != std::string::npos) continue;
    ADD_FAILURE() << "UEFIExtract: " << line;
  }

  const std::string report = ReadText(work / "volume.bin.report.txt");
  EXPECT_NE(report.find("DXE driver"), std::string::npos) << report;
  EXPECT_NE(report.find(kFileGuid + " | IioInitDriver"), std::string::npos) << report;
  for (const char* section : {"DXE dependency section", "PE32 image section", "UI section"}) {
    EXPECT_NE(report.find(section), std::string::npos) << section << " not found in\n" << report;
  }

  const fs::path dump = work / "volume.bin.dump";
  const fs::path file_folder = FindInDump(dump, " IioInitDriver");
  ASSERT_FALSE(file_folder.empty()) << "no dump folder of the driver file";
  const std::string file_info = ReadText(file_folder / "info.txt");
  EXPECT_NE(file_info.find("Subtype: DXE driver"), std::string::npos) << file_info;
  EXPECT_NE(file_info.find("Header checksum: "), std::string::npos) << file_info;
  EXPECT_EQ(file_info.find("invalid"), std::string::npos) << file_info;
  EXPECT_NE(file_info.find("Data checksum: "), std::string::npos) << file_info;

  const std::string depex_info = ReadText(FindInDump(file_folder, " DXE dependency section") / "info.txt");
  EXPECT_NE(depex_info.find("Parsed expression:\nPUSH " + kRootBridgeIo + "\nPUSH " + kS3SaveState + "\nAND\nEND"),
            std::string::npos)
      << depex_info;
  EXPECT_EQ(ReadFile(FindInDump(file_folder, " PE32 image section") / "body.bin"), std::optional<Bytes>(image_));
  EXPECT_NE(ReadText(FindInDump(file_folder, " UI section") / "info.txt").find("Text: IioInitDriver"), std::string::npos);

  fs::remove_all(work);
}

}  // namespace
