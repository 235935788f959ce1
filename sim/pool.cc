// Pool memory of the simulated boot services.
#include "sim/pool.h"

#include <algorithm>
#include <cstring>

#include "sim/machine.h"

namespace sim {

namespace {

// Pool geometry: blocks are 8-byte aligned (UEFI pool alignment) and followed by guard bytes.
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xFD;
constexpr uint8_t kNewPoolFill = 0xAF;    // fresh pool has no defined content
constexpr uint8_t kFreedPoolFill = 0xDF;  // so a stale pointer reads a recognisable pattern
// Larger requests than the simulated machine's memory could hold fail as on a real board.
constexpr UINTN kMaxPoolBlock = UINTN(1) << 32;

bool ValidPoolType(EFI_MEMORY_TYPE type) {
  // UEFI AllocatePool: EfiMaxMemoryType..0x6FFFFFFF and EfiPersistentMemory are invalid; the OEM
  // (0x70000000..) and OS-vendor (0x80000000..) ranges are allowed.
  const uint32_t value = type;
  if (value >= EfiMaxMemoryType && value <= 0x6FFFFFFF) {
    return false;
  }
  return value != EfiPersistentMemory;
}

}  // namespace

const char* PoolFaultName(PoolFault::Kind kind) {
  switch (kind) {
    case PoolFault::Kind::kUnknownPointer:
      return "unknown pointer";
    case PoolFault::Kind::kDoubleFree:
      return "already freed";
    case PoolFault::Kind::kInteriorPointer:
      return "pointer inside a block";
    case PoolFault::Kind::kNullPointer:
      return "null pointer";
    case PoolFault::Kind::kOverrun:
      return "write past the end of a block";
  }
  return "?";
}

Pool::Pool(Machine& machine) : machine_(machine) {
  // Room for the blocks of a boot (a few dozen), so that the lists are not moved as they grow.
  constexpr size_t kReservedBlocks = 64;
  blocks_.reserve(kReservedBlocks);
  block_index_.reserve(kReservedBlocks);
  storage_.reserve(kReservedBlocks);
  guard_reported_.reserve(kReservedBlocks);
}

Pool::~Pool() = default;

void Pool::Reset() {
  blocks_.clear();
  block_index_.clear();
  // Spares the boot before left unused go; this boot's memory becomes the spares.
  spares_.swap(storage_);
  storage_.clear();
  next_spare_ = 0;
  guard_reported_.clear();
  faults_.clear();
}

EFI_STATUS Pool::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const EFI_STATUS status = AllocateForService(type, size, buffer);
  machine_.trace().Service("AllocatePool",
                           {TraceArg::Number("type", uint32_t(type)), TraceArg::Number("size", size),
                            TraceArg::Pointer("buffer", !EFI_ERROR(status) ? *buffer : nullptr)},
                           status);
  return status;
}

EFI_STATUS Pool::AllocateForService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  const FaultVerdict fault = machine_.faults().Consult("AllocatePool", "", EFI_OUT_OF_RESOURCES);
  if (fault.fail) {
    *buffer = nullptr;
    return fault.status;
  }
  if (size > kMaxPoolBlock) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  const size_t words = (size + kGuardBytes + 7) / 8;
  std::unique_ptr<uint64_t[]> memory = TakeMemory(words);
  auto* bytes = reinterpret_cast<uint8_t*>(memory.get());
  std::memset(bytes, kNewPoolFill, size);
  std::memset(bytes + size, kGuardFill, words * 8 - size);
  PoolBlock block;
  block.address = bytes;
  block.size = size;
  block.type = type;
  block.phase = machine_.trace().phase();
  block_index_[bytes] = blocks_.size();
  blocks_.push_back(block);
  guard_reported_.push_back(false);
  storage_.push_back(Storage{words, std::move(memory)});
  *buffer = bytes;
  return fault.Answer(EFI_SUCCESS);
}

