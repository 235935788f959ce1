// Checks of the built firmware image IioInitDriver.efi and of the objects it is linked from, read
// with a small PE/COFF parser of its own (Microsoft PE/COFF format), so that the result does not
// depend on the tools that built the image.
//
// The image path can be overridden with IIOINIT_IMAGE_PATH, to run the checks against another file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// PE/COFF constants.
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint32_t kSectionMemExecute = 0x20000000;
constexpr uint32_t kSectionMemWrite = 0x80000000;
constexpr uint32_t kSectionUninitializedData = 0x00000080;
constexpr size_t kImportDirectory = 1;
constexpr size_t kBaseRelocationDirectory = 5;
constexpr size_t kBoundImportDirectory = 11;
constexpr size_t kDelayImportDirectory = 13;
constexpr size_t kCoffFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kImportDescriptorSize = 20;

// Little-endian reads that fail instead of stepping outside the buffer.
class Bytes {
 public:
  explicit Bytes(std::vector<uint8_t> data) : data_(std::move(data)) {}

  size_t size() const { return data_.size(); }

  template <typename T>
  std::optional<T> Read(size_t offset) const {
    if (offset > data_.size() || data_.size() - offset < sizeof(T)) return std::nullopt;
    T value{};
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(data_[offset + i]) << (8 * i));
    return value;
  }

  std::optional<std::string> Text(size_t offset, size_t max_length) const {
    if (offset > data_.size() || data_.size() - offset < max_length) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data_.data() + offset), max_length);
    text.resize(strnlen(text.c_str(), max_length));
    return text;
  }

 private:
  std::vector<uint8_t> data_;
};

