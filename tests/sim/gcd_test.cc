// GCD memory and I/O maps through the DXE services table: adds, allocation by address and by
// search with alignment, descriptor split and merge, attributes against capabilities, the log.
#include "sim/gcd.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dxe_services.h"
#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// The low part adds up as 0x1000 (WP) + 0x8 (WB) + 0x4 (WT) + 0x1 (UC); write-combining, 0x2, is
// left out. The attribute tests rely on UC and WB both being in this set.
constexpr UINT64 kMmioCapabilities = 0x800000000000100DULL;  // RUNTIME, WP, WB, WT, UC
constexpr auto kMmio = EfiGcdMemoryTypeMemoryMappedIo;

// GoogleTest builds a new fixture for each test, so each starts with its own machine and no
// descriptors carry over from another. Two distinct image handles let a test tell its own claims
// from somebody else's.
class GcdTest : public ::testing::Test {
 protected:
  // The member initializers below run before this body, so gcd and ds are taken from the machine
  // before Start(), and the tests rely on both staying valid across it. The body then replaces the
  // two null image handles.
  GcdTest() {
    machine.Start();
    image = machine.image_handle();
    other_image = machine.boot().CreateImageHandle("OtherDriver");
  }
  // Must stay the first member: members are initialized in declaration order, and gcd is obtained
  // from machine, then ds from gcd.
  Machine machine;
  Gcd& gcd = machine.gcd();
  EFI_DXE_SERVICES* ds = gcd.table();
  EFI_HANDLE image = nullptr;
  EFI_HANDLE other_image = nullptr;

  // Returns the descriptor that contains the address, which need not begin there. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value; if the lookup fails, the test
  // is marked failed and the caller goes on with whatever the zeroed descriptor holds.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Memory(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(ds->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
    return d;
  }
};

TEST_F(GcdTest, MapsStartAsOneNonExistentDescriptorEach) {
  const auto memory = gcd.memory_map();
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].BaseAddress, 0u);
  EXPECT_EQ(memory[0].Length, uint64_t(1) << 48);
  EXPECT_EQ(memory[0].GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  const auto io = gcd.io_map();
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].Length, 0x10000u);
  EXPECT_EQ(io[0].GcdIoType, EfiGcdIoTypeNonExistent);
  // The table is the one the configuration table carries.
  bool found = false;
  for (UINTN i = 0; i < machine.system_table()->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = machine.system_table()->ConfigurationTable[i];
    // Both the GUID and the pointer must match in the same entry. The |= keeps an earlier match
    // while the loop runs on to the end of the table.
    found |= GuidEquals(entry.VendorGuid, kDxeServicesTableGuid) && entry.VendorTable == ds;
  }
  EXPECT_TRUE(found);
}

