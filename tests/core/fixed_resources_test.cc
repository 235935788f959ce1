// Fixed resource reservation against the simulated GCD: the platform's table on a realistic map
// (the uncacheable pass over the whole span, gaps included), ranges other images own, I/O ranges,
// tables that do not ask for UC throughout, an allocation failure part-way, the DXE services
// lookup, and what a failed add or descriptor read leads to.
#include "core/fixed_resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/core/resource_fixture.h"

namespace core_test {
namespace {

constexpr auto kMmio = EfiGcdMemoryTypeMemoryMappedIo;
constexpr auto kReserved = EfiGcdMemoryTypeReserved;
constexpr auto kNonExistent = EfiGcdMemoryTypeNonExistent;
constexpr EFI_STATUS kNotAvailableYet = 0xA000000000000002ULL;

// The platform's ranges as they are defined: base, length, type, attributes.
struct Row {
  uint64_t base, length, type, attributes;
};
constexpr Row kPlatformRanges[8] = {
    {0xFEE00000, 0x100000, 3, 0x1},
    {0xFED00000, 0x100000, 3, 0x1},
    {0xFEB00000, 0x100000, 3, 0x1},
    {0xFE000000, 0xB00000, 3, 0x1},
    {0xFD000000, 0x1000000, 3, 0x1},
    {0xFC000000, 0x1000000, 3, 0x1},
    {0xE0000000, 0x10000000, 3, 0x8000000000000001ULL},
    {0xCF8, 8, 2, 0xFFFFFFFFFFFFFFFFULL},
};

class FixedResourcesTest : public ResourceTest {
 protected:
  EFI_STATUS Reserve() { return ReserveFixedResources(FixedResourceTable, FixedResourceCount, image, nullptr); }
};

TEST_F(FixedResourcesTest, TheTableHoldsThePlatformRanges) {
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(FixedResourceTable[i].BaseAddress, kPlatformRanges[i].base) << i;
    EXPECT_EQ(FixedResourceTable[i].Length, kPlatformRanges[i].length) << i;
    EXPECT_EQ(FixedResourceTable[i].Type, kPlatformRanges[i].type) << i;
    EXPECT_EQ(FixedResourceTable[i].Attributes, kPlatformRanges[i].attributes) << i;
  }
}

// Every range ends up owned by the driver with its attributes; the span from 0xE0000000 to the
// end of the range at 0xFEE00000 is uncacheable wherever the GCD has space, the gaps between the
// table's ranges included, and nothing outside it changes.
TEST_F(FixedResourcesTest, ReservesThePlatformRangesAndMakesTheirWholeSpanUncacheable) {
  AddMemory(kMmio, 0xD0000000, 0x10000000, kMmioCapabilities);        // below the span
  AddMemory(kMmio, 0xF0000000, 0x8000000, kMmioCapabilities, kWb);    // gap; 0xF8000000.. never added
  AddMemory(kMmio, 0xFEC00000, 0x100000, kMmioCapabilities);          // gap between 0xFEB and 0xFED
  AddMemory(kMmio, 0xFEF00000, 0x100000, kMmioCapabilities);          // above the span
  Start();

  EXPECT_EQ(Reserve(), EFI_SUCCESS);

  for (size_t i = 0; i < 7; ++i) {
    const Row& r = kPlatformRanges[i];
    for (uint64_t at : {r.base, r.base + r.length - 1}) {
      const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Memory(at);
      EXPECT_EQ(d.GcdMemoryType, kMmio) << std::hex << at;
      EXPECT_EQ(d.ImageHandle, image) << std::hex << at;
      EXPECT_EQ(d.DeviceHandle, nullptr) << std::hex << at;
      EXPECT_EQ(d.Attributes, r.attributes) << std::hex << at;
      EXPECT_EQ(d.Capabilities, kMmioCapabilities) << std::hex << at;
    }
  }
  const EFI_GCD_IO_SPACE_DESCRIPTOR io = Io(0xCF8);
  EXPECT_EQ(io.BaseAddress, 0xCF8u);
  EXPECT_EQ(io.Length, 8u);
  EXPECT_EQ(io.GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(io.ImageHandle, image);

  // The gaps: UC added to what they had, no owner taken; space never added stays as it was.
  EXPECT_EQ(Memory(0xF0000000).Attributes, kWb | kUc);
  EXPECT_EQ(Memory(0xF7FFFFFF).ImageHandle, nullptr);
  EXPECT_EQ(Memory(0xF8000000).GcdMemoryType, kNonExistent);
  EXPECT_EQ(Memory(0xF8000000).Attributes, 0u);
  EXPECT_EQ(Memory(0xFEC00000).Attributes, kUc);
  EXPECT_EQ(Memory(0xFEC00000).ImageHandle, nullptr);
  EXPECT_EQ(Memory(0xD0000000).Attributes, 0u);
  EXPECT_EQ(Memory(0xFEF00000).Attributes, 0u);

  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(FixedResourceTable[i].Type, kPlatformRanges[i].type) << i;
}

// A range another image owns is neither re-typed nor allocated, but still gets its attributes; an
// unowned range of another type is allocated with the type the GCD records, which the table keeps.
TEST_F(FixedResourcesTest, OwnedRangesAreLeftToTheirOwnerAndOtherTypesAreTakenOver) {
  AddMemory(kReserved, 0xFEB00000, 0x100000, kUc, 0, other_image);
  AddMemory(kReserved, 0xFED00000, 0x100000, kMmioCapabilities);
  Start();

  EXPECT_EQ(Reserve(), EFI_SUCCESS);

  EXPECT_EQ(FixedResourceTable[2].Type, 3u);
  EXPECT_EQ(Memory(0xFEB00000).GcdMemoryType, kReserved);
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, other_image);
  EXPECT_EQ(Memory(0xFEB00000).Attributes, kUc);

  EXPECT_EQ(FixedResourceTable[1].Type, 1u);
  EXPECT_EQ(Memory(0xFED00000).GcdMemoryType, kReserved);
  EXPECT_EQ(Memory(0xFED00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFED00000).Attributes, kUc);

  std::vector<uint64_t> allocated;
  for (const sim::GcdChange& c : Calls("AllocateMemorySpace")) {
    allocated.push_back(c.base);
    if (c.base == 0xFED00000) {
      EXPECT_EQ(c.gcd_type, 1u);
    }
  }
  EXPECT_EQ(allocated,
            (std::vector<uint64_t>{0xFEE00000, 0xFED00000, 0xFE000000, 0xFD000000, 0xFC000000, 0xE0000000}));
}

struct IoCase {
  const char* name;
  std::function<void(sim::Gcd&, EFI_HANDLE other)> prepare;
  bool owned_by_other;
  uint64_t table_type;  // the entry's Type afterwards
  uint32_t gcd_type;    // the descriptor's type afterwards
  friend void PrintTo(const IoCase& c, std::ostream* os) { *os << c.name; }
};

class IoRangeTest : public FixedResourcesTest, public ::testing::WithParamInterface<IoCase> {};

// An I/O range already owned by another image is left alone; an unowned one, added before or
// not, goes to the driver (as the type the GCD records for it).
TEST_P(IoRangeTest, OwnedByAnotherImageOrAllocatedToTheDriver) {
  GetParam().prepare(machine.gcd(), other_image);
  Start();
  FIXED_RESOURCE_ENTRY table[1] = {{0xCF8, 8, 2, 0xFFFFFFFFFFFFFFFFULL}};

  EXPECT_EQ(ReserveFixedResources(table, 1, image, nullptr), EFI_SUCCESS);

  const EFI_GCD_IO_SPACE_DESCRIPTOR d = Io(0xCF8);
  EXPECT_EQ(d.ImageHandle, GetParam().owned_by_other ? other_image : image);
  EXPECT_EQ(d.GcdIoType, GetParam().gcd_type);
  EXPECT_EQ(table[0].Type, GetParam().table_type);
  EXPECT_EQ(Calls("AllocateIoSpace").size(), GetParam().owned_by_other ? 0u : 1u);
  EXPECT_TRUE(Calls("SetMemorySpaceAttributes").empty());
  if (!GetParam().owned_by_other) {
    EXPECT_EQ(d.BaseAddress, 0xCF8u);
    EXPECT_EQ(d.Length, 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoRangeTest,
    ::testing::Values(
        IoCase{"never_added", [](sim::Gcd&, EFI_HANDLE) {}, false, 2, EfiGcdIoTypeIo},
        IoCase{"added_unowned",
               [](sim::Gcd& gcd, EFI_HANDLE) { ASSERT_EQ(gcd.PrepopulateIo(EfiGcdIoTypeIo, 0, 0x10000), EFI_SUCCESS); },
               false, 2, EfiGcdIoTypeIo},
        IoCase{"owned_by_another_image",
               [](sim::Gcd& gcd, EFI_HANDLE other) {
                 ASSERT_EQ(gcd.PrepopulateIo(EfiGcdIoTypeIo, 0xCF8, 8, other), EFI_SUCCESS);
               },
               true, 2, EfiGcdIoTypeIo},
        IoCase{"added_as_reserved",
               [](sim::Gcd& gcd, EFI_HANDLE) {
                 ASSERT_EQ(gcd.PrepopulateIo(EfiGcdIoTypeReserved, 0xC00, 0x400), EFI_SUCCESS);
               },
               false, 1, EfiGcdIoTypeReserved}),
    [](const ::testing::TestParamInfo<IoCase>& info) { return std::string(info.param.name); });

struct AttributeCase {
  const char* name;
  uint64_t first_attributes;  // of the range at 0xFD000000, whose capabilities lack WB
  bool span_pass;
  uint64_t first_after;       // its attributes after the retry
  uint64_t gap_after;         // the space between the two ranges
  friend void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }
};

class AttributePassTest : public FixedResourcesTest, public ::testing::WithParamInterface<AttributeCase> {};

// The span pass runs only when every memory entry asks for UC; the single retry of the attribute
// pass clears the caching bits and puts UC back only in that case.
TEST_P(AttributePassTest, SpanPassAndRetryFollowTheTablesUcRequests) {
  AddMemory(kMmio, 0xFD000000, 0x100000, kRuntime | kUc);  // added by another module, unowned
  AddMemory(kMmio, 0xFD100000, 0xF00000, kMmioCapabilities);
  Start();
  FIXED_RESOURCE_ENTRY table[2] = {
      {0xFD000000, 0x100000, 3, GetParam().first_attributes},
      {0xFE000000, 0x100000, 3, 0x1},
  };

  EXPECT_EQ(ReserveFixedResources(table, 2, image, nullptr), EFI_SUCCESS);

  EXPECT_EQ(Memory(0xFD000000).Attributes, GetParam().first_after);
  EXPECT_EQ(Memory(0xFD000000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFD100000).Attributes, GetParam().gap_after);
  EXPECT_EQ(Memory(0xFE000000).Attributes, kUc);

  // The attribute pass asks for what the entry says, is refused (WB is no capability) and retries
  // once; before it, the span pass made one call per descriptor of the span (three here).
  std::vector<uint64_t> asked;
  for (const sim::GcdChange& c : Calls("SetMemorySpaceAttributes")) {
    if (c.base == 0xFD000000 && c.length == 0x100000) asked.push_back(c.attributes);
  }
  std::vector<uint64_t> expected = {GetParam().first_attributes, GetParam().first_after};
  if (GetParam().span_pass) expected.insert(expected.begin(), kUc);
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(Calls("SetMemorySpaceAttributes").size(), GetParam().span_pass ? 6u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributePassTest,
    ::testing::Values(
        // RUNTIME | WB | UC: retried as RUNTIME | UC; the span pass made the gap UC.
        AttributeCase{"all_uc", 0x8000000000000009ULL, true, 0x8000000000000001ULL, 0x1},
        // RUNTIME | WB: retried as RUNTIME alone, no UC forced; the gap is left as it was.
        AttributeCase{"not_all_uc", 0x8000000000000008ULL, false, 0x8000000000000000ULL, 0x0},
        // RUNTIME | WP | WB | WT | WC | UC: WP, WT and WC go with WB, UC comes back.
        AttributeCase{"all_caching_bits_uc", 0x800000000000100FULL, true, 0x8000000000000001ULL, 0x1},
        // RUNTIME | WP | WT | WC without UC: the retry keeps RUNTIME alone.
        AttributeCase{"wp_wt_wc_without_uc", 0x8000000000001006ULL, false, 0x8000000000000000ULL, 0x0}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.name); });

// The span pass and the attribute pass over a window that another module added without the
// RUNTIME capability: the window is UC (from the span pass), its own request is refused twice, and
// that refusal, the last call made, is what the reservation returns.
TEST_F(FixedResourcesTest, ReturnsTheStatusOfTheLastCall) {
  AddMemory(kMmio, 0xE0000000, 0x10000000, kUc);
  Start();

  EXPECT_EQ(Reserve(), EFI_UNSUPPORTED);

  EXPECT_EQ(Memory(0xE0000000).ImageHandle, image);
  EXPECT_EQ(Memory(0xE0000000).Attributes, kUc);
  const std::vector<sim::GcdChange> calls = Calls("SetMemorySpaceAttributes");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].attributes, 0x8000000000000001ULL);
  EXPECT_EQ(calls.back().attributes, 0x8000000000000001ULL);
  EXPECT_EQ(calls.back().status, EFI_UNSUPPORTED);
}