struct Section {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct CoffHeader {
  uint16_t machine = 0;
  uint16_t section_count = 0;
  uint32_t symbol_table_offset = 0;
  uint32_t symbol_count = 0;
  uint16_t optional_header_size = 0;
  uint16_t characteristics = 0;
};

struct PeImage {
  CoffHeader coff;
  uint16_t magic = 0;
  uint32_t entry_point = 0;
  uint32_t size_of_image = 0;
  uint16_t subsystem = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
};

std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::optional<CoffHeader> ParseCoffHeader(const Bytes& bytes, size_t offset) {
  auto machine = bytes.Read<uint16_t>(offset);
  auto sections = bytes.Read<uint16_t>(offset + 2);
  auto symbols_at = bytes.Read<uint32_t>(offset + 8);
  auto symbols = bytes.Read<uint32_t>(offset + 12);
  auto optional_size = bytes.Read<uint16_t>(offset + 16);
  auto characteristics = bytes.Read<uint16_t>(offset + 18);
  if (!machine || !sections || !symbols_at || !symbols || !optional_size || !characteristics) return std::nullopt;
  return CoffHeader{*machine, *sections, *symbols_at, *symbols, *optional_size, *characteristics};
}

// A section name of eight characters fills the field without a terminator; a longer name in an
// object file is "/n", n the decimal offset in the string table after the symbol table.
std::optional<std::string> SectionName(const Bytes& bytes, const CoffHeader& coff, size_t field) {
  auto name = bytes.Text(field, 8);
  if (!name || name->empty() || (*name)[0] != '/' || coff.symbol_table_offset == 0) return name;
  const size_t string_table = size_t{coff.symbol_table_offset} + size_t{coff.symbol_count} * 18;
  const size_t at = string_table + std::strtoul(name->c_str() + 1, nullptr, 10);
  if (at >= bytes.size()) return std::nullopt;
  return bytes.Text(at, std::min<size_t>(bytes.size() - at, 256));
}

std::optional<std::vector<Section>> ParseSections(const Bytes& bytes, const CoffHeader& coff, size_t table) {
  std::vector<Section> sections;
  for (size_t i = 0; i < coff.section_count; ++i) {
    const size_t header = table + i * kSectionHeaderSize;
    auto name = SectionName(bytes, coff, header);
    auto virtual_size = bytes.Read<uint32_t>(header + 8);
    auto virtual_address = bytes.Read<uint32_t>(header + 12);
    auto raw_size = bytes.Read<uint32_t>(header + 16);
    auto raw_offset = bytes.Read<uint32_t>(header + 20);
    auto characteristics = bytes.Read<uint32_t>(header + 36);
    if (!name || !virtual_size || !virtual_address || !raw_size || !raw_offset || !characteristics) return std::nullopt;
    sections.push_back({*name, *virtual_size, *virtual_address, *raw_size, *raw_offset, *characteristics});
  }
  return sections;
}

// MS-DOS stub with e_lfanew at 0x3C, "PE\0\0", the COFF header, the PE32+ optional header (data
// directories from offset 112), then the section table.
std::optional<PeImage> ParsePeImage(const Bytes& bytes, std::string* error) {
  if (bytes.Read<uint16_t>(0) != uint16_t{0x5A4D}) return *error = "no MZ signature", std::nullopt;
  auto pe_offset = bytes.Read<uint32_t>(0x3C);
  if (!pe_offset || bytes.Read<uint32_t>(*pe_offset) != uint32_t{0x00004550}) return *error = "no PE signature", std::nullopt;
  PeImage image;
  auto coff = ParseCoffHeader(bytes, *pe_offset + 4);
  if (!coff) return *error = "truncated COFF header", std::nullopt;
  image.coff = *coff;
  const size_t optional = *pe_offset + 4 + kCoffFileHeaderSize;
  auto magic = bytes.Read<uint16_t>(optional);
  if (!magic) return *error = "truncated optional header", std::nullopt;
  image.magic = *magic;
  if (image.magic != kPe32PlusMagic) return image;  // the rest of the layout is PE32+ only
  auto entry = bytes.Read<uint32_t>(optional + 16);
  auto size_of_image = bytes.Read<uint32_t>(optional + 56);
  auto subsystem = bytes.Read<uint16_t>(optional + 68);
  auto directory_count = bytes.Read<uint32_t>(optional + 108);
  if (!entry || !size_of_image || !subsystem || !directory_count) return *error = "truncated optional header", std::nullopt;
  image.entry_point = *entry;
  image.size_of_image = *size_of_image;
  image.subsystem = *subsystem;
  if (112 + size_t{*directory_count} * 8 > coff->optional_header_size) return *error = "data directories overrun", std::nullopt;
  for (size_t i = 0; i < *directory_count; ++i) {
    auto rva = bytes.Read<uint32_t>(optional + 112 + i * 8);
    auto size = bytes.Read<uint32_t>(optional + 116 + i * 8);
    if (!rva || !size) return *error = "truncated data directory", std::nullopt;
    image.directories.push_back({*rva, *size});
  }
  auto sections = ParseSections(bytes, *coff, optional + coff->optional_header_size);
  if (!sections) return *error = "truncated section table", std::nullopt;
  image.sections = *sections;
  return image;
}

DataDirectory Directory(const PeImage& image, size_t index) {
  return index < image.directories.size() ? image.directories[index] : DataDirectory{};
}

const Section* SectionContaining(const PeImage& image, uint32_t rva) {
  for (const Section& s : image.sections) {
    if (rva >= s.virtual_address && rva - s.virtual_address < std::max(s.virtual_size, s.raw_size)) return &s;
  }
  return nullptr;
}

std::optional<size_t> RvaToFileOffset(const PeImage& image, uint32_t rva) {
  const Section* s = SectionContaining(image, rva);
  if (s == nullptr || rva - s->virtual_address >= s->raw_size) return std::nullopt;
  return size_t{s->raw_offset} + (rva - s->virtual_address);
}

// The images the build links from the driver's sources, relative to the build directory: the -O2
// image and the one optimised for size. Each is checked alike.
std::vector<std::string> ImageFiles() {
  if (const char* overridden = std::getenv("IIOINIT_IMAGE_PATH")) return {overridden};
  return {"IioInitDriver.efi", "size/IioInitDriver.efi"};
}

std::filesystem::path ImagePath(const std::string& file) {
  const std::filesystem::path path(file);
  return path.is_absolute() ? path : std::filesystem::path(IIOINIT_BINARY_DIR) / path;
}

class PeImageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
#ifndef IIOINIT_IMAGE_BUILT
    GTEST_SKIP() << "the firmware image is not built in this configuration (IIOINIT_BUILD_IMAGE=OFF)";
#endif
    path_ = ImagePath(GetParam());
    auto bytes = ReadFile(path_);
    ASSERT_TRUE(bytes) << "cannot read " << path_;
    bytes_.emplace(std::move(*bytes));
    std::string error;
    auto image = ParsePeImage(*bytes_, &error);
    ASSERT_TRUE(image) << path_ << ": " << error;
    image_ = std::move(*image);
  }

  std::filesystem::path path_;
  std::optional<Bytes> bytes_;
  PeImage image_;
};

INSTANTIATE_TEST_SUITE_P(Images, PeImageTest, ::testing::ValuesIn(ImageFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           if (info.param == "IioInitDriver.efi") return std::string("O2");
                           if (info.param == "size/IioInitDriver.efi") return std::string("SizeOptimised");
                           return "Image" + std::to_string(info.index);
                         });