TEST_F(GcdTest, AddSplitsNonExistentSpaceAndRefusesOverlaps) {
  ASSERT_EQ(ds->AddMemorySpace(kMmio, 0xFED00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);
  auto map = gcd.memory_map();
  // The new range ends at 0xFED00000 + 0x100000 = 0xFEE00000, so the map is now the gap below, the
  // MMIO and the gap above.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[1].BaseAddress, 0xFED00000u);
  EXPECT_EQ(map[1].Length, 0x100000u);
  EXPECT_EQ(map[1].Capabilities, kMmioCapabilities);
  EXPECT_EQ(map[1].ImageHandle, nullptr);
  EXPECT_EQ(map[2].BaseAddress, 0xFEE00000u);

  struct Case {
    const char* what;
    uint32_t type;
    uint64_t base, length;
    EFI_STATUS status;
  } const cases[] = {
      {"same range again", kMmio, 0xFED00000, 0x100000, EFI_ACCESS_DENIED},
      {"overlapping the end", kMmio, 0xFEDFF000, 0x2000, EFI_ACCESS_DENIED},
      {"zero length", kMmio, 0xF0000000, 0, EFI_INVALID_PARAMETER},
      {"non-existent type", EfiGcdMemoryTypeNonExistent, 0xF0000000, 0x1000, EFI_INVALID_PARAMETER},
      {"type past the last", EfiGcdMemoryTypeMaximum, 0xF0000000, 0x1000, EFI_INVALID_PARAMETER},
      {"beyond the address space", kMmio, uint64_t(1) << 48, 0x1000, EFI_UNSUPPORTED},
  };
  // The base and length decide the overlap case: 0xFEDFF000 + 0x2000 ends at 0xFEE01000, one page
  // inside the existing range and one page past it. A single byte of already added space is enough
  // reason to expect the whole call to be refused.
  for (const Case& c : cases) {
    EXPECT_EQ(ds->AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(c.type), c.base, c.length, kMmioCapabilities),
              c.status)
        << c.what;
  }
  EXPECT_EQ(gcd.memory_map().size(), 3u);  // the refused calls changed nothing

  // An adjacent add with the same capabilities merges into one descriptor.
  ASSERT_EQ(ds->AddMemorySpace(kMmio, 0xFEE00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);
  map = gcd.memory_map();
  // The count stays at three although a range was added: the upper gap shrank to start at
  // 0xFEF00000 and the two MMIO ranges became one of 2 MB.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[1].BaseAddress, 0xFED00000u);
  EXPECT_EQ(map[1].Length, 0x200000u);
}

TEST_F(GcdTest, AllocateAddressNeedsTheExactRangeFreeAndOfTheType) {
  // This range ends at 0xFEB00000, exactly where the next one starts. Type and capabilities are
  // equal, so only the owner keeps the two apart, which the "runs into owned space" case needs.
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFE000000, 0xB00000, kMmioCapabilities), EFI_SUCCESS);
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFEB00000, 0x100000, kMmioCapabilities, 0, other_image), EFI_SUCCESS);

  struct Case {
    const char* what;
    uint64_t base, length;
    uint32_t type;
    // A power-of-two exponent, not a byte count: 12 asks for 4 KB alignment. 0xFE000800 is a
    // multiple of 0x800 but not of 0x1000, so it fails with 12.
    UINTN alignment;
    EFI_STATUS status;
  } const cases[] = {
      {"owned by another image", 0xFEB00000, 0x1000, kMmio, 0, EFI_NOT_FOUND},
      {"runs into owned space", 0xFEAFF000, 0x2000, kMmio, 0, EFI_NOT_FOUND},
      {"other type", 0xFE000000, 0x1000, EfiGcdMemoryTypeSystemMemory, 0, EFI_NOT_FOUND},
      {"runs into non-existent space", 0xFDFFF000, 0x2000, kMmio, 0, EFI_NOT_FOUND},
      {"base not aligned", 0xFE000800, 0x800, kMmio, 12, EFI_NOT_FOUND},
      {"zero length", 0xFE000000, 0, kMmio, 0, EFI_INVALID_PARAMETER},
      {"free and of the type", 0xFE100000, 0x1000, kMmio, 12, EFI_SUCCESS},
  };
  // The one successful case comes last, so the refusals before it are all judged against the map
  // as it was set up.
  for (const Case& c : cases) {
    // The service takes the base through a pointer to a writable address, so each round passes a
    // local copy and the const table stays as it is.
    EFI_PHYSICAL_ADDRESS base = c.base;
    EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_MEMORY_TYPE>(c.type), c.alignment,
                                      c.length, &base, image, nullptr),
              c.status)
        << c.what;
  }
  // This page is free and of the right type, so the null image is the only reason left for a
  // refusal.
  EFI_PHYSICAL_ADDRESS base = 0xFE200000;
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, kMmio, 0, 0x1000, &base, nullptr, nullptr),
            EFI_INVALID_PARAMETER);  // no image
  EXPECT_EQ(Memory(0xFE100000).ImageHandle, image);
  EXPECT_EQ(Memory(0xFE100000).Length, 0x1000u);
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, other_image);
}

