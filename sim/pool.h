// Pool memory of the simulated boot services.
//
// Every block is tracked with its type, size and the phase that allocated it; freeing an unknown,
// interior or already-freed pointer is recorded as a pool fault (and answered
// EFI_INVALID_PARAMETER). New blocks are filled with a non-zero pattern (pool memory has no
// defined content), guard bytes behind each block catch writes past its end, and freed blocks are
// never reused, so that a stale pointer stays recognisable.
#ifndef SIM_POOL_H_
#define SIM_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/efi_system_table.h"

namespace sim {

class Machine;

struct PoolBlock {
  void* address = nullptr;
  size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string phase;
  bool freed = false;
};

struct PoolFault {
  enum class Kind { kUnknownPointer, kDoubleFree, kInteriorPointer, kNullPointer, kOverrun };
  Kind kind = Kind::kUnknownPointer;
  const void* address = nullptr;  // the pointer passed (kOverrun: the block)
  size_t block_size = 0;          // the block concerned, when there is one
  std::string phase;
};
const char* PoolFaultName(PoolFault::Kind kind);

class Pool {
 public:
  explicit Pool(Machine& machine);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Back to the state of a new pool (no blocks, no faults), keeping the room its lists took. The
  // blocks' memory is kept too, for the blocks of the next boot (never for two blocks of one boot).
  void Reset();

  // The AllocatePool and FreePool services, traced.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  // Pool that a firmware service allocates on its caller's behalf (a handle buffer, a table copy):
  // tracked and fault-injected like AllocatePool, but not traced as a call of its own.
  EFI_STATUS AllocateForService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);

  const std::vector<PoolFault>& faults() const { return faults_; }
  // Blocks not yet freed, in allocation order (the leak view).
  std::vector<PoolBlock> live_allocations() const;
  // Every block ever allocated, freed ones included, in allocation order.
  const std::vector<PoolBlock>& allocations() const { return blocks_; }
  // The block that starts at `address` (live or freed), or null.
  const PoolBlock* FindBlock(const void* address) const;
  // Checks the guard bytes of every live block; each damaged one is recorded as a kOverrun fault
  // (once per block). Returns the number of damaged blocks found by this call.
  size_t CheckGuards();

 private:
  bool GuardIntact(size_t index) const;
  void Fault(PoolFault::Kind kind, const void* address, size_t size);

  Machine& machine_;
  std::vector<PoolBlock> blocks_;                       // every allocation, in order
  std::unordered_map<const void*, size_t> block_index_;  // start address -> index in blocks_
  struct Storage {
    size_t words = 0;
    std::unique_ptr<uint64_t[]> memory;
  };
  std::vector<Storage> storage_;  // backing memory of this boot's blocks, never reused in it
  // Backing memory of the boot before Reset(), in its allocation order: a boot allocates as the
  // one before did, so the next spare is most often the size the next block needs.
  std::vector<Storage> spares_;
  size_t next_spare_ = 0;
  std::unique_ptr<uint64_t[]> TakeMemory(size_t words);
  std::vector<bool> guard_reported_;
  std::vector<PoolFault> faults_;
};

}  // namespace sim

#endif  // SIM_POOL_H_
