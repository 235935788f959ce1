// GCD memory and I/O space maps of the simulated platform.
#include "sim/gcd.h"

#include <cstring>

#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// An inclusive end, like every `last` in the maps, so the space holds kIoSpaceLast + 1 ports.
constexpr uint64_t kIoSpaceLast = 0xFFFF;  // 64 KB of I/O ports
// An address is page aligned when it has none of these bits: 0x1234 & 0xFFF leaves 0x234, so it is
// not.
constexpr uint64_t kPageMask = 0xFFF;      // attributes and capabilities are kept per 4 KB page

// The service table holds plain function pointers that carry no object, so every entry below looks
// up its Gcd here at the time of the call. The machine whose table is used must therefore be the
// current one.
Gcd& Ds() { return Machine::Current().gcd(); }

// ---- Table entries -------------------------------------------------------------------------------

EFI_STATUS EFIAPI AddMemorySpaceEntry(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                      UINT64 Length, UINT64 Capabilities) {
  return Ds().AddMemorySpace(GcdMemoryType, BaseAddress, Length, Capabilities);
}
EFI_STATUS EFIAPI AllocateMemorySpaceEntry(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                           UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                           EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  return Ds().AllocateMemorySpace(GcdAllocateType, GcdMemoryType, Alignment, Length, BaseAddress, ImageHandle,
                                  DeviceHandle);
}
EFI_STATUS EFIAPI FreeMemorySpaceEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return Ds().FreeMemorySpace(BaseAddress, Length);
}
EFI_STATUS EFIAPI RemoveMemorySpaceEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return Ds().RemoveMemorySpace(BaseAddress, Length);
}
EFI_STATUS EFIAPI GetMemorySpaceDescriptorEntry(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  return Ds().GetMemorySpaceDescriptor(BaseAddress, Descriptor);
}
EFI_STATUS EFIAPI SetMemorySpaceAttributesEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  return Ds().SetMemorySpaceAttributes(BaseAddress, Length, Attributes);
}
EFI_STATUS EFIAPI SetMemorySpaceCapabilitiesEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                  UINT64 Capabilities) {
  return Ds().SetMemorySpaceCapabilities(BaseAddress, Length, Capabilities);
}
EFI_STATUS EFIAPI GetMemorySpaceMapEntry(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  return Ds().GetMemorySpaceMap(NumberOfDescriptors, MemorySpaceMap);
}
EFI_STATUS EFIAPI AddIoSpaceEntry(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return Ds().AddIoSpace(GcdIoType, BaseAddress, Length);
}
EFI_STATUS EFIAPI AllocateIoSpaceEntry(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                       UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                       EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  return Ds().AllocateIoSpace(GcdAllocateType, GcdIoType, Alignment, Length, BaseAddress, ImageHandle, DeviceHandle);
}
EFI_STATUS EFIAPI FreeIoSpaceEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return Ds().FreeIoSpace(BaseAddress, Length);
}
EFI_STATUS EFIAPI RemoveIoSpaceEntry(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return Ds().RemoveIoSpace(BaseAddress, Length);
}
EFI_STATUS EFIAPI GetIoSpaceDescriptorEntry(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor) {
  return Ds().GetIoSpaceDescriptor(BaseAddress, Descriptor);
}
EFI_STATUS EFIAPI GetIoSpaceMapEntry(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap) {
  return Ds().GetIoSpaceMap(NumberOfDescriptors, IoSpaceMap);
}
// These services have entries so that a call through the table answers EFI_UNSUPPORTED and leaves
// a trace instead of jumping through a null pointer.
EFI_STATUS EFIAPI DispatchEntry() { return Ds().Unsupported("Dispatch"); }
EFI_STATUS EFIAPI ScheduleEntry(EFI_HANDLE, const EFI_GUID*) { return Ds().Unsupported("Schedule"); }
EFI_STATUS EFIAPI TrustEntry(EFI_HANDLE, const EFI_GUID*) { return Ds().Unsupported("Trust"); }
EFI_STATUS EFIAPI ProcessFirmwareVolumeEntry(const VOID*, UINTN, EFI_HANDLE*) {
  return Ds().Unsupported("ProcessFirmwareVolume");
}

// ---- Map operations ------------------------------------------------------------------------------

using Range = Gcd::Range;

// A board's map has a few dozen descriptors, and a boot makes a few dozen GCD calls.
constexpr size_t kReservedDescriptors = 64;
// Initial room only, not a limit; the vectors grow past it when needed.
constexpr size_t kReservedChanges = 64;

// Compares everything but the bounds. A new field in Range that tells two descriptors apart has to
// be compared here too, or MergeNeighbours would join them and lose one of its values.
bool SameState(const Range& a, const Range& b) {
  return a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes &&
         a.image == b.image && a.device == b.device;
}