// A spare of exactly `words` (the block's fill and guard then cover all of it) among the next few,
// or new memory: a boot that allocates otherwise than the one before is not searched through.
std::unique_ptr<uint64_t[]> Pool::TakeMemory(size_t words) {
  constexpr size_t kSparesLookedAt = 8;
  const size_t end = std::min(spares_.size(), next_spare_ + kSparesLookedAt);
  for (size_t i = next_spare_; i < end; ++i) {
    if (spares_[i].words != words || !spares_[i].memory) continue;
    if (i == next_spare_) ++next_spare_;
    return std::move(spares_[i].memory);
  }
  return std::unique_ptr<uint64_t[]>(new uint64_t[words]);
}

bool Pool::GuardIntact(size_t index) const {
  const PoolBlock& block = blocks_[index];
  const auto* guard = static_cast<const uint8_t*>(block.address) + block.size;
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (guard[i] != kGuardFill) {
      return false;
    }
  }
  return true;
}

void Pool::Fault(PoolFault::Kind kind, const void* address, size_t size) {
  faults_.push_back(PoolFault{kind, address, size, machine_.trace().phase()});
}

EFI_STATUS Pool::FreePool(VOID* buffer) {
  if (buffer == nullptr) {
    Fault(PoolFault::Kind::kNullPointer, nullptr, 0);
    machine_.trace().Service("FreePool", {TraceArg::Pointer("buffer", buffer)}, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  auto found = block_index_.find(buffer);
  if (found == block_index_.end()) {
    // Not the start of any block: inside one, or not pool memory at all.
    const auto* address = static_cast<const uint8_t*>(buffer);
    PoolFault::Kind kind = PoolFault::Kind::kUnknownPointer;
    size_t size = 0;
    for (const PoolBlock& block : blocks_) {
      const auto* start = static_cast<const uint8_t*>(block.address);
      if (address > start && address < start + std::max<size_t>(block.size, 1)) {
        kind = PoolFault::Kind::kInteriorPointer;
        size = block.size;
        break;
      }
    }
    Fault(kind, buffer, size);
    machine_.trace().Service("FreePool", {TraceArg::Pointer("buffer", buffer), TraceArg::Text("fault")},
                             EFI_INVALID_PARAMETER, PoolFaultName(kind));
    return EFI_INVALID_PARAMETER;
  }
  PoolBlock& block = blocks_[found->second];
  if (block.freed) {
    Fault(PoolFault::Kind::kDoubleFree, buffer, block.size);
    machine_.trace().Service("FreePool", {TraceArg::Pointer("buffer", buffer), TraceArg::Text("fault")},
                             EFI_INVALID_PARAMETER, PoolFaultName(PoolFault::Kind::kDoubleFree));
    return EFI_INVALID_PARAMETER;
  }
  if (!guard_reported_[found->second] && !GuardIntact(found->second)) {
    guard_reported_[found->second] = true;
    Fault(PoolFault::Kind::kOverrun, buffer, block.size);
  }
  block.freed = true;
  std::memset(buffer, kFreedPoolFill, block.size);
  machine_.trace().Service("FreePool", {TraceArg::Pointer("buffer", buffer)}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

std::vector<PoolBlock> Pool::live_allocations() const {
  std::vector<PoolBlock> live;
  for (const PoolBlock& block : blocks_) {
    if (!block.freed) {
      live.push_back(block);
    }
  }
  return live;
}

const PoolBlock* Pool::FindBlock(const void* address) const {
  auto found = block_index_.find(address);
  return found == block_index_.end() ? nullptr : &blocks_[found->second];
}

size_t Pool::CheckGuards() {
  size_t damaged = 0;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].freed || guard_reported_[i] || GuardIntact(i)) {
      continue;
    }
    guard_reported_[i] = true;
    Fault(PoolFault::Kind::kOverrun, blocks_[i].address, blocks_[i].size);
    ++damaged;
  }
  return damaged;
}

}  // namespace sim