// Entry 3 lies half in reserved space that was added before and half in space never added: the
// add fails, the entry takes the reserved type, and the allocation by address fails. The routine
// ends there with that status: entries 4 to 8 are not touched and neither pass runs.
TEST_F(FixedResourcesTest, AnAllocationFailureEndsTheReservation) {
  AddMemory(kReserved, 0xFEB00000, 0x80000, kUc);
  Start();

  EXPECT_EQ(Reserve(), EFI_NOT_FOUND);

  EXPECT_EQ(Memory(0xFEE00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFED00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFEE00000).Attributes, 0u);  // no attribute pass
  EXPECT_EQ(FixedResourceTable[2].Type, 1u);     // the replaced type stays
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, nullptr);

  std::vector<uint64_t> added;
  for (const sim::GcdChange& c : machine.gcd().changes()) {
    if (c.service == "AddMemorySpace" || c.service == "AddIoSpace") added.push_back(c.base);
  }
  EXPECT_EQ(added, (std::vector<uint64_t>{0xFEE00000, 0xFED00000, 0xFEB00000}));
  EXPECT_TRUE(Calls("SetMemorySpaceAttributes").empty());
  EXPECT_EQ(Memory(0xFE000000).GcdMemoryType, kNonExistent);
  EXPECT_EQ(Io(0xCF8).GcdIoType, EfiGcdIoTypeNonExistent);
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(FixedResourceTable[i].Type, kPlatformRanges[i].type) << i;
}