// Index of the descriptor containing `address` (the map covers the whole space).
size_t IndexOf(const std::vector<Range>& ranges, uint64_t address) {
  // A binary search for the last descriptor whose base is not above `address`. It needs a sorted
  // list that is not empty, since size() - 1 would wrap. An address past the end of the space
  // yields the last descriptor, so callers check the bounds first.
  size_t low = 0, high = ranges.size() - 1;
  while (low < high) {
    // Rounded up so that `low = middle` makes progress. With low 0 and high 1, rounding down would
    // pick 0 again and the loop would not end.
    const size_t middle = (low + high + 1) / 2;
    if (ranges[middle].base <= address) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// Makes a descriptor start at `address` by splitting the one that contains it.
void SplitAt(std::vector<Range>& ranges, uint64_t address) {
  const size_t i = IndexOf(ranges, address);
  // A boundary is already here. Splitting anyway would leave a lower part whose last address is
  // below its base.
  if (ranges[i].base == address) {
    return;
  }
  // The upper part is a copy, so both halves keep the same type, attributes and owner. Splitting
  // [0, 0xFFFF] at 0x400 gives [0, 0x3FF] and [0x400, 0xFFFF].
  Range upper = ranges[i];
  upper.base = address;
  ranges[i].last = address - 1;
  // Placed directly after the lower half to keep the list sorted. The insert shifts later
  // descriptors and may move the whole array, so indexes and references taken earlier no longer
  // hold.
  ranges.insert(ranges.begin() + static_cast<ptrdiff_t>(i) + 1, upper);
}

// In place: the descriptors kept are moved down over the ones merged into them.
void MergeNeighbours(std::vector<Range>& ranges) {
  // The first `kept` entries are the finished result, and the loop reads ahead of them. Kept never
  // passes i, so nothing is overwritten before it has been read.
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Compared with the last descriptor kept, so a run of three or more equal ones collapses into
    // one.
    if (kept > 0 && SameState(ranges[kept - 1], ranges[i])) {
      // Only the end moves. [0, 0xFFF] followed by [0x1000, 0x1FFF] in the same state becomes [0,
      // 0x1FFF].
      ranges[kept - 1].last = ranges[i].last;
    } else {
      if (kept != i) ranges[kept] = ranges[i];
      ++kept;
    }
  }
  ranges.erase(ranges.begin() + static_cast<ptrdiff_t>(kept), ranges.end());
}

// Calls `change` on every descriptor of [base, last] after splitting at both ends, then merges.
template <typename Change>
void ApplyToRange(std::vector<Range>& ranges, uint64_t space_last, uint64_t base, uint64_t last, Change change) {
  // After both splits the edges of the range are descriptor edges, so `change` cannot affect an
  // address outside it. `change` must leave base and last alone, because the merge relies on them.
  // The caller has already checked that the range lies inside the space.
  SplitAt(ranges, base);
  // At the very end of the space no descriptor can start at last + 1. Splitting there would cut
  // the final descriptor at an address it does not contain.
  if (last < space_last) {
    SplitAt(ranges, last + 1);
  }
  // Looked up again because the splits may have shifted the positions.
  for (size_t i = IndexOf(ranges, base); i < ranges.size() && ranges[i].base <= last; ++i) {
    change(ranges[i]);
  }
  // Restores the rule that neighbouring descriptors differ in state. A change that makes a range
  // equal to its surroundings thus takes its descriptors out of the map.
  MergeNeighbours(ranges);
}

// True when every descriptor overlapping [base, last] satisfies `test`.
template <typename Test>
bool AllCovered(const std::vector<Range>& ranges, uint64_t base, uint64_t last, Test test) {
  // Tests whole descriptors, including those that only partly overlap the range, and splits
  // nothing. Callers run it before ApplyToRange, so a refused request leaves the map as it was.
  for (size_t i = IndexOf(ranges, base); i < ranges.size() && ranges[i].base <= last; ++i) {
    if (!test(ranges[i])) {
      return false;
    }
  }
  return true;
}

// [base, base + length - 1] inside [0, space_last]; false for length 0 or overflow.
bool RangeInSpace(uint64_t base, uint64_t length, uint64_t space_last, uint64_t* last) {
  // Written with subtractions so that no sum can wrap. With space_last 0xFFFF and base 0xFF00,
  // length 0x100 passes (0xFF against 0xFF) and 0x101 does not. *last stays unset on false, so use
  // it only after true.
  if (length == 0 || base > space_last || length - 1 > space_last - base) {
    return false;
  }
  *last = base + length - 1;
  return true;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR ToMemoryDescriptor(const Range& range) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  descriptor.BaseAddress = range.base;
  // The end is inclusive, hence the + 1. It cannot wrap, because a memory space has at most 63
  // address bits.
  descriptor.Length = range.last - range.base + 1;
  descriptor.Capabilities = range.capabilities;
  descriptor.Attributes = range.attributes;
  descriptor.GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(range.type);
  descriptor.ImageHandle = range.image;
  descriptor.DeviceHandle = range.device;
  return descriptor;
}

// The I/O descriptor has no capabilities or attributes to fill; Add keeps both at 0 for I/O
// ranges.
EFI_GCD_IO_SPACE_DESCRIPTOR ToIoDescriptor(const Range& range) {
  EFI_GCD_IO_SPACE_DESCRIPTOR descriptor{};
  descriptor.BaseAddress = range.base;
  descriptor.Length = range.last - range.base + 1;
  descriptor.GcdIoType = static_cast<EFI_GCD_IO_TYPE>(range.type);
  descriptor.ImageHandle = range.image;
  descriptor.DeviceHandle = range.device;
  return descriptor;
}

}  // namespace