// PI GCD: AllocateMemorySpace and AllocateIoSpace accept every GCD type, NonExistent included;
// only a type past the last is an invalid parameter. An image may so claim space that was never
// added, and a later add keeps that claim.
TEST_F(GcdTest, NonExistentSpaceIsAllocatedLikeAnyOtherType) {
  EFI_PHYSICAL_ADDRESS base = 0xFEB00000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeNonExistent, 0, 0x100000, &base, image,
                                    nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Memory(0xFEB00000).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(Memory(0xFEB00000).Length, 0x100000u);
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, image);
  // Owned now: the same range cannot be allocated again, by address or by search.
  base = 0xFEB00000;
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeNonExistent, 0, 0x1000, &base, other_image,
                                    nullptr),
            EFI_NOT_FOUND);
  // For this search the base is the highest address the result may reach. The page at 0xFEBFF000
  // would fit the bound, but everything down to 0xFEB00000 is owned, so the search has to go on
  // below that.
  base = 0xFEBFFFFF;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeNonExistent, 12, 0x1000,
                                    &base, other_image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0xFEAFF000u);  // the highest free NonExistent page below the owned range

  base = 0xFEB00000;
  // The range is owned already, yet the expected answer is the parameter error and not
  // EFI_NOT_FOUND: a bad type takes precedence over the state of the range. The I/O check below
  // expects the same.
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMaximum, 0, 0x1000, &base, image, nullptr),
            EFI_INVALID_PARAMETER);
  base = 0xCF8;
  ASSERT_EQ(ds->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeNonExistent, 0, 8, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(ds->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeMaximum, 0, 8, &base, image, nullptr),
            EFI_INVALID_PARAMETER);
  EFI_GCD_IO_SPACE_DESCRIPTOR io{};
  ASSERT_EQ(ds->GetIoSpaceDescriptor(0xCF8, &io), EFI_SUCCESS);
  EXPECT_EQ(io.GcdIoType, EfiGcdIoTypeNonExistent);
  EXPECT_EQ(io.ImageHandle, image);

  // Adding the claimed space gives it a type; the claim stays.
  ASSERT_EQ(ds->AddMemorySpace(kMmio, 0xFEB00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);
  // Ownership does not stop an add; what matters is that the space still had the non-existent
  // type. The full range is added here, so it matches the claimed range exactly.
  EXPECT_EQ(Memory(0xFEB00000).GcdMemoryType, kMmio);
  EXPECT_EQ(Memory(0xFEB00000).ImageHandle, image);
}

// PI GCD: system memory (and more-reliable memory) added to the GCD goes to the memory services,
// so the core image owns its whole pages and an allocation by address over them fails; the other
// types stay free for any image to allocate.
TEST_F(GcdTest, AddedSystemMemoryBelongsToTheCore) {
  EFI_HANDLE core = machine.core_image_handle();
  ASSERT_TRUE(machine.boot().IsValidHandle(core));
  // Were the two handles equal, the ownership checks below could not tell the core's pages from
  // the test's.
  ASSERT_NE(core, image);

  struct Case {
    const char* what;
    uint32_t type;
    uint64_t base;
    bool owned_by_core;
  } const cases[] = {
      {"system memory", EfiGcdMemoryTypeSystemMemory, 0x10000000, true},
      {"more reliable", EfiGcdMemoryTypeMoreReliable, 0x20000000, true},
      {"reserved", EfiGcdMemoryTypeReserved, 0x30000000, false},
      {"memory-mapped I/O", kMmio, 0x40000000, false},
      {"persistent", EfiGcdMemoryTypePersistent, 0x50000000, false},
  };
  // The bases lie 0x10000000 apart and each add is 1 MB long, so no case touches or merges with
  // another one's range.
  for (const Case& c : cases) {
    ASSERT_EQ(ds->AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(c.type), c.base, 0x100000, 0xF), EFI_SUCCESS)
        << c.what;
    // Ownership is read before the allocation below, which would otherwise put the test's image on
    // part of the free ranges.
    EXPECT_EQ(Memory(c.base).ImageHandle, c.owned_by_core ? core : nullptr) << c.what;
    EFI_PHYSICAL_ADDRESS base = c.base + 0x1000;
    EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_MEMORY_TYPE>(c.type), 0, 0x1000,
                                      &base, image, nullptr),
              c.owned_by_core ? EFI_NOT_FOUND : EFI_SUCCESS)
        << c.what;
  }

  // Only whole pages go to the core: the partial pages at both ends of an unaligned add stay free.
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x60000800, 0x200000, 0xF), EFI_SUCCESS);
  // The add covers 0x60000800 up to 0x60200800. Rounding the start up and the end down to 4 KB
  // gives 0x60001000 to 0x60200000, or 0x1FF000 bytes, with 0x800 bytes left over at each end.
  EXPECT_EQ(Memory(0x60000800).ImageHandle, nullptr);
  EXPECT_EQ(Memory(0x60000800).Length, 0x800u);
  EXPECT_EQ(Memory(0x60001000).ImageHandle, core);
  EXPECT_EQ(Memory(0x60001000).Length, 0x1FF000u);
  EXPECT_EQ(Memory(0x60200000).ImageHandle, nullptr);
  EXPECT_EQ(Memory(0x60200000).Length, 0x800u);

  // Memory the board describes as already there is the core's as well.
  ASSERT_EQ(gcd.PrepopulateMemory(EfiGcdMemoryTypeSystemMemory, 0x70000000, 0x100000, 0xF, 0x8), EFI_SUCCESS);
  EXPECT_EQ(Memory(0x70000000).ImageHandle, core);
  EXPECT_EQ(Memory(0x70000000).Attributes, 0x8u);
}