// When the add fails on space nobody added, the descriptor's type (NonExistent) replaces the
// entry's and the GCD allocates the NonExistent range to the driver, as on firmware; no attributes
// can be set on it, and the reservation goes on with the next entry.
TEST_F(FixedResourcesTest, AFailedAddLeadsToANonExistentAllocation) {
  Start();
  machine.faults().Add("AddMemorySpace", "0xFED00000");

  EXPECT_EQ(Reserve(), EFI_SUCCESS);

  EXPECT_EQ(FixedResourceTable[1].Type, 0u);
  EXPECT_EQ(Memory(0xFED00000).GcdMemoryType, kNonExistent);
  EXPECT_EQ(Memory(0xFED00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFED00000).Attributes, 0u);
  std::vector<EFI_STATUS> statuses;
  for (const sim::GcdChange& c : Calls("SetMemorySpaceAttributes")) {
    if (c.base == 0xFED00000 && c.length == 0x100000) statuses.push_back(c.status);
  }
  // The span pass, the entry's request and its retry.
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED}));
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xE0000000).Attributes, 0x8000000000000001ULL);
}

// A descriptor that cannot be read says nothing about the range: the entry keeps its type and is
// allocated as it stands, instead of taking a type from a descriptor that was never filled in.
TEST_F(FixedResourcesTest, AnUnreadableDescriptorKeepsTheEntrysType) {
  Start();
  machine.faults().Add("GetMemorySpaceDescriptor", "0xFEB00000");
  machine.faults().Add("GetIoSpaceDescriptor", "0xCF8");

  EXPECT_EQ(Reserve(), EFI_SUCCESS);

  EXPECT_EQ(FixedResourceTable[2].Type, 3u);
  EXPECT_EQ(Memory(0xFEB00000).GcdMemoryType, kMmio);
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFEB00000).Attributes, kUc);
  EXPECT_EQ(FixedResourceTable[7].Type, 2u);
  EXPECT_EQ(Io(0xCF8).ImageHandle, image);
}