// The names are indexed by the numeric enum value, so their order must follow the enum. A value
// past the table gives "Invalid" instead of reading beyond it.
const char* GcdMemoryTypeName(uint32_t type) {
  static const char* const kNames[] = {"NonExistent", "Reserved", "SystemMemory", "MemoryMappedIo", "Persistent",
                                       "MoreReliable"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Invalid";
}

const char* GcdIoTypeName(uint32_t type) {
  static const char* const kNames[] = {"NonExistent", "Reserved", "Io"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Invalid";
}

// Takes the raw number because a caller can pass a value outside the enum, and such a value is
// still logged.
const char* GcdAllocateTypeName(uint32_t type) {
  static const char* const kNames[] = {"AnySearchBottomUp", "MaxAddressSearchBottomUp", "Address",
                                       "AnySearchTopDown", "MaxAddressSearchTopDown"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Invalid";
}

Gcd::Gcd(Machine& machine) : machine_(machine) {
  // Room for what a boot makes of the maps and the log, so that they are not moved as they grow.
  memory_.reserve(kReservedDescriptors);
  io_.reserve(kReservedDescriptors);
  changes_.reserve(kReservedChanges);
  // Construction goes through Reset, so a new object and a reset one start in the same state.
  Reset();
}

void Gcd::Reset() {
  // Everything not set below is zero. The entries are the free functions above, which reach this
  // object through the current machine.
  table_ = EFI_DXE_SERVICES{};
  table_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  // The major version is in the upper half and the minor one in the lower as two decimal digits,
  // which gives 0x00010046.
  table_.Hdr.Revision = (1u << 16) | 70u;  // PI 1.7
  table_.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  table_.AddMemorySpace = AddMemorySpaceEntry;
  table_.AllocateMemorySpace = AllocateMemorySpaceEntry;
  table_.FreeMemorySpace = FreeMemorySpaceEntry;
  table_.RemoveMemorySpace = RemoveMemorySpaceEntry;
  table_.GetMemorySpaceDescriptor = GetMemorySpaceDescriptorEntry;
  table_.SetMemorySpaceAttributes = SetMemorySpaceAttributesEntry;
  table_.GetMemorySpaceMap = GetMemorySpaceMapEntry;
  table_.AddIoSpace = AddIoSpaceEntry;
  table_.AllocateIoSpace = AllocateIoSpaceEntry;
  table_.FreeIoSpace = FreeIoSpaceEntry;
  table_.RemoveIoSpace = RemoveIoSpaceEntry;
  table_.GetIoSpaceDescriptor = GetIoSpaceDescriptorEntry;
  table_.GetIoSpaceMap = GetIoSpaceMapEntry;
  table_.Dispatch = DispatchEntry;
  table_.Schedule = ScheduleEntry;
  table_.Trust = TrustEntry;
  table_.ProcessFirmwareVolume = ProcessFirmwareVolumeEntry;
  table_.SetMemorySpaceCapabilities = SetMemorySpaceCapabilitiesEntry;
  // Restored first, since an earlier SetAddressBits may have chosen another size. The call below
  // also replaces the memory map.
  address_bits_ = kDefaultAddressBits;
  (void)SetAddressBits(address_bits_);
  // One NonExistent descriptor spans all the ports. The map operations rely on this full coverage,
  // and later changes only split, alter or merge descriptors, so no gap appears.
  io_.assign(1, Range{0, kIoSpaceLast, EfiGcdIoTypeNonExistent, 0, 0, nullptr, nullptr});
  changes_.clear();
}

bool Gcd::SetAddressBits(unsigned bits) {
  // 63 is the upper limit so that last + 1 and the length of the whole space still fit in 64 bits.
  // A refused value changes nothing.
  if (bits < 1 || bits > 63) {
    return false;
  }
  address_bits_ = bits;
  // Replaces the whole map, so ranges and owners set up earlier are gone; choose the size before
  // populating memory. 36 bits give a last address of 0xFFFFFFFFF.
  memory_.assign(1, Range{0, (uint64_t(1) << bits) - 1, EfiGcdMemoryTypeNonExistent, 0, 0, nullptr, nullptr});
  return true;
}

// A Space lets the common bodies below serve both maps. It points at the member vector, so changes
// made through it land in the Gcd itself. The end is read from the map because SetAddressBits can
// move it, and the maximum type is an exclusive bound.
Gcd::Space Gcd::MemorySpace() { return Space{&memory_, memory_.back().last, EfiGcdMemoryTypeMaximum, false}; }
Gcd::Space Gcd::IoSpace() { return Space{&io_, kIoSpaceLast, EfiGcdIoTypeMaximum, true}; }

// Leaves a trace but no entry in the change log, as no map is touched.
EFI_STATUS Gcd::Unsupported(const char* service) {
  machine_.trace().Service(service, "not modelled", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// Asks the fault rules once for a call. On true the caller returns *status without working. On
// false *status is untouched and *warning holds what a successful call must answer, which is
// EFI_SUCCESS when no warning was injected. Each consultation advances the matching rules'
// counters, so a service must ask only once per call.
bool Gcd::Injected(const char* service, uint64_t base, EFI_STATUS fallback, EFI_STATUS* status, EFI_STATUS* warning) {
  const FaultVerdict fault = machine_.faults().Consult(service, FaultArgument::Hex(base), fallback);
  *warning = fault.warning;
  if (!fault.fail) return false;
  *status = fault.status;
  return true;
}

// ---- Common bodies (no logging) ------------------------------------------------------------------

EFI_STATUS Gcd::Add(Space& space, uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities) {
  // Type 0 is NonExistent: it marks space not yet added, so it cannot itself be added.
  if (length == 0 || type == 0 || type >= space.max_type) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t last = 0;
  if (!RangeInSpace(base, length, space.last, &last)) {
    return EFI_UNSUPPORTED;
  }
  // One descriptor that is already typed refuses the whole request, before anything has changed.
  if (!AllCovered(*space.ranges, base, last, [](const Range& r) { return r.type == 0; })) {
    return EFI_ACCESS_DENIED;
  }
  // An owner of the space from before the add (an image that allocated NonExistent space) keeps it.
  ApplyToRange(*space.ranges, space.last, base, last, [&](Range& r) {
    r.type = type;
    // Capabilities are a memory notion; for I/O they are forced to 0 so that they cannot keep
    // neighbours from merging.
    r.capabilities = space.io ? 0 : capabilities;
    r.attributes = 0;
  });
  if (!space.io && (type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable)) {
    // The core hands the whole pages of added system memory to its memory services: they belong
    // to the core image from then on, so no other image can allocate them by address.
    const uint64_t first_page = (base + kPageMask) & ~kPageMask;
    // Only pages that lie wholly inside the range count, so the start is rounded up and the end
    // down. Base 0x1800 with length 0x3000 ends at 0x47FF; first_page is 0x2000 and end_page
    // 0x4000, so two pages go to the core.
    const uint64_t end_page = (last + 1) & ~kPageMask;  // no overflow: the space ends below 2^63
    // False when the range holds no whole page: base 0x1200 with length 0x400 gives 0x2000 and
    // 0x1000. Such memory is added without going to the core.
    if (first_page < end_page) {
      ApplyToRange(*space.ranges, space.last, first_page, end_page - 1, [&](Range& r) {
        r.image = machine_.core_image_handle();
        r.device = nullptr;
      });
    }
  }
  return EFI_SUCCESS;
}

// *base is both input and output: the wanted address for a fixed allocation, the highest usable
// address for a bounded search. A fixed request is checked where it stands; the others collect the
// free runs and take the first that fits, from the bottom or the top. *base and the map change
// only on success.
EFI_STATUS Gcd::Allocate(Space& space, uint32_t allocate_type, uint32_t type, UINTN alignment, uint64_t length,
                         uint64_t* base, EFI_HANDLE image, EFI_HANDLE device) {
  // Every GCD type can be allocated, NonExistent included (an image may claim space nobody added).
  if (base == nullptr || length == 0 || image == nullptr || allocate_type >= EfiGcdMaxAllocateType ||
      type >= space.max_type || alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  // `alignment` is a number of low bits, not a size: 12 gives the mask 0xFFF for 4 KB and 0
  // accepts any address. The limit of 64 above keeps this shift defined.
  const uint64_t mask = (uint64_t(1) << alignment) - 1;
  std::vector<Range>& ranges = *space.ranges;
  auto usable = [&](const Range& r) { return r.type == type && r.image == nullptr; };

  uint64_t found = 0;
  bool have = false;
  if (allocate_type == EfiGcdAllocateAddress) {
    uint64_t last = 0;
    // The order matters, since RangeInSpace sets the `last` that AllCovered reads. A misaligned,
    // out-of-space or occupied address gets the same answer, EFI_NOT_FOUND.
    if ((*base & mask) != 0 || !RangeInSpace(*base, length, space.last, &last) ||
        !AllCovered(ranges, *base, last, usable)) {
      return EFI_NOT_FOUND;
    }
    found = *base;
    have = true;
  } else {
    const bool bounded =
        allocate_type == EfiGcdAllocateMaxAddressSearchBottomUp || allocate_type == EfiGcdAllocateMaxAddressSearchTopDown;
    const bool top_down =
        allocate_type == EfiGcdAllocateAnySearchTopDown || allocate_type == EfiGcdAllocateMaxAddressSearchTopDown;
    // The bound applies to the last byte of the block, not to its start. An unbounded search
    // ignores the incoming *base, and a bound past the end of the space is lowered to that end.
    const uint64_t max = bounded && *base < space.last ? *base : space.last;
    // Runs of contiguous free space of the type (descriptors that differ only in attributes or
    // capabilities are one run for an allocation).
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const Range& r : ranges) {
      if (!usable(r)) {
        continue;
      }
      // Joins descriptors that touch. Free ranges [0x1000, 0x1FFF] and [0x2000, 0x2FFF] with
      // different attributes become one run, so a request for 0x2000 bytes fits across them.
      if (!runs.empty() && runs.back().second + 1 == r.base) {
        runs.back().second = r.last;
      } else {
        runs.emplace_back(r.base, r.last);
      }
    }
    // Tries one run and leaves the candidate in `found`, which may also be set by an attempt that
    // fails; it counts only when the result is true.
    auto try_run = [&](uint64_t run_base, uint64_t run_last) {
      if (run_base > max) {
        return false;
      }
      const uint64_t limit = run_last < max ? run_last : max;
      // Both sides are sizes minus one, so neither can wrap. Passing here is not enough yet, as
      // alignment may still use up room.
      if (limit - run_base < length - 1) {
        return false;
      }
      if (top_down) {
        // Takes the highest start that fits and aligns it down. With limit 0xFFFF, length 0x1800
        // and mask 0xFFF, 0xE800 becomes 0xE000. Aligning may fall below the run's start, and the
        // run is then refused.
        found = (limit - (length - 1)) & ~mask;
        return found >= run_base;
      }
      // Rounding up below would wrap to a low address.
      if (run_base > UINT64_MAX - mask) {
        return false;
      }
      found = (run_base + mask) & ~mask;
      // Checked again because rounding up costs room. In the run [0x1800, 0x2FFF] with mask 0xFFF,
      // found is 0x2000: length 0x1000 fits, while 0x1001 passed the first check and fails here.
      return found <= limit && limit - found >= length - 1;
    };
    // The runs are in ascending order, so walking them backwards tries the highest first. Both
    // loops stop at the first run that fits, not the tightest.
    if (top_down) {
      for (auto it = runs.rbegin(); it != runs.rend() && !have; ++it) {
        have = try_run(it->first, it->second);
      }
    } else {
      for (auto it = runs.begin(); it != runs.end() && !have; ++it) {
        have = try_run(it->first, it->second);
      }
    }
  }
  if (!have) {
    return EFI_NOT_FOUND;
  }
  // Only the owner changes. Type, capabilities and attributes stay, so an allocation across
  // differing descriptors remains several descriptors.
  ApplyToRange(ranges, space.last, found, found + length - 1, [&](Range& r) {
    r.image = image;
    r.device = device;
  });
  *base = found;
  return EFI_SUCCESS;
}

// Needs the whole range to be owned, but takes no owner to compare. It may cover part of an
// allocation or several at once; the split and merge deal with the edges. The type stays, so the
// space can be allocated again.
EFI_STATUS Gcd::Free(Space& space, uint64_t base, uint64_t length) {
  if (length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t last = 0;
  if (!RangeInSpace(base, length, space.last, &last)) {
    return EFI_UNSUPPORTED;
  }
  if (!AllCovered(*space.ranges, base, last, [](const Range& r) { return r.image != nullptr; })) {
    return EFI_NOT_FOUND;
  }
  ApplyToRange(*space.ranges, space.last, base, last, [](Range& r) {
    r.image = nullptr;
    r.device = nullptr;
  });
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::Remove(Space& space, uint64_t base, uint64_t length) {
  if (length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t last = 0;
  if (!RangeInSpace(base, length, space.last, &last)) {
    return EFI_UNSUPPORTED;
  }
  // Tested before ownership, so a range that includes space never added gets EFI_NOT_FOUND even if
  // part of it is owned.
  if (!AllCovered(*space.ranges, base, last, [](const Range& r) { return r.type != 0; })) {
    return EFI_NOT_FOUND;
  }
  // Allocated space has to be freed before it can be removed.
  if (!AllCovered(*space.ranges, base, last, [](const Range& r) { return r.image == nullptr; })) {
    return EFI_ACCESS_DENIED;
  }
  // Clears capabilities and attributes as well, so the range merges with NonExistent space around
  // it that has no owner.
  ApplyToRange(*space.ranges, space.last, base, last, [](Range& r) { r = Range{r.base, r.last, 0, 0, 0, nullptr, nullptr}; });
  return EFI_SUCCESS;
}

// ---- Logging -------------------------------------------------------------------------------------

GcdChange& Gcd::Log(const char* service, bool io, uint64_t base, uint64_t length) {
  // Records one call, whatever its outcome. The caller fills in the fields that only its service
  // has.
  GcdChange change;
  change.service = service;
  change.io = io;
  change.base = base;
  change.length = length;
  change.phase = machine_.trace().phase();
  changes_.push_back(std::move(change));
  // The reference points into the vector, and the next logged call may move it; use it at once and
  // do not keep it.
  return changes_.back();
}

// ---- Memory services -----------------------------------------------------------------------------

EFI_STATUS Gcd::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                               UINT64 capabilities) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  // An injected error skips the work entirely, so the map stays as it was and `status` holds the
  // injected code.
  if (!Injected("AddMemorySpace", base, EFI_ACCESS_DENIED, &status, &warning)) {
    Space space = MemorySpace();
    status = Add(space, type, base, length, capabilities);
    // A warning replaces only success. If the work itself failed, its own error is the answer.
    if (status == EFI_SUCCESS) status = warning;
  }
  // Logged after the work and also for failed calls. The values are those requested, which are not
  // in the map after a failure.
  GcdChange& change = Log("AddMemorySpace", false, base, length);
  change.gcd_type = type;
  change.capabilities = capabilities;
  change.status = status;
  machine_.trace().Service("AddMemorySpace",
                           {TraceArg::Number("type", type), TraceArg::Number("base", base),
                            TraceArg::Number("length", length), TraceArg::Number("capabilities", capabilities)},
                           status);
  return status;
}

// One allocation through the DXE services table, in either space: fault injection, the allocation,
// the change log and the trace.
EFI_STATUS Gcd::AllocateLogged(const char* service, bool io, uint32_t allocate_type,
                               uint32_t type, UINTN alignment, uint64_t length, EFI_PHYSICAL_ADDRESS* base,
                               EFI_HANDLE image, EFI_HANDLE device) {
  // Saved first because Allocate overwrites *base with its result. Fault rules, log and trace all
  // see this incoming value, which for a bounded search is the limit.
  const uint64_t requested = base == nullptr ? 0 : *base;
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  // A null base is not put to the fault rules, so it advances no counter; Allocate then refuses
  // it.
  if (base == nullptr || !Injected(service, requested, EFI_NOT_FOUND, &status, &warning)) {
    Space space = io ? IoSpace() : MemorySpace();
    status = Allocate(space, allocate_type, type, alignment, length, base, image, device);
    if (status == EFI_SUCCESS) status = warning;
  }
  GcdChange& change = Log(service, io, requested, length);
  change.gcd_type = type;
  change.allocate_type = allocate_type;
  change.alignment = alignment;
  change.image = image;
  change.device = device;
  change.status = status;
  // EFI_ERROR is false for warnings, so an allocation that succeeded but answers a warning still
  // records its address.
  if (base != nullptr && !EFI_ERROR(status)) change.result_base = *base;
  machine_.trace().Service(service,
                           {TraceArg::Number("allocate_type", allocate_type), TraceArg::Number("type", type),
                            TraceArg::Number("alignment", alignment), TraceArg::Number("length", length),
                            TraceArg::Number("base", requested),
                            TraceArg::Number("result", base != nullptr && !EFI_ERROR(status) ? *base : 0)},
                           status);
  return status;
}

EFI_STATUS Gcd::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                    UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  return AllocateLogged("AllocateMemorySpace", false, allocate_type, type, alignment, length,
                        base, image, device);
}

EFI_STATUS Gcd::FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  Space space = MemorySpace();
  // Free and Remove consult no fault rules in either space, so their status is that of the map
  // operation itself.
  const EFI_STATUS status = Free(space, base, length);
  Log("FreeMemorySpace", false, base, length).status = status;
  machine_.trace().Service("FreeMemorySpace", {TraceArg::Number("base", base), TraceArg::Number("length", length)}, status);
  return status;
}

EFI_STATUS Gcd::RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  Space space = MemorySpace();
  const EFI_STATUS status = Remove(space, base, length);
  Log("RemoveMemorySpace", false, base, length).status = status;
  machine_.trace().Service("RemoveMemorySpace", {TraceArg::Number("base", base), TraceArg::Number("length", length)},
                           status);
  return status;
}

EFI_STATUS Gcd::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  // Checked before the fault rules, so a call with a null descriptor is not counted against them.
  if (descriptor == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (Injected("GetMemorySpaceDescriptor", base, EFI_NOT_FOUND, &status, &warning)) {
    // as injected; the caller's descriptor is left as it was
  } else if (base > memory_.back().last) {
    // Needed because IndexOf would return the last descriptor for an address beyond the space.
    status = EFI_NOT_FOUND;
  } else {
    *descriptor = ToMemoryDescriptor(memory_[IndexOf(memory_, base)]);
    // The descriptor has been filled in by now, also when the answer is a warning.
    status = warning;
  }
  // Reading changes no map, so the call is traced but not entered in the change log.
  machine_.trace().Service("GetMemorySpaceDescriptor", {TraceArg::Number("base", base)}, status);
  return status;
}

EFI_STATUS Gcd::SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  uint64_t last = 0;
  // Consulted before the arguments are checked, so even a malformed call counts as one for the
  // rules.
  if (Injected("SetMemorySpaceAttributes", base, EFI_UNSUPPORTED, &status, &warning)) {
    // as injected
  } else if (length == 0 || (base & kPageMask) != 0 || (length & kPageMask) != 0) {
    status = EFI_INVALID_PARAMETER;
  } else if (!RangeInSpace(base, length, memory_.back().last, &last)) {
    status = EFI_UNSUPPORTED;
  } else if (!AllCovered(memory_, base, last, [&](const Range& r) {
               // `attributes & ~capabilities` keeps the requested bits that the range cannot
               // offer. With capabilities 0x9, attributes 0x8 pass and 0x2 are refused.
               return r.type != EfiGcdMemoryTypeNonExistent && (attributes & ~r.capabilities) == 0;
             })) {
    // Space never added has no capabilities; every covered descriptor must support each bit.
    status = EFI_UNSUPPORTED;
  } else {
    // Replaces the whole attribute word; a bit the caller leaves out is cleared, not kept.
    ApplyToRange(memory_, memory_.back().last, base, last, [&](Range& r) { r.attributes = attributes; });
    status = warning;
  }
  GcdChange& change = Log("SetMemorySpaceAttributes", false, base, length);
  change.attributes = attributes;
  change.status = status;
  machine_.trace().Service("SetMemorySpaceAttributes",
                           {TraceArg::Number("base", base), TraceArg::Number("length", length),
                            TraceArg::Number("attributes", attributes)},
                           status);
  return status;
}

EFI_STATUS Gcd::SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t last = 0;
  if (length == 0 || (base & kPageMask) != 0 || (length & kPageMask) != 0) {
    status = EFI_INVALID_PARAMETER;
  } else if (!RangeInSpace(base, length, memory_.back().last, &last)) {
    status = EFI_UNSUPPORTED;
  } else if (!AllCovered(memory_, base, last, [&](const Range& r) {
               // The reverse of the test in SetMemorySpaceAttributes; together they keep
               // attributes a subset of capabilities. With attributes 0x8 in force, new
               // capabilities 0x9 pass and 0x1 are refused.
               return r.type != EfiGcdMemoryTypeNonExistent && (r.attributes & ~capabilities) == 0;
             })) {
    // New capabilities must still cover the attributes in force.
    status = EFI_UNSUPPORTED;
  } else {
    ApplyToRange(memory_, memory_.back().last, base, last, [&](Range& r) { r.capabilities = capabilities; });
  }
  GcdChange& change = Log("SetMemorySpaceCapabilities", false, base, length);
  change.capabilities = capabilities;
  change.status = status;
  machine_.trace().Service("SetMemorySpaceCapabilities",
                           {TraceArg::Number("base", base), TraceArg::Number("length", length),
                            TraceArg::Number("capabilities", capabilities)},
                           status);
  return status;
}

// Hands out a copy of the map in a buffer from the boot services, one entry per descriptor in
// address order. *count and *map are written only on success, so a caller must not read them after
// an error.
EFI_STATUS Gcd::GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  EFI_STATUS status = EFI_SUCCESS;
  if (count == nullptr || map == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    void* buffer = nullptr;
    status = machine_.boot().AllocateForService(EfiBootServicesData,
                                                memory_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &buffer);
    // An injected warning answers without a buffer: the service has nothing to fill.
    if (EFI_ERROR(status) || buffer == nullptr) {
      // Whatever kept the buffer from being made, the caller sees this one status.
      status = EFI_OUT_OF_RESOURCES;
    } else {
      auto* out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buffer);
      for (size_t i = 0; i < memory_.size(); ++i) {
        out[i] = ToMemoryDescriptor(memory_[i]);
      }
      *count = memory_.size();
      *map = out;
    }
  }
  machine_.trace().Service("GetMemorySpaceMap", "", status);
  return status;
}

