// Decoders of the memory variables' shared record formats (offsets as the driver lays them out)
// and their two renderings.
#include "harness/report/memory_variables.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "harness/report/format.h"
#include "memory/memory_info.h"
#include "sim/variables.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kDimmPositions = 8;  // channel n, DIMM m at position 2 n + m

// Reads size bytes at offset as a little-endian number, so 34 12 gives 0x1234. Bytes past the end
// count as zero, which lets the decoders take a variable that is shorter than its format; size
// must not exceed 8.
uint64_t Le(const std::vector<uint8_t>& d, size_t offset, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    if (offset + i < d.size()) v |= uint64_t{d[offset + i]} << (8 * i);
  }
  return v;
}

// Undoes the position formula: position 5 is channel 2, DIMM 1.
std::string Position(size_t e) { return "channel " + std::to_string(e / 2) + " DIMM " + std::to_string(e % 2); }

// Both name and GUID must match, since the same name may exist under another GUID. The result
// points into the report's own list, so it is valid only while that list is unchanged; null means
// the store has no such variable.
const sim::Variable* Find(const Report& r, const char16_t* name, const EFI_GUID& guid) {
  for (const sim::Variable& v : r.variables) {
    if (v.name == name && std::memcmp(&v.guid, &guid, sizeof guid) == 0) return &v;
  }
  return nullptr;
}

// Only a call that returned EFI_SUCCESS counts, so a variable whose writes were all refused is
// shown as not written even though it is in the store.
bool WrittenThisBoot(const Report& r, const sim::Variable& v) {
  for (const sim::SetVariableCall& c : r.variable_writes) {
    if (c.name == v.name && std::memcmp(&c.guid, &v.guid, sizeof v.guid) == 0 && c.status == EFI_SUCCESS) return true;
  }
  return false;
}

// "MemoryInfo" (137 bytes).
struct MemoryInfoView {
  // The numbers in byte_376 and byte_2 are not offsets in this variable: they are read from
  // offsets 2 and 8, and byte_376 is two bytes wide.
  uint64_t speed_code, byte_376, memory_mb, byte_2;
  struct Dimm {
    uint64_t byte0, byte1, size_mb;
  } dimms[kDimmPositions];
};
MemoryInfoView DecodeMemoryInfo(const std::vector<uint8_t>& d) {
  MemoryInfoView v{Le(d, 0, 2), Le(d, 2, 2), Le(d, 4, 4), Le(d, 8, 1), {}};
  // Entries of 4 bytes follow the 9-byte head. Position 3 starts at 21: one byte at 21, one at 22
  // and the 16-bit size at 23.
  for (size_t e = 0; e < kDimmPositions; ++e) v.dimms[e] = {Le(d, 9 + 4 * e, 1), Le(d, 10 + 4 * e, 1), Le(d, 11 + 4 * e, 2)};
  return v;
}

// "MEMORY DATA" (582 bytes; DIMM entries of 58 bytes from offset 48).
struct SmbiosDimmView {
  bool present;
  uint64_t size_mb, speed, start_kb, end_kb;
};
struct SmbiosView {
  uint64_t byte_3, last_kb, byte_29;
  SmbiosDimmView dimms[kDimmPositions];
};
SmbiosView DecodeSmbios(const std::vector<uint8_t>& d) {
  SmbiosView v{Le(d, 3, 1), Le(d, 25, 4), Le(d, 29, 1), {}};
  for (size_t e = 0; e < kDimmPositions; ++e) {
    // Position 2, for example, starts at 48 + 58 * 2 = 164.
    const size_t at = 48 + 58 * e;
    const uint64_t size16 = Le(d, at + 2, 2);
    // In SMBIOS, a 16-bit size of 0x7FFF means that the real size is in the 32-bit extended field,
    // here at +8. A 32768 MB DIMM does not fit below that marker and so takes this path. The first
    // word being 64 is what marks the position as present.
    v.dimms[e] = {Le(d, at, 2) == 64, size16 == 0x7FFF ? Le(d, at + 8, 4) : size16, Le(d, at + 6, 2), Le(d, at + 29, 4),
                  Le(d, at + 33, 4)};
  }
  return v;
}

// Common first line for all three variables: name, size in bytes, attributes and whether this boot
// wrote it.
std::string Header(const Report& r, const sim::Variable& v) {
  return "\"" + sim::NarrowName(v.name) + "\"  " + std::to_string(v.data.size()) + " B  " +
         VariableAttributesText(v.attributes) + "  " + (WrittenThisBoot(r, v) ? "written by this boot" : "not written by this boot");
}

std::string Mb(uint64_t mb) { return std::to_string(mb) + " MB"; }

}  // namespace