// The DXE services table comes from the configuration table once and is kept; without it, or
// without a system table, the reservation returns the lookup's status and touches no GCD.
TEST_F(FixedResourcesTest, DxeServicesLookup) {
  EFI_DXE_SERVICES* table = nullptr;
  EXPECT_EQ(GetDxeServices(&table), EFI_INVALID_PARAMETER);  // no system table yet
  EXPECT_EQ(ReserveFixedResources(FixedResourceTable, 8, machine.image_handle(), nullptr), EFI_INVALID_PARAMETER);

  Start();
  ASSERT_EQ(machine.InstallConfigurationTable(kDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GetDxeServices(&table), kNotAvailableYet);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Reserve(), kNotAvailableYet);
  EXPECT_TRUE(machine.gcd().changes().empty());

  ASSERT_EQ(machine.InstallConfigurationTable(kDxeServicesTableGuid, machine.gcd().table()), EFI_SUCCESS);
  EXPECT_EQ(GetDxeServices(nullptr), EFI_SUCCESS);
  ASSERT_EQ(machine.InstallConfigurationTable(kDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GetDxeServices(&table), EFI_SUCCESS);  // kept from the first find
  EXPECT_EQ(table, machine.gcd().table());
  EXPECT_EQ(gDS, machine.gcd().table());

  // An empty table is done at once; a missing one is refused.
  EXPECT_EQ(ReserveFixedResources(FixedResourceTable, 0, image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReserveFixedResources(nullptr, 8, image, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(machine.gcd().changes().empty());
}

// A DXE services table whose descriptor reads answer a descriptor that ends below the address
// asked for (firmware with a damaged map): the span pass must end instead of walking forever.
// The fake gives up after 64 reads so that a walk that does not end fails the test, not hangs it.
namespace stale_map {
int descriptor_reads = 0;
int attribute_calls = 0;
EFI_STATUS EFIAPI Add(EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Allocate(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS*,
                           EFI_HANDLE, EFI_HANDLE) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Read(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d) {
  if (++descriptor_reads > 64) return EFI_NOT_FOUND;
  *d = {};
  d->BaseAddress = 0;
  d->Length = 0x1000;
  d->ImageHandle = reinterpret_cast<EFI_HANDLE>(1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetAttributes(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  ++attribute_calls;
  return EFI_SUCCESS;
}
}  // namespace stale_map

// The span pass starts at the lowest memory base rounded down to its page, since the GCD takes
// attributes by whole pages only.
TEST_F(FixedResourcesTest, TheSpanPassStartsAtThePageOfAnUnalignedLowestBase) {
  AddMemory(kMmio, 0xFD000000, 0x1100000, kMmioCapabilities);
  Start();
  FIXED_RESOURCE_ENTRY table[2] = {
      {0xFE000000, 0x100000, 3, 0x1},
      {0xFD000800, 0xFF800, 3, 0x1},
  };

  (void)ReserveFixedResources(table, 2, image, nullptr);

  const std::vector<sim::GcdChange> calls = Calls("SetMemorySpaceAttributes");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].base, 0xFD000000u);
  EXPECT_EQ(calls[0].attributes & kUc, kUc);
}

TEST_F(FixedResourcesTest, TheSpanPassEndsOnADescriptorThatDoesNotMoveOn) {
  Start();
  EFI_DXE_SERVICES table{};
  table.AddMemorySpace = stale_map::Add;
  table.AllocateMemorySpace = stale_map::Allocate;
  table.GetMemorySpaceDescriptor = stale_map::Read;
  table.SetMemorySpaceAttributes = stale_map::SetAttributes;
  gDS = &table;
  FIXED_RESOURCE_ENTRY entries[1] = {{0xFE000000, 0x100000, 3, 0x1}};

  EXPECT_EQ(ReserveFixedResources(entries, 1, image, nullptr), EFI_SUCCESS);

  // One read for the entry (owned: no allocation), one for the span pass, which then stops; the
  // attribute pass makes its one call.
  EXPECT_EQ(stale_map::descriptor_reads, 2);
  EXPECT_EQ(stale_map::attribute_calls, 1);
}

}  // namespace
}  // namespace core_test