// ---- I/O services --------------------------------------------------------------------------------

EFI_STATUS Gcd::AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  // Works as AddMemorySpace does, on the I/O map and without capabilities.
  if (!Injected("AddIoSpace", base, EFI_ACCESS_DENIED, &status, &warning)) {
    Space space = IoSpace();
    status = Add(space, type, base, length, 0);
    if (status == EFI_SUCCESS) status = warning;
  }
  GcdChange& change = Log("AddIoSpace", true, base, length);
  change.gcd_type = type;
  change.status = status;
  machine_.trace().Service("AddIoSpace",
                           {TraceArg::Number("type", type), TraceArg::Number("base", base),
                            TraceArg::Number("length", length)},
                           status);
  return status;
}

EFI_STATUS Gcd::AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_IO_TYPE type, UINTN alignment,
                                UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  return AllocateLogged("AllocateIoSpace", true, allocate_type, type, alignment, length, base,
                        image, device);
}

EFI_STATUS Gcd::FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  Space space = IoSpace();
  const EFI_STATUS status = Free(space, base, length);
  Log("FreeIoSpace", true, base, length).status = status;
  machine_.trace().Service("FreeIoSpace", {TraceArg::Number("base", base), TraceArg::Number("length", length)}, status);
  return status;
}

EFI_STATUS Gcd::RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  Space space = IoSpace();
  const EFI_STATUS status = Remove(space, base, length);
  Log("RemoveIoSpace", true, base, length).status = status;
  machine_.trace().Service("RemoveIoSpace", {TraceArg::Number("base", base), TraceArg::Number("length", length)}, status);
  return status;
}

