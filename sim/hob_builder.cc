// HOB list builder: see hob_builder.h.
#include "sim/hob_builder.h"

#include <cstring>

namespace sim {
namespace {

constexpr size_t kHobAlignment = 8;      // PI: every HOB length is a multiple of 8
constexpr size_t kMaxHobLength = 0xFFF8;  // HobLength is 16 bits; largest multiple of 8

size_t AlignUp(size_t n) { return (n + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

// The hand-off HOB's place is kept at the start and filled in by Finish().
HobBuilder::HobBuilder(Machine& machine)
    : machine_(machine), list_(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0), used_(sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
  (void)machine_;
}

void HobBuilder::Reset() {
  boot_mode_ = 0;
  memory_set_ = false;
  memory_bottom_ = memory_top_ = free_bottom_ = free_top_ = 0;
  // The last list's bytes stay in the buffer, to be compared with the next list's (Put).
  used_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  finished_ = false;
  size_ = 0;
}

void HobBuilder::Put(const void* bytes, size_t size) {
  if (size == 0) return;
  const size_t at = used_;
  used_ += size;
  if (list_.size() < used_) {
    list_.resize(used_);
    std::memcpy(list_.data() + at, bytes, size);
    return;
  }
  // Comparing reads half the memory a copy moves: the training data alone is tens of kilobytes,
  // and a machine rebooted board after board mostly lays out the list it held before.
  if (std::memcmp(list_.data() + at, bytes, size) != 0) std::memcpy(list_.data() + at, bytes, size);
}

void HobBuilder::PutZeros(size_t size) {
  const size_t at = used_;
  used_ += size;
  if (list_.size() < used_) list_.resize(used_);
  std::memset(list_.data() + at, 0, size);
}

void HobBuilder::SetMemory(uint64_t bottom, uint64_t top, uint64_t free_bottom, uint64_t free_top) {
  memory_set_ = true;
  memory_bottom_ = bottom;
  memory_top_ = top;
  free_bottom_ = free_bottom;
  free_top_ = free_top;
}

void HobBuilder::Reserve(size_t bytes) {
  if (!finished()) list_.reserve(used_ + bytes + sizeof(EFI_HOB_GENERIC_HEADER) + kHobAlignment);
}

bool HobBuilder::AddHob(uint16_t type, const void* body, size_t size) {
  return AddHob(type, nullptr, 0, body, size);
}

// A header with `type`, `prefix` then `body` (a GUID HOB's name and data), zeros to the length.
bool HobBuilder::AddHob(uint16_t type, const void* prefix, size_t prefix_size, const void* body, size_t size) {
  if (finished()) return false;
  const size_t length = AlignUp(sizeof(EFI_HOB_GENERIC_HEADER) + prefix_size + size);
  if (length > kMaxHobLength || (size != 0 && body == nullptr)) return false;
  EFI_HOB_GENERIC_HEADER header{};
  header.HobType = type;
  header.HobLength = static_cast<UINT16>(length);
  const size_t at = used_;
  Put(&header, sizeof header);
  Put(prefix, prefix_size);
  Put(body, size);
  PutZeros(at + length - used_);
  return true;
}

bool HobBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  if (size != 0 && data == nullptr) return false;
  return AddHob(EFI_HOB_TYPE_GUID_EXTENSION, &name, sizeof(EFI_GUID), data, size);
}

bool HobBuilder::AddRaw(const void* bytes, size_t size) {
  if (finished() || (size != 0 && bytes == nullptr)) return false;
  Put(bytes, size);
  return true;
}

void* HobBuilder::Finish() {
  uint8_t* base = list_.data();
  if (finished()) return base;
  // Raw HOBs may leave the end HOB unaligned; it is placed right after them all the same, as a
  // producer that wrote such a list would have placed it.
  const size_t handoff = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  const size_t end = sizeof(EFI_HOB_GENERIC_HEADER);
  const size_t end_at = used_;
  size_ = end_at + end;
  // Zeros to the next multiple of 8 past the end HOB, as the list's last 64-bit word.
  PutZeros((size_ + 7) / 8 * 8 - used_);
  base = list_.data();
  finished_ = true;

  const auto address = [](const void* p) { return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(p)); };
  uint8_t* end_hob = base + end_at;
  EFI_HOB_HANDOFF_INFO_TABLE info{};
  info.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  info.Header.HobLength = static_cast<UINT16>(handoff);
  info.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  info.BootMode = boot_mode_;
  if (memory_set_) {
    info.EfiMemoryBottom = memory_bottom_;
    info.EfiMemoryTop = memory_top_;
    info.EfiFreeMemoryBottom = free_bottom_;
    info.EfiFreeMemoryTop = free_top_;
  } else {
    // The list's own buffer is the only memory this phase hands over, all of it in use.
    info.EfiMemoryBottom = address(base);
    info.EfiMemoryTop = address(base + size_);
    info.EfiFreeMemoryBottom = address(base + size_);
    info.EfiFreeMemoryTop = address(base + size_);
  }
  info.EfiEndOfHobList = address(end_hob);
  std::memcpy(base, &info, sizeof(info));

  EFI_HOB_GENERIC_HEADER end_header{};
  end_header.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end_header.HobLength = static_cast<UINT16>(end);
  std::memcpy(end_hob, &end_header, sizeof(end_header));
  return base;
}

}  // namespace sim
