// HOB list builder: see hob_builder.h.
#include "sim/hob_builder.h"

#include <cstring>

namespace sim {
namespace {

constexpr size_t kHobAlignment = 8;      // PI: every HOB length is a multiple of 8
constexpr size_t kMaxHobLength = 0xFFF8;  // HobLength is 16 bits; largest multiple of 8

size_t AlignUp(size_t n) { return (n + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

HobBuilder::HobBuilder(Machine& machine) : machine_(machine) { (void)machine_; }

void HobBuilder::SetMemory(uint64_t bottom, uint64_t top, uint64_t free_bottom, uint64_t free_top) {
  memory_set_ = true;
  memory_bottom_ = bottom;
  memory_top_ = top;
  free_bottom_ = free_bottom;
  free_top_ = free_top;
}

bool HobBuilder::AddHob(uint16_t type, const void* body, size_t size) {
  if (finished()) return false;
  const size_t length = AlignUp(sizeof(EFI_HOB_GENERIC_HEADER) + size);
  if (length > kMaxHobLength || (size != 0 && body == nullptr)) return false;
  EFI_HOB_GENERIC_HEADER header{};
  header.HobType = type;
  header.HobLength = static_cast<UINT16>(length);
  const size_t at = body_.size();
  body_.resize(at + length, 0);
  std::memcpy(body_.data() + at, &header, sizeof(header));
  if (size != 0) std::memcpy(body_.data() + at + sizeof(header), body, size);
  return true;
}

bool HobBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  if (size != 0 && data == nullptr) return false;
  std::vector<uint8_t> payload(sizeof(EFI_GUID) + size);
  std::memcpy(payload.data(), &name, sizeof(EFI_GUID));
  if (size != 0) std::memcpy(payload.data() + sizeof(EFI_GUID), data, size);
  return AddHob(EFI_HOB_TYPE_GUID_EXTENSION, payload.data(), payload.size());
}

bool HobBuilder::AddRaw(const void* bytes, size_t size) {
  if (finished() || (size != 0 && bytes == nullptr)) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  body_.insert(body_.end(), p, p + size);
  return true;
}

void* HobBuilder::Finish() {
  if (finished()) return buffer_.get();
  // Raw HOBs may leave the end HOB unaligned; it is placed right after them all the same, as a
  // producer that wrote such a list would have placed it.
  const size_t handoff = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  const size_t end = sizeof(EFI_HOB_GENERIC_HEADER);
  size_ = handoff + body_.size() + end;
  buffer_ = std::make_unique<uint64_t[]>((size_ + 7) / 8);
  auto* base = reinterpret_cast<uint8_t*>(buffer_.get());
  std::memset(base, 0, (size_ + 7) / 8 * 8);

  const auto address = [](const void* p) { return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(p)); };
  uint8_t* end_hob = base + handoff + body_.size();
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
  if (!body_.empty()) std::memcpy(base + handoff, body_.data(), body_.size());

  EFI_HOB_GENERIC_HEADER end_header{};
  end_header.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end_header.HobLength = static_cast<UINT16>(end);
  std::memcpy(end_hob, &end_header, sizeof(end_header));
  return base;
}

}  // namespace sim