EFI_STATUS Gcd::GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor) {
  EFI_STATUS status = EFI_SUCCESS, warning = EFI_SUCCESS;
  if (descriptor == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (Injected("GetIoSpaceDescriptor", base, EFI_NOT_FOUND, &status, &warning)) {
    // as injected; the caller's descriptor is left as it was
  } else if (base > kIoSpaceLast) {
    status = EFI_NOT_FOUND;
  } else {
    *descriptor = ToIoDescriptor(io_[IndexOf(io_, base)]);
    status = warning;
  }
  machine_.trace().Service("GetIoSpaceDescriptor", {TraceArg::Number("base", base)}, status);
  return status;
}

EFI_STATUS Gcd::GetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map) {
  EFI_STATUS status = EFI_SUCCESS;
  if (count == nullptr || map == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    void* buffer = nullptr;
    status = machine_.boot().AllocateForService(EfiBootServicesData, io_.size() * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR),
                                                &buffer);
    // An injected warning answers without a buffer: the service has nothing to fill.
    if (EFI_ERROR(status) || buffer == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      // The buffer was sized from the same map, so the loop fills it exactly.
      auto* out = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR*>(buffer);
      for (size_t i = 0; i < io_.size(); ++i) {
        out[i] = ToIoDescriptor(io_[i]);
      }
      *count = io_.size();
      *map = out;
    }
  }
  machine_.trace().Service("GetIoSpaceMap", "", status);
  return status;
}

