// The DXE services of the simulated platform: the global coherency domain (GCD) memory and I/O
// space maps and the EFI_DXE_SERVICES table over them (PI DXE services: GCD memory and I/O
// services).
//
// Each map is an ordered list of descriptors that covers its whole space without gaps: the memory
// space is 2^address_bits bytes (48 by default, the physical address width of the processor; a
// CPU HOB would give it on a board), the I/O space 64 KB. Both start as one NonExistent
// descriptor. Every change that covers part of a descriptor splits it, and neighbouring
// descriptors that have become equal (type, capabilities, attributes, owner image and device)
// merge again.
//
// Adding system memory or more-reliable memory hands its whole pages to the memory services: the
// core's image (Machine::core_image_handle) owns them from then on, as on firmware. An add keeps
// an owner that claimed NonExistent space before it.
//
// Allocation: any GCD type can be allocated, NonExistent included. EfiGcdAllocateAddress needs
// the exact range to be of the requested type and unowned; the search types look for an aligned range (Alignment is log2 of the alignment) inside
// contiguous free space of the type, bottom-up or top-down, and for the MaxAddress variants with
// its last byte at or below *BaseAddress. Failures are EFI_NOT_FOUND.
//
// Every call through the table is logged (arguments, result, status, phase); the host's own
// pre-population of the maps is not.
// Fault injection: "AddMemorySpace", "AllocateMemorySpace", "SetMemorySpaceAttributes",
// "AddIoSpace", "AllocateIoSpace", "GetMemorySpaceDescriptor", "GetIoSpaceDescriptor" with "" or
// the base as "0x%llX" (for allocations the value of *BaseAddress on entry). Allocations and
// descriptor reads fail with EFI_NOT_FOUND, adds with EFI_ACCESS_DENIED and attribute changes
// with EFI_UNSUPPORTED, unless the rule names a status; nothing changes.
#ifndef SIM_GCD_H_
#define SIM_GCD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dxe_services.h"

namespace sim {

class Machine;

struct GcdChange {
  // "AddMemorySpace", "AllocateIoSpace", "SetMemorySpaceAttributes", ...: a string literal.
  std::string_view service;
  bool io = false;
  uint64_t base = 0;    // argument (allocations: *BaseAddress on entry)
  uint64_t length = 0;
  uint32_t gcd_type = 0;            // add / allocate
  uint64_t capabilities = 0;        // AddMemorySpace, SetMemorySpaceCapabilities
  uint64_t attributes = 0;          // SetMemorySpaceAttributes
  uint32_t allocate_type = 0;       // allocate
  uint64_t alignment = 0;           // allocate (log2)
  EFI_HANDLE image = nullptr;       // allocate
  EFI_HANDLE device = nullptr;      // allocate
  uint64_t result_base = 0;         // allocate: the base found (when successful)
  EFI_STATUS status = 0;
  // Trace::phase() at the call: the trace keeps each phase's name for the process, so the change
  // (and every copy of it) only points at it.
  std::string_view phase;
};

const char* GcdMemoryTypeName(uint32_t type);
const char* GcdIoTypeName(uint32_t type);
const char* GcdAllocateTypeName(uint32_t type);

class Gcd {
 public:
  explicit Gcd(Machine& machine);
  Gcd(const Gcd&) = delete;
  Gcd& operator=(const Gcd&) = delete;

  EFI_DXE_SERVICES* table() { return &table_; }
  // Back to the state of a new GCD (the table as built, the whole space non-existent, no log),
  // keeping the room the maps and the log took.
  void Reset();

  // ---- Host API --------------------------------------------------------------------------------

  // Resets the memory map to one NonExistent descriptor of 2^bits bytes (1 <= bits <= 63).
  bool SetAddressBits(unsigned bits);
  unsigned address_bits() const { return address_bits_; }

  // Pre-population as the board or earlier modules left the maps: a range added with its type,
  // capabilities and attributes, optionally owned by another image. Returns the status of the
  // add (and of the allocation when an owner is given); nothing is logged.
  EFI_STATUS PrepopulateMemory(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities,
                               uint64_t attributes = 0, EFI_HANDLE owner = nullptr, EFI_HANDLE device = nullptr);
  EFI_STATUS PrepopulateIo(EFI_GCD_IO_TYPE type, uint64_t base, uint64_t length, EFI_HANDLE owner = nullptr,
                           EFI_HANDLE device = nullptr);

  // A range some image allocated before the driver runs, over whatever the map holds there (added
  // space of any types, or NonExistent space). EFI_ACCESS_DENIED when part of it has an owner
  // already, EFI_UNSUPPORTED outside the space, EFI_INVALID_PARAMETER for length 0 or no owner.
  // Nothing is logged.
  EFI_STATUS PrepopulateOwner(bool io, uint64_t base, uint64_t length, EFI_HANDLE owner);

  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memory_map() const;
  std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> io_map() const;
  const std::vector<GcdChange>& changes() const { return changes_; }

  // ---- Service bodies (logged) -----------------------------------------------------------------

  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                 UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
  EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map);
  EFI_STATUS AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_IO_TYPE type, UINTN alignment,
                             UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor);
  EFI_STATUS GetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map);
  EFI_STATUS Unsupported(const char* service);

  // One descriptor of either map; `last` is inclusive so that no length overflows.
  struct Range {
    uint64_t base = 0;
    uint64_t last = 0;
    uint32_t type = 0;
    uint64_t capabilities = 0;  // memory only
    uint64_t attributes = 0;    // memory only
    EFI_HANDLE image = nullptr;
    EFI_HANDLE device = nullptr;
  };

 private:
  struct Space;
  EFI_STATUS Add(Space& space, uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities);
  EFI_STATUS AllocateLogged(const char* service, bool io, uint32_t allocate_type, uint32_t type,
                            UINTN alignment, uint64_t length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image,
                            EFI_HANDLE device);
  EFI_STATUS Allocate(Space& space, uint32_t allocate_type, uint32_t type, UINTN alignment, uint64_t length,
                      uint64_t* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS Free(Space& space, uint64_t base, uint64_t length);
  EFI_STATUS Remove(Space& space, uint64_t base, uint64_t length);
  // `service` is a string literal: the change keeps it.
  GcdChange& Log(const char* service, bool io, uint64_t base, uint64_t length);
  // True when an injected error fails the call (*status receives it); otherwise *warning is what the
  // call answers once its work succeeds (0: no warning).
  bool Injected(const char* service, uint64_t base, EFI_STATUS fallback, EFI_STATUS* status, EFI_STATUS* warning);

  Machine& machine_;
  EFI_DXE_SERVICES table_{};
  static constexpr unsigned kDefaultAddressBits = 48;
  unsigned address_bits_ = kDefaultAddressBits;
  std::vector<Range> memory_;
  std::vector<Range> io_;
  std::vector<GcdChange> changes_;

  struct Space {
    std::vector<Range>* ranges;
    uint64_t last;       // last address of the space
    uint32_t max_type;   // first invalid GCD type
    bool io;
  };
  Space MemorySpace();
  Space IoSpace();
};

}  // namespace sim

#endif  // SIM_GCD_H_
