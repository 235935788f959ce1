// The CPU enumeration and DMAR data providers: see dmar_data.h.
#include "sim/dmar_data.h"

#include <cstring>
#include <string>

#include "sim/machine.h"

namespace sim {
namespace {

// DMAR table header the VT-d module builds (ACPI header, then Host Address Width and Flags).
constexpr size_t kDmarHeaderSize = 48;
constexpr uint8_t kHostAddressWidth = 45;  // encoded as width - 1
constexpr size_t kRmrrHeaderSize = 24;

// Stores the low bytes of value least significant first, whatever the host's byte order, and needs
// no alignment of p. Put(p, 48, 4) writes 30 00 00 00 in hex. Higher bytes of value are dropped
// silently, and bytes must not exceed 8.
void Put(uint8_t* p, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The inverse of Put. Each byte is widened to 64 bits before the shift, because a shift of 32 or
// more on a plain int would be undefined for the 8-byte base fields.
uint64_t Get(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

// A write past a structure is noticed only if it lands within these 16 bytes and changes one of
// them from the fill value.
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xDB;

// The protocol's function pointers carry no context, so this plain function finds the provider
// through the current Machine. This is passed on so that GetEntry can compare it with its own
// protocol.
EFI_STATUS EFIAPI CpuGetEntry(CPU_ENUMERATION_PROTOCOL* This, UINT32 Index, UINT32* EntryId, UINT32* ThreadCount,
                              VOID* Reserved1, VOID* Reserved2) {
  (void)Reserved1;
  (void)Reserved2;
  return Machine::Current().cpu_enumeration().GetEntry(This, Index, EntryId, ThreadCount);
}

// One function per table slot, since these members take no argument that could tell them apart.
// The number passed selects both the call counter and the block, so it has to agree with the block
// enum.
VOID* EFIAPI DmarMember0() { return Machine::Current().dmar_data().Member(0); }
VOID* EFIAPI DmarMember1() { return Machine::Current().dmar_data().Member(1); }
VOID* EFIAPI DmarMember2() { return Machine::Current().dmar_data().Member(2); }
VOID* EFIAPI DmarMember3() { return Machine::Current().dmar_data().Member(3); }
VOID* EFIAPI DmarMember4() { return Machine::Current().dmar_data().Member(4); }
EFI_STATUS EFIAPI DmarMember5(VOID** Buffer) { return Machine::Current().dmar_data().GetDeviceScopeBuffer(Buffer); }

}  // namespace

CpuEnumeration::CpuEnumeration(Machine& machine) : machine_(machine) { protocol_.GetEntry = CpuGetEntry; }

EFI_STATUS CpuEnumeration::GetEntry(CPU_ENUMERATION_PROTOCOL* self, UINT32 index, UINT32* id, UINT32* thread_count) {
  EFI_STATUS status = EFI_SUCCESS;
  // Arguments are checked before the index, so a null output with an index past the end answers
  // EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
  if (self != &protocol_ || id == nullptr || thread_count == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (index >= entries_.size()) {
    status = EFI_NOT_FOUND;
  } else {
    *id = entries_[index].id;
    *thread_count = entries_[index].thread_count;
  }
  machine_.trace().Service("CpuEnumeration.GetEntry", {TraceArg::Number("index", index)}, status);
  return status;
}

DmarData::DmarData(Machine& machine) : machine_(machine) {
  // The rows must stay in the order of the block enum, because Publish(), current() and Member()
  // pick blocks by that position while names and sizes come from here.
  const std::pair<const char*, size_t> layout[kBlockCount] = {
      {"DRHD headers", kUnits * kDrhdHeaderSize}, {"DMAR header", kDmarHeaderSize},
      {"ATSR header", kAtsrHeaderSize},          {"RHSA array", kUnits * kRhsaSize},
      {"RMRR header", kRmrrHeaderSize},          {"device-scope buffer", kDeviceScopeRecords * kDeviceScopeRecordSize}};
  for (size_t i = 0; i < kBlockCount; ++i) {
    blocks_[i].name = layout[i].first;
    blocks_[i].size = layout[i].second;
    // The whole block is filled with the guard value first and only the structure's part is then
    // zeroed. For the DMAR header that gives 48 zero bytes followed by 16 guard bytes. The vector
    // is not resized later, so pointers handed out by the members stay valid as long as this
    // object does.
    blocks_[i].bytes.assign(layout[i].second + kGuardBytes, kGuardFill);
    std::memset(blocks_[i].data(), 0, layout[i].second);
  }
  protocol_.GetDrhdHeaders = DmarMember0;
  protocol_.GetDmarHeader = DmarMember1;
  protocol_.GetAtsrHeader = DmarMember2;
  protocol_.GetRhsaArray = DmarMember3;
  protocol_.GetRmrrHeader = DmarMember4;
  protocol_.GetDeviceScopeBuffer = DmarMember5;
}

void DmarData::Publish() {
  // Only the first call writes. A repeated one would put the initial contents back over whatever
  // the driver has changed since.
  if (published_) return;
  published_ = true;
  uint8_t* const drhd_ = blocks_[kDrhd].data();
  uint8_t* const dmar_header_ = blocks_[kDmarHeader].data();
  uint8_t* const atsr_ = blocks_[kAtsr].data();
  uint8_t* const rhsa_ = blocks_[kRhsa].data();
  uint8_t* const rmrr_ = blocks_[kRmrr].data();
  uint8_t* const scopes_ = blocks_[kScopes].data();
  for (size_t i = 0; i < kUnits; ++i) {
    uint8_t* d = drhd_ + i * kDrhdHeaderSize;
    const Drhd& drhd = initial_.drhd[i];
    // Fields go in one by one at their table offsets, so padding in the host structs does not
    // matter. Offset 5 is skipped and keeps the zero from the constructor, as do offsets 4 to 7 of
    // the RHSA entry below. Any change here needs the same change in current().
    Put(d + 0, drhd.type, 2);
    Put(d + 2, drhd.length, 2);
    d[4] = drhd.flags;
    Put(d + 6, drhd.segment, 2);
    Put(d + 8, drhd.base, 8);
    uint8_t* r = rhsa_ + i * kRhsaSize;
    const Rhsa& rhsa = initial_.rhsa[i];
    Put(r + 0, rhsa.type, 2);
    Put(r + 2, rhsa.length, 2);
    Put(r + 8, rhsa.base, 8);
    Put(r + 16, rhsa.domain, 4);
  }
  Put(atsr_ + 0, initial_.atsr.type, 2);
  Put(atsr_ + 2, initial_.atsr.length, 2);
  atsr_[4] = initial_.atsr.flags;
  Put(atsr_ + 6, initial_.atsr.segment, 2);
  for (size_t i = 0; i < kDeviceScopeRecords; ++i) {
    std::memcpy(scopes_ + i * kDeviceScopeRecordSize, initial_.scopes[i].data(), kDeviceScopeRecordSize);
  }
  // The DMAR and RMRR headers are not part of Contents, so their few fixed fields are set here and
  // the rest stays zero.
  std::memcpy(dmar_header_, "DMAR", 4);
  Put(dmar_header_ + 4, kDmarHeaderSize, 4);
  dmar_header_[8] = 1;                      // revision
  // Offset 36 is the first byte after the ACPI header. The width of 45 is stored as 44.
  dmar_header_[36] = kHostAddressWidth - 1;  // Host Address Width
  Put(rmrr_ + 0, 1, 2);                     // RMRR type
  Put(rmrr_ + 2, kRmrrHeaderSize, 2);
}

DmarData::Contents DmarData::current() const {
  // Before Publish() the blocks are still all zero, so decoding them would report empty structures
  // instead of the board's.
  if (!published_) return initial_;
  const uint8_t* const drhd_ = blocks_[kDrhd].data();
  const uint8_t* const atsr_ = blocks_[kAtsr].data();
  const uint8_t* const rhsa_ = blocks_[kRhsa].data();
  const uint8_t* const scopes_ = blocks_[kScopes].data();
  Contents c;
  for (size_t i = 0; i < kUnits; ++i) {
    const uint8_t* d = drhd_ + i * kDrhdHeaderSize;
    // Decodes from the raw bytes, which the driver may have written through the pointers it was
    // given, so the result can be compared with initial() field by field. Bytes that Publish()
    // skips are not read, and a change in them does not show.
    c.drhd[i] = {static_cast<uint16_t>(Get(d, 2)), static_cast<uint16_t>(Get(d + 2, 2)), d[4],
                 static_cast<uint16_t>(Get(d + 6, 2)), Get(d + 8, 8)};
    const uint8_t* r = rhsa_ + i * kRhsaSize;
    c.rhsa[i] = {static_cast<uint16_t>(Get(r, 2)), static_cast<uint16_t>(Get(r + 2, 2)), Get(r + 8, 8),
                 static_cast<uint32_t>(Get(r + 16, 4))};
  }
  c.atsr = {static_cast<uint16_t>(Get(atsr_, 2)), static_cast<uint16_t>(Get(atsr_ + 2, 2)), atsr_[4],
            static_cast<uint16_t>(Get(atsr_ + 6, 2))};
  for (size_t i = 0; i < kDeviceScopeRecords; ++i) {
    std::memcpy(c.scopes[i].data(), scopes_ + i * kDeviceScopeRecordSize, kDeviceScopeRecordSize);
  }
  return c;
}

// Serves members 0 to 4, which is the range kNames covers. Member 5 has its own body because it
// returns a status as well as a pointer.
void* DmarData::Member(size_t index) {
  static const char* const kNames[] = {"DmarData.GetDrhdHeaders", "DmarData.GetDmarHeader", "DmarData.GetAtsrHeader",
                                       "DmarData.GetRhsaArray", "DmarData.GetRmrrHeader"};
  ++calls_.at(index);
  machine_.trace().Service(kNames[index], {}, EFI_SUCCESS);
  // A call before Publish() is still counted and traced as a success, but gets a null pointer.
  return published_ ? blocks_.at(index).data() : nullptr;
}

EFI_STATUS DmarData::GetDeviceScopeBuffer(void** buffer) {
  ++calls_[5];
  EFI_STATUS status = device_scope_status_;
  // A null buffer takes precedence over the board's status. When the status is an error, *buffer
  // is left as the caller had it.
  if (buffer == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (!EFI_ERROR(status)) {
    *buffer = published_ ? blocks_[kScopes].data() : nullptr;
  }
  machine_.trace().Service("DmarData.GetDeviceScopeBuffer", {}, status);
  return status;
}

std::vector<uint8_t> DmarData::header_bytes() const {
  if (!published_) return {};
  // Returns a copy, so a report can keep it while the driver goes on changing the live header.
  const Block& block = blocks_[kDmarHeader];
  return std::vector<uint8_t>(block.data(), block.data() + block.size);
}

std::vector<std::string> DmarData::damaged_guards() const {
  std::vector<std::string> damaged;
  for (const Block& block : blocks_) {
    // Scans only the bytes behind the structure. The break after the first mismatch lists each
    // damaged structure once, however many guard bytes changed.
    for (size_t i = block.size; i < block.bytes.size(); ++i) {
      if (block.bytes[i] != kGuardFill) {
        damaged.push_back(block.name);
        break;
      }
    }
  }
  return damaged;
}

}  // namespace sim