TEST_F(GcdTest, TopDownSearchFindsTheHighestAlignedPageAtOrBelowTheBound) {
  // The MMIO runs from 3 GB to 4 GB. The system memory added next ends right where it begins, so a
  // search that ignored the type would find space below 0xC0000000 instead of failing.
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xC0000000, 0x40000000, kMmioCapabilities), EFI_SUCCESS);
  ASSERT_EQ(gcd.PrepopulateMemory(EfiGcdMemoryTypeSystemMemory, 0xBFF00000, 0x100000, 0xF), EFI_SUCCESS);

  struct Case {
    const char* what;
    uint64_t bound;
    UINTN alignment;
    uint64_t length;
    EFI_STATUS status;
    uint64_t expected;
  } const cases[] = {
      {"bound at a page end", 0xFBFFFFFF, 12, 0x1000, EFI_SUCCESS, 0xFBFFF000},
      // The page must end at or below the bound: 0xFBFFF000 would reach 0xFBFFFFFF.
      {"bound inside a page", 0xFBFFF7FF, 12, 0x1000, EFI_SUCCESS, 0xFBFFE000},
      {"1 MB alignment", 0xFBFFFFFF, 20, 0x1000, EFI_SUCCESS, 0xFBF00000},
      {"bound above the space", ~uint64_t(0), 12, 0x1000, EFI_SUCCESS, 0xFFFFF000},
      // Below 0xC0000000 there is only system memory.
      {"bound below the MMIO", 0xBFFFFFFF, 12, 0x1000, EFI_NOT_FOUND, 0},
      {"longer than the space", 0xFFFFFFFF, 12, 0x80000000, EFI_NOT_FOUND, 0},
  };
  // The cases share one map and every successful one keeps its page, so their order matters: the
  // first takes 0xFBFFF000 and the second 0xFBFFE000. A case inserted or moved can change the
  // expected addresses of later ones.
  for (const Case& c : cases) {
    // On input the base is the last address the allocation may cover; on success the service
    // replaces it with the address found.
    EFI_PHYSICAL_ADDRESS base = c.bound;
    EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, kMmio, c.alignment, c.length, &base,
                                      image, nullptr),
              c.status)
        << c.what;
    // Failing cases carry 0 as a filler for the expected address, so it is compared on success
    // only.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(base, c.expected) << c.what;
      EXPECT_EQ(Memory(base).ImageHandle, image) << c.what;
    }
  }
  // The page at 0xFBFFF000 is taken now: the same request finds the next one down.
  EFI_PHYSICAL_ADDRESS base = 0xFBFFFFFF;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, kMmio, 12, 0x1000, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0xFBFFD000u);  // 0xFBFFE000 went to the second case
}