TEST_P(PeImageTest, IsAnX64Pe32PlusBootServiceDriver) {
  EXPECT_EQ(image_.coff.machine, kMachineX64);
  EXPECT_EQ(image_.magic, kPe32PlusMagic);
  EXPECT_EQ(image_.subsystem, kSubsystemEfiBootServiceDriver);
  EXPECT_NE(image_.coff.characteristics & kFileExecutableImage, 0) << "not marked executable";
}

// The firmware loads the image wherever the pool has room, so it must carry its base relocations.
TEST_P(PeImageTest, CanBeLoadedAtAnyAddress) {
  EXPECT_EQ(image_.coff.characteristics & kFileRelocsStripped, 0) << "relocations stripped";
  EXPECT_NE(Directory(image_, kBaseRelocationDirectory).size, 0u) << "no base relocations";
}

// Anything imported would have to come from a DLL the firmware does not have.
TEST_P(PeImageTest, ImportsNothing) {
  EXPECT_EQ(Directory(image_, kBoundImportDirectory).size, 0u);
  EXPECT_EQ(Directory(image_, kDelayImportDirectory).size, 0u);
  const DataDirectory imports = Directory(image_, kImportDirectory);
  if (imports.size == 0) return;
  // A present directory may only hold the all-zero terminating descriptor.
  auto at = RvaToFileOffset(image_, imports.rva);
  ASSERT_TRUE(at) << "import directory outside the file";
  for (size_t i = 0; i < kImportDescriptorSize; i += 4) {
    EXPECT_EQ(bytes_->Read<uint32_t>(*at + i), uint32_t{0}) << "an import descriptor is present";
  }
}

TEST_P(PeImageTest, EntryPointIsInExecutableCode) {
  ASSERT_NE(image_.entry_point, 0u);
  const Section* text = SectionContaining(image_, image_.entry_point);
  ASSERT_NE(text, nullptr) << "entry point outside every section";
  EXPECT_NE(text->characteristics & kSectionMemExecute, 0u) << "entry point in non-executable section " << text->name;
  EXPECT_LT(image_.entry_point - text->virtual_address, text->raw_size) << "entry point beyond the section's file data";
}

// Sections lie within the file and the image, no section is both writable and executable (firmware
// memory protection maps code read-only), and nothing of the C runtime's initialiser tables is left:
// nothing in the image would run static constructors.
TEST_P(PeImageTest, SectionsAreSound) {
  ASSERT_FALSE(image_.sections.empty());
  for (const Section& s : image_.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name.rfind(".CRT", 0), std::string::npos) << "C runtime initialiser section";
    EXPECT_FALSE((s.characteristics & kSectionMemExecute) && (s.characteristics & kSectionMemWrite)) << "writable code";
    EXPECT_LE(uint64_t{s.virtual_address} + s.virtual_size, image_.size_of_image);
    if ((s.characteristics & kSectionUninitializedData) == 0) {
      EXPECT_LE(uint64_t{s.raw_offset} + s.raw_size, bytes_->size()) << "section data beyond the end of the file";
    }
  }
}

// lld-link folds .CRT$XC* (constructor pointers) into .rdata, so static constructors are only
// visible in the objects: none of those linked may contribute to the initialiser or terminator
// tables. The build lists them beside the image, in IMAGE.objects (an image given through
// IIOINIT_IMAGE_PATH without such a list is held to the objects of the build's own image).
TEST_P(PeImageTest, NoObjectHasStaticInitialisers) {
  std::filesystem::path list = path_.string() + ".objects";
  if (!std::filesystem::exists(list)) list = std::filesystem::path(IIOINIT_BINARY_DIR) / "IioInitDriver.efi.objects";
  std::ifstream objects(list);
  ASSERT_TRUE(objects) << "cannot read " << list;
  size_t checked = 0;
  for (std::string path; std::getline(objects, path);) {
    if (path.empty()) continue;
    SCOPED_TRACE(path);
    auto bytes = ReadFile(path);
    ASSERT_TRUE(bytes);
    auto coff = ParseCoffHeader(*bytes, 0);
    ASSERT_TRUE(coff);
    EXPECT_EQ(coff->machine, kMachineX64);
    auto sections = ParseSections(*bytes, *coff, kCoffFileHeaderSize + coff->optional_header_size);
    ASSERT_TRUE(sections);
    for (const Section& s : *sections) {
      EXPECT_NE(s.name.rfind(".CRT$XC", 0), 0u) << "static constructor in section " << s.name;
      EXPECT_NE(s.name.rfind(".CRT$XT", 0), 0u) << "static terminator in section " << s.name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "no objects listed in " << list;
}

}  // namespace