// ---- Host API ------------------------------------------------------------------------------------

EFI_STATUS Gcd::PrepopulateMemory(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities,
                                  uint64_t attributes, EFI_HANDLE owner, EFI_HANDLE device) {
  // Holds the setup to the rule SetMemorySpaceAttributes enforces, before anything is added. The
  // Prepopulate functions work on the maps directly: no fault rule is consulted, and the service
  // log and trace stay free of them.
  if ((attributes & ~capabilities) != 0) {
    return EFI_UNSUPPORTED;
  }
  Space space = MemorySpace();
  EFI_STATUS status = Add(space, type, base, length, capabilities);
  if (status != EFI_SUCCESS) {
    return status;
  }
  // Add sets attributes to 0, so they are applied in a second step. The sum cannot wrap, because
  // Add has already accepted the range.
  ApplyToRange(memory_, space.last, base, base + length - 1, [&](Range& r) { r.attributes = attributes; });
  if (owner != nullptr) {
    uint64_t at = base;
    // Allocate takes only unowned space, so this fails where the range already has an owner, such
    // as one that Add kept. The range then stays in the map although an error is returned.
    status = Allocate(space, EfiGcdAllocateAddress, type, 0, length, &at, owner, device);
  }
  return status;
}

EFI_STATUS Gcd::PrepopulateIo(EFI_GCD_IO_TYPE type, uint64_t base, uint64_t length, EFI_HANDLE owner,
                              EFI_HANDLE device) {
  Space space = IoSpace();
  EFI_STATUS status = Add(space, type, base, length, 0);
  if (status == EFI_SUCCESS && owner != nullptr) {
    // A copy, since Allocate writes through the pointer. Alignment 0 accepts any base.
    uint64_t at = base;
    status = Allocate(space, EfiGcdAllocateAddress, type, 0, length, &at, owner, device);
  }
  return status;
}