TEST_F(GcdTest, OtherSearchTypesAndRunsAcrossAttributeBoundaries) {
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xE0000000, 0x10000000, kMmioCapabilities), EFI_SUCCESS);
  // Different attributes split the free space into two descriptors; an allocation may span both.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xE0000000, 0x8000000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Gap below, the UC half from 0xE0000000, the half without attributes from 0xE8000000, and the
  // gap above.
  ASSERT_EQ(gcd.memory_map().size(), 4u);

  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, kMmio, 16, 0x100, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0xE0000000u);
  base = 0;
  // A base of 0 does not act as a bound here, unlike in the MaxAddress searches. Alignment 0
  // allows any byte address, so the result is the end of the range less the length: 0xF0000000 -
  // 0x100.
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, kMmio, 0, 0x100, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0xEFFFFF00u);
  base = 0xE8000FFF;  // bottom-up below a bound
  // The first search took 0x100 bytes at 0xE0000000, so that page is no longer wholly free and the
  // next 4 KB boundary is the lowest fit.
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchBottomUp, kMmio, 12, 0x1000, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, 0xE0001000u);
  // The range ends at 0xE8010000, 64 KB on either side of the attribute boundary at 0xE8000000.
  base = 0xE7FF0000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, kMmio, 0, 0x20000, &base, image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Memory(0xE8000000).ImageHandle, image);
  // Allocation changes the owner and leaves attributes alone, so the single allocation is still
  // held as two descriptors.
  EXPECT_EQ(Memory(0xE7FF0000).Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(Memory(0xE8000000).Attributes, 0u);
}