// Looks up the three variables first, so that the heading is not printed over an empty section,
// then prints a block for each one found. The decoders do not check sizes; a short variable shows
// zeros in the missing fields.
std::string RenderMemoryVariablesHuman(const Report& r) {
  const sim::Variable* info = Find(r, u"MemoryInfo", kMemoryInfoHobGuid);
  const sim::Variable* nvram = Find(r, u"MrcNvramData", kMrcNvramDataGuid);
  const sim::Variable* smbios = Find(r, u"MEMORY DATA", kSmbiosMemoryDataGuid);
  if (!info && !nvram && !smbios) return "";
  std::ostringstream out;
  out << "\nMemory variables (the store at the end)\n";
  char line[160];
  if (info) {
    const MemoryInfoView v = DecodeMemoryInfo(info->data);
    out << "  " << Header(r, *info) << "\n";
    out << "    speed code " << v.speed_code << ", byte 376 " << Hex(v.byte_376) << ", memory " << Mb(v.memory_mb)
        << ", byte 2 " << Hex(v.byte_2) << "\n";
    for (size_t e = 0; e < kDimmPositions; ++e) {
      // The temporary strings behind these c_str() pointers live until the end of the statement,
      // so they must be formatted here and not stored. The casts make the arguments fit %llX
      // whatever type uint64_t is on the platform.
      std::snprintf(line, sizeof line, "    %-18s bytes %02llX %02llX  %s\n", Position(e).c_str(),
                    static_cast<unsigned long long>(v.dimms[e].byte0), static_cast<unsigned long long>(v.dimms[e].byte1),
                    Mb(v.dimms[e].size_mb).c_str());
      out << line;
    }
  }
  if (nvram) {
    out << "  " << Header(r, *nvram) << "\n";
    // Recognised by size alone; the contents are not examined or printed.
    if (nvram->data.size() == kMrcNvramImageSize) {
      out << "    training data image: " << kMrcNvramHeaderSize << "-byte header and one " << kMrcNvramBlockSize
          << "-byte block\n";
    } else {
      out << "    not the " << kMrcNvramImageSize << "-byte training data image\n";
    }
  }
  if (smbios) {
    const SmbiosView v = DecodeSmbios(smbios->data);
    out << "  " << Header(r, *smbios) << "\n";
    out << "    last address " << Hex(v.last_kb, 8) << " KB, byte 3 " << v.byte_3 << ", byte 29 " << v.byte_29 << "\n";
    for (size_t e = 0; e < kDimmPositions; ++e) {
      const SmbiosDimmView& d = v.dimms[e];
      // An absent position still gets a row, so the listing has eight rows whatever is fitted, but
      // its other fields are not shown.
      if (!d.present) {
        std::snprintf(line, sizeof line, "    %-18s absent\n", Position(e).c_str());
      } else {
        std::snprintf(line, sizeof line, "    %-18s %-9s %4llu MT/s  KB %s..%s\n", Position(e).c_str(), Mb(d.size_mb).c_str(),
                      static_cast<unsigned long long>(d.speed), Hex(d.start_kb, 8).c_str(), Hex(d.end_kb, 8).c_str());
      }
      out << line;
    }
  }
  return out.str();
}

// JSON counterpart of the text section, using the same lookups and decoders. With none of the
// variables in the store it returns an empty object, not null.
ojson MemoryVariablesJson(const Report& r) {
  ojson doc = ojson::object();
  const auto header = [&](const sim::Variable& v) {
    return ojson{{"size", v.data.size()},
                 {"attributes", Hex(v.attributes)},
                 {"written", WrittenThisBoot(r, v)}};
  };
  if (const sim::Variable* info = Find(r, u"MemoryInfo", kMemoryInfoHobGuid)) {
    const MemoryInfoView v = DecodeMemoryInfo(info->data);
    ojson j = header(*info);
    j["speed_code"] = v.speed_code;
    j["byte_376"] = v.byte_376;
    j["memory_mb"] = v.memory_mb;
    j["byte_2"] = v.byte_2;
    ojson dimms = ojson::array();
    for (size_t e = 0; e < kDimmPositions; ++e) {
      dimms.push_back({{"channel", e / 2}, {"dimm", e % 2}, {"byte_0", v.dimms[e].byte0}, {"byte_1", v.dimms[e].byte1},
                       {"size_mb", v.dimms[e].size_mb}});
    }
    j["dimms"] = dimms;
    doc["MemoryInfo"] = j;
  }
  if (const sim::Variable* nvram = Find(r, u"MrcNvramData", kMrcNvramDataGuid)) {
    ojson j = header(*nvram);
    // True when the size is that of the training data image; like the text form, it says nothing
    // about the contents.
    j["image"] = nvram->data.size() == kMrcNvramImageSize;
    doc["MrcNvramData"] = j;
  }
  if (const sim::Variable* smbios = Find(r, u"MEMORY DATA", kSmbiosMemoryDataGuid)) {
    const SmbiosView v = DecodeSmbios(smbios->data);
    ojson j = header(*smbios);
    // Addresses are hex strings, while sizes and speeds are plain numbers.
    j["last_address_kb"] = Hex(v.last_kb);
    ojson dimms = ojson::array();
    for (size_t e = 0; e < kDimmPositions; ++e) {
      const SmbiosDimmView& d = v.dimms[e];
      ojson dimm = {{"channel", e / 2}, {"dimm", e % 2}, {"present", d.present}};
      // An absent position carries just its channel, DIMM number and "present": false, so a reader
      // must test that member before using the others.
      if (d.present) {
        dimm["size_mb"] = d.size_mb;
        dimm["speed"] = d.speed;
        dimm["start_kb"] = Hex(d.start_kb);
        dimm["end_kb"] = Hex(d.end_kb);
      }
      dimms.push_back(dimm);
    }
    j["dimms"] = dimms;
    doc["MEMORY DATA"] = j;
  }
  return doc;
}

}  // namespace harness