// Sets an owner without looking at the type, so unlike Allocate it can cover descriptors of
// different types in one call, NonExistent ones included.
EFI_STATUS Gcd::PrepopulateOwner(bool io, uint64_t base, uint64_t length, EFI_HANDLE owner) {
  if (length == 0 || owner == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Space space = io ? IoSpace() : MemorySpace();
  uint64_t last = 0;
  if (!RangeInSpace(base, length, space.last, &last)) {
    return EFI_UNSUPPORTED;
  }
  // A single owned descriptor in the range refuses the whole request, so no existing owner is
  // replaced.
  if (!AllCovered(*space.ranges, base, last, [](const Range& r) { return r.image == nullptr; })) {
    return EFI_ACCESS_DENIED;
  }
  ApplyToRange(*space.ranges, space.last, base, last, [&](Range& r) {
    r.image = owner;
    r.device = nullptr;
  });
  return EFI_SUCCESS;
}

// Returns a snapshot in ascending order that covers the whole space, NonExistent parts included;
// later changes do not show in it.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Gcd::memory_map() const {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  for (const Range& range : memory_) {
    map.push_back(ToMemoryDescriptor(range));
  }
  return map;
}

std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> Gcd::io_map() const {
  std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> map;
  for (const Range& range : io_) {
    map.push_back(ToIoDescriptor(range));
  }
  return map;
}

}  // namespace sim