TEST_F(GcdTest, FreeingMergesTheDescriptorsBack) {
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xF0000000, 0x1000000, kMmioCapabilities), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS base = 0xF0800000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, kMmio, 0, 0x1000, &base, image, nullptr), EFI_SUCCESS);
  // Gap, free MMIO, the owned page, free MMIO, gap. The free that follows must drop this to three.
  EXPECT_EQ(gcd.memory_map().size(), 5u);
  // The refusal must leave the allocated page owned, or the correct free on the next line would
  // fail.
  EXPECT_EQ(ds->FreeMemorySpace(0xF0800000, 0x2000), EFI_NOT_FOUND);  // half of it was never allocated
  ASSERT_EQ(ds->FreeMemorySpace(0xF0800000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(gcd.memory_map().size(), 3u);
  // The address queried is in the middle of the range, so a length of 16 MB shows that both
  // neighbours were joined to the freed page.
  EXPECT_EQ(Memory(0xF0800000).Length, 0x1000000u);
}

TEST_F(GcdTest, AttributesMustBeCapabilitiesOfEveryCoveredDescriptor) {
  // The two ranges meet at 0xFEC00000 and stay separate because their capabilities differ: the
  // first lacks WB.
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFEB00000, 0x100000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFEC00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);

  struct Case {
    const char* what;
    uint64_t base, length, attributes;
    EFI_STATUS status;
  } const cases[] = {
      {"a capability of both", 0xFEB00000, 0x200000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_SUCCESS},
      {"WB is not a capability of the first", 0xFEB00000, 0x200000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"WB on the second alone", 0xFEC00000, 0x100000, EFI_MEMORY_WB, EFI_SUCCESS},
      {"reaching non-existent space", 0xFEC00000, 0x101000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
      {"wholly non-existent", 0xFD000000, 0x1000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
      {"zero length", 0xFEB00000, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
  };
  // These calls act on one map in sequence, and the checks after the loop read the combined
  // result.
  for (const Case& c : cases) {
    EXPECT_EQ(ds->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.status) << c.what;
  }
  // The first case set this value. The refused WB call covered the same range and must not have
  // touched it.
  EXPECT_EQ(Memory(0xFEB00000).Attributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  // WB alone shows that setting attributes replaces the old ones, as the first case had put UC and
  // RUNTIME here. It also shows that a refused call applies nothing: the one ending at 0xFED01000
  // ran a single page into non-existent space, and its UC did not reach the valid part.
  EXPECT_EQ(Memory(0xFEC00000).Attributes, EFI_MEMORY_WB);
  // A partial change splits, and restoring the same value merges again.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFEC10000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Memory(0xFEC10000).Length, 0x1000u);
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFEC10000, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);
  // The lookup address now falls inside a descriptor that starts 0x10000 lower, so the split at
  // both ends is gone.
  EXPECT_EQ(Memory(0xFEC10000).BaseAddress, 0xFEC00000u);
  EXPECT_EQ(Memory(0xFEC10000).Length, 0x100000u);
}

TEST_F(GcdTest, IoSpaceAddAllocateAndOwnership) {
  ASSERT_EQ(gcd.PrepopulateIo(EfiGcdIoTypeIo, 0x0, 0x1000), EFI_SUCCESS);
  ASSERT_EQ(gcd.PrepopulateIo(EfiGcdIoTypeIo, 0x1000, 0x100, other_image), EFI_SUCCESS);
  EXPECT_EQ(ds->AddIoSpace(EfiGcdIoTypeIo, 0xCF8, 8), EFI_ACCESS_DENIED);  // already added
  EFI_PHYSICAL_ADDRESS base = 0xCF8;
  ASSERT_EQ(ds->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 8, &base, image, nullptr), EFI_SUCCESS);
  base = 0x1000;
  EXPECT_EQ(ds->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 8, &base, image, nullptr), EFI_NOT_FOUND);
  // The first 8 ports of this range, 0xFFF8 to 0xFFFF, are inside the space; the end at 0x10008 is
  // what gets it refused.
  EXPECT_EQ(ds->AddIoSpace(EfiGcdIoTypeIo, 0xFFF8, 0x10), EFI_UNSUPPORTED);  // past 64 KB

  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  // 0xCFC lies in the middle of the 8 ports allocated at 0xCF8, so the descriptor must report the
  // start of the allocation, not the port asked for.
  ASSERT_EQ(ds->GetIoSpaceDescriptor(0xCFC, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xCF8u);
  EXPECT_EQ(d.Length, 8u);
  EXPECT_EQ(d.ImageHandle, image);
  ASSERT_EQ(ds->GetIoSpaceDescriptor(0x1080, &d), EFI_SUCCESS);
  EXPECT_EQ(d.ImageHandle, other_image);
  // 0x10000 is the first address past the 64 KB of I/O space, so no descriptor covers it.
  EXPECT_EQ(ds->GetIoSpaceDescriptor(0x10000, &d), EFI_NOT_FOUND);
}

TEST_F(GcdTest, SpaceMapsArePoolCopies) {
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFED00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(map[1].BaseAddress, 0xFED00000u);
  // The map is a pool block known to boot services and belongs to the caller, who has to release
  // it with FreePool.
  EXPECT_NE(machine.boot().FindBlock(map), nullptr);
  EXPECT_EQ(machine.system_table()->BootServices->FreePool(map), EFI_SUCCESS);
  EFI_GCD_IO_SPACE_DESCRIPTOR* io = nullptr;
  ASSERT_EQ(ds->GetIoSpaceMap(&count, &io), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(machine.system_table()->BootServices->FreePool(io), EFI_SUCCESS);
  // Checked after both maps are released, so a fault recorded by either FreePool call would show
  // up here.
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

TEST_F(GcdTest, TheLogHoldsTheCallsMadeThroughTheTableWithFaultsInjected) {
  ASSERT_EQ(gcd.PrepopulateMemory(kMmio, 0xFEE00000, 0x100000, kMmioCapabilities), EFI_SUCCESS);  // not logged
  // The fault is matched by the service name and the base address written as text, so the string
  // must agree with the base passed below.
  machine.faults().Add("AllocateMemorySpace", "0xFEE00000");
  // Set before the calls, because a log entry carries the phase it was made in.
  machine.trace().SetPhase("reserve");
  EFI_PHYSICAL_ADDRESS base = 0xFEE00000;
  // The range is free and of the right type, so without the injected fault this would succeed.
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, kMmio, 0, 0x100000, &base, image, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(Memory(0xFEE00000).ImageHandle, nullptr);  // the injected failure changed nothing
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFEE00000, 0x100000, EFI_MEMORY_UC), EFI_SUCCESS);

  const std::vector<GcdChange>& log = gcd.changes();
  // Two entries, although Memory() called GetMemorySpaceDescriptor in between: lookups are not
  // logged. A failed call is, with the status the caller received.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].service, "AllocateMemorySpace");
  EXPECT_EQ(log[0].base, 0xFEE00000u);
  EXPECT_EQ(log[0].allocate_type, uint32_t(EfiGcdAllocateAddress));
  EXPECT_EQ(log[0].image, image);
  EXPECT_EQ(log[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(log[0].phase, "reserve");
  EXPECT_EQ(log[1].service, "SetMemorySpaceAttributes");
  EXPECT_EQ(log[1].attributes, EFI_MEMORY_UC);
  EXPECT_EQ(log[1].status, EFI_SUCCESS);
}

}  // namespace
}  // namespace sim
