// Firmware service helpers on the simulated machine: service globals, configuration table, HOB
// walk, byte compare and copy, pool, variables, the ready-to-boot event and status codes.
#include "core/firmware_services.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/boot_script.h"
#include "core/platform_data.h"
#include "harness/machine/driver_state.h"
#include "pcie/root_ports.h"
#include "platform/pci_root_bridge_io.h"
#include "sim/boot_services.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/status_codes.h"
#include "sim/variables.h"

namespace {

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
// Agrees with kGuidA in 15 of its 16 bytes, so a lookup that stops short of the full GUID would
// confuse the two.
constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, no value
// repeats within 256 bytes, so data copied from the wrong offset shows up in a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class FirmwareServicesTest : public ::testing::Test {
 protected:
  // The driver's globals outlive a fixture, and InitServiceGlobals keeps the values of its first
  // call. The reset on both sides lets each test bind to its own machine and leaves no pointer
  // into a destroyed one: the destructor body runs before the machine member goes away.
  FirmwareServicesTest() { harness::ResetDriverState(); }
  ~FirmwareServicesTest() override { harness::ResetDriverState(); }

  // Kept apart from the constructor so that a test can first add HOBs, variables or provider
  // settings that must be in place when the machine starts. The globals are bound last, from the
  // started machine's handle and table.
  void Start() {
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
  }

  // Needs Start() first, because the lookup goes through gST. The result is the head of the list;
  // a test copies it into a cursor of its own, so a later call gives the head again.
  VOID* HobList() { return FindConfigurationTable(gST, &kHobListGuid); }

  sim::Machine machine;
};

// ---- Service globals and configuration table ----------------------------------------------------

TEST_F(FirmwareServicesTest, ServiceGlobalsAreSetOnceFromTheFirstCall) {
  Start();
  EXPECT_EQ(gST, machine.system_table());
  EXPECT_EQ(gBS, machine.system_table()->BootServices);
  EXPECT_EQ(gRT, machine.system_table()->RuntimeServices);
  EXPECT_EQ(gImageHandle, machine.image_handle());

  // Empty tables suffice here: just their addresses are compared, and nothing is called through
  // them. The int below likewise lends its address as a second, distinct image handle.
  EFI_BOOT_SERVICES other_boot{};
  EFI_RUNTIME_SERVICES other_runtime{};
  EFI_SYSTEM_TABLE other{};
  other.BootServices = &other_boot;
  other.RuntimeServices = &other_runtime;
  int other_image = 0;
  InitServiceGlobals(&other_image, &other);

  EXPECT_EQ(gST, machine.system_table());
  EXPECT_EQ(gBS, machine.system_table()->BootServices);
  EXPECT_EQ(gRT, machine.system_table()->RuntimeServices);
  EXPECT_EQ(gImageHandle, machine.image_handle());
}

TEST_F(FirmwareServicesTest, ConfigurationTableLookupTakesTheFirstMatch) {
  int first = 0, second = 0, third = 0;
  // The ints serve as distinct addresses. kGuidA is listed twice with different pointers, so a
  // search that ran on to the last match would return &third instead of &first.
  EFI_CONFIGURATION_TABLE entries[] = {{kGuidA, &first}, {kGuidB, &second}, {kGuidA, &third}};
  EFI_SYSTEM_TABLE table{};
  table.NumberOfTableEntries = 3;
  table.ConfigurationTable = entries;

  EXPECT_EQ(FindConfigurationTable(&table, &kGuidA), &first);
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidB), &second);
  // Differs from kGuidA in the last byte only.
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidC), nullptr);
  // The entries pointer stays valid while the count drops to zero, which shows that the count
  // bounds the search.
  table.NumberOfTableEntries = 0;
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidA), nullptr);

  // The machine publishes its HOB list there, as the DXE core does.
  Start();
  EXPECT_EQ(HobList(), machine.hobs().Finish());
}

// The simulator installs and looks up under the same constants the driver uses, so a mistyped
// GUID would pass every boot there and find nothing on a real platform. Each is held against its
// registry text.
TEST(GuidConstants, MatchTheirRegistryText) {
  struct Case {
    const EFI_GUID* guid;
    const char* text;
  };
  const Case cases[] = {
      {&kHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {&kEventGroupReadyToBootGuid, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {&kStatusCodeRuntimeProtocolGuid, "D2B2B828-0826-48A7-B3DF-983C006024F0"},
      {&kPciRootBridgeIoProtocolGuid, "2F707EBB-4A1A-11D4-9A38-0090273FC14D"},
      {&kS3SaveStateProtocolGuid, "E857CAF6-C046-45DC-BE3F-EE0765FBA887"},
      {&kFrameworkBootScriptSaveProtocolGuid, "470E1529-B79E-4E32-A0FE-6A156D29F9B2"},
      {&kIioPlatformDataHobGuid, "7FF396A1-EE7D-431E-BA53-8FCA127C44C0"},
      {&kIioPlatformDataProtocolGuid, "B980C346-4A52-4A3B-9AE3-2871EFE451B5"},
      {&kSetupVariableGuid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
      {&kSetupChangeEventGroupGuid, "308DD02C-092B-4123-A2AF-3EF4440A6B4A"},
  };
  // In the text form the first three fields print as numbers, while the eight trailing bytes print
  // in order, two of them before the last dash. A swapped byte in either part therefore changes
  // the string.
  for (const Case& c : cases) EXPECT_EQ(sim::GuidToString(*c.guid), c.text);
}

// ---- Byte helpers -------------------------------------------------------------------------------

TEST(ByteHelpers, CompareBytesReturnsTheSignedDifferenceOfTheFirstDifferingPair) {
  struct Case {
    std::vector<uint8_t> a, b;
    size_t length;
    // Bytes are subtracted as signed values in a wider type: 0x80 against 0x01 is -128 - 1 = -129,
    // which a signed byte could not hold. The sign thus differs from memcmp, which ranks 0x80
    // above 0x01, so callers must not take it for unsigned order.
    INTN expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {9, 9, 9}, 0, 0},            // nothing compared
      {{5, 0x10, 0}, {5, 0x20, 0xFF}, 3, -16},  // first difference decides
      {{0x01}, {0x02}, 1, -1},
      {{0x80}, {0x01}, 1, -129},  // 0x80 is -128 as a signed byte
      {{0x01}, {0xFF}, 1, 2},     // 0xFF is -1
      {{1, 2, 3, 4}, {1, 2, 3, 5}, 3, 0},  // the difference lies past Length
  };
  for (const Case& c : cases) {
    // The failure message reads the first byte of both vectors, so even a case of length 0 has to
    // supply at least one byte.
    EXPECT_EQ(CompareBytes(c.a.data(), c.b.data(), c.length), c.expected)
        << "length " << c.length << " first bytes " << int(c.a[0]) << "/" << int(c.b[0]);
  }
}

TEST(ByteHelpers, CopyBytesHandlesOverlapInBothDirections) {
  struct Case {
    size_t destination, source, length;
  };
  const std::vector<Case> cases = {
      {1, 0, 16},   // destination just above the source: a forward copy would smear byte 0
      {0, 1, 16},   // destination just below
      {8, 0, 16},   // half overlap
      {0, 8, 16},
      {32, 0, 16},  // disjoint
      {5, 5, 16},   // the same range
      {3, 0, 0},    // nothing to copy
  };
  // memmove, which is defined for overlapping ranges, supplies the expected result. Comparing the
  // full 64 bytes also catches a write outside the destination. For {1, 0, 16} the buffer 1, 8,
  // 15, ... must become 1, 1, 8, 15, ..., where a smearing copy would leave 1 in bytes 0 to 16.
  for (const Case& c : cases) {
    std::vector<uint8_t> actual = Pattern(64, 1);
    std::vector<uint8_t> expected = actual;
    std::memmove(expected.data() + c.destination, expected.data() + c.source, c.length);
    CopyBytes(actual.data() + c.destination, actual.data() + c.source, c.length);
    EXPECT_EQ(actual, expected) << "destination " << c.destination << " source " << c.source;
  }
}

TEST(ByteHelpers, AsciiLengthCountsUpToTheFirstZero) {
  EXPECT_EQ(AsciiLength(""), 0u);
  EXPECT_EQ(AsciiLength("UBN0"), 4u);
  // The literal goes on after its embedded zero, so a count taken from the array size would be too
  // large; the answer is the 6 characters of MEMORY.
  EXPECT_EQ(AsciiLength("MEMORY\0DATA"), 6u);
}

// ---- HOB walk -----------------------------------------------------------------------------------

class HobWalkTest : public FirmwareServicesTest {
 protected:
  // Builds the bare 8-byte generic header by hand: type and length, low byte first, then four
  // reserved zero bytes. The length is written as given, so a test can state one that does not fit
  // the bytes that follow.
  static std::vector<uint8_t> Header(uint16_t type, uint16_t length) {
    return {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8), 0, 0, 0, 0};
  }
  // Valid just for a GUID extension HOB that is long enough to hold a name; the cast itself checks
  // nothing, so the caller must know the type.
  static const EFI_GUID& NameOf(VOID* hob) { return static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name; }
  static uint16_t TypeOf(VOID* hob) { return static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobType; }
};

TEST_F(HobWalkTest, WalksEveryHobOfATypeThenStopsWithTheCursorUnchanged) {
  const std::vector<uint8_t> data = Pattern(12, 3);
  // The resource descriptor sits between GUID HOBs so that the walk has something to skip, and
  // kGuidA appears twice because a search by type must not filter on names.
  machine.hobs().AddGuidHob(kGuidA, data.data(), data.size());
  machine.hobs().AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, data.data(), data.size());
  machine.hobs().AddGuidHob(kGuidB, data.data(), data.size());
  machine.hobs().AddGuidHob(kGuidA, data.data(), 4);
  Start();

  VOID* cursor = HobList();
  std::vector<EFI_GUID> names;
  // A success leaves the cursor on the match, and the next search begins with the HOB after it. If
  // the current HOB were examined again, this loop would never get past the first match.
  while (GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor) == EFI_SUCCESS) {
    ASSERT_EQ(TypeOf(cursor), EFI_HOB_TYPE_GUID_EXTENSION);
    names.push_back(NameOf(cursor));
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(sim::GuidEquals(names[0], kGuidA));
  EXPECT_TRUE(sim::GuidEquals(names[1], kGuidB));
  EXPECT_TRUE(sim::GuidEquals(names[2], kGuidA));
  VOID* last = cursor;
  EXPECT_EQ(GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, last);

  // The cursor on the end-of-list HOB: nothing further, at once.
  VOID* end = HobList();
  // The end marker can itself be found by its type, which is how the test places a cursor on it.
  ASSERT_EQ(GetNextHobOfType(EFI_HOB_TYPE_END_OF_HOB_LIST, &end), EFI_SUCCESS);
  VOID* at_end = end;
  EXPECT_EQ(GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &end), EFI_NOT_FOUND);
  EXPECT_EQ(end, at_end);

  EXPECT_EQ(GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HobWalkTest, FindsGuidHobsByNameAndKeepsTheCursorOnFailure) {
  const std::vector<uint8_t> data = Pattern(16, 9);
  machine.hobs().AddGuidHob(kGuidA, data.data(), 8);
  // The near-identical name lies between the two kGuidA HOBs, so the second search has to step
  // over it and go on.
  machine.hobs().AddGuidHob(kGuidC, data.data(), 8);
  machine.hobs().AddGuidHob(kGuidA, data.data(), data.size());
  Start();

  VOID* cursor = HobList();
  ASSERT_EQ(FindNextGuidHob(&kGuidA, &cursor), EFI_SUCCESS);
  VOID* first = cursor;
  ASSERT_EQ(FindNextGuidHob(&kGuidA, &cursor), EFI_SUCCESS);
  EXPECT_NE(cursor, first);
  // The payload follows the 8-byte header and the 16-byte name. Comparing 16 payload bytes
  // identifies the third HOB, since the first kGuidA HOB carries just 8.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(cursor) + sizeof(EFI_HOB_GUID_TYPE), data.data(), data.size()), 0);
  VOID* second = cursor;
  EXPECT_EQ(FindNextGuidHob(&kGuidA, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, second);

  VOID* from_start = HobList();
  EXPECT_EQ(FindNextGuidHob(&kGuidB, &from_start), EFI_NOT_FOUND);
  EXPECT_EQ(from_start, HobList());
  EXPECT_EQ(FindNextGuidHob(nullptr, &from_start), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindNextGuidHob(&kGuidA, nullptr), EFI_INVALID_PARAMETER);
}

// A HOB whose length is shorter than its own header cannot be stepped over: the walk ends there
// as at the end of the list, instead of spinning on it or reading from inside it.
class MalformedHobTest : public HobWalkTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(MalformedHobTest, ShortLengthEndsTheWalk) {
  const std::vector<uint8_t> bad = Header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetParam());
  machine.hobs().AddRaw(bad.data(), bad.size());
  // A well-formed match placed behind the bad HOB. Finding it would mean that the walk had stepped
  // over a length it cannot rely on.
  machine.hobs().AddGuidHob(kGuidA, nullptr, 0);
  Start();

  VOID* cursor = HobList();
  EXPECT_EQ(GetNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, HobList());
  EXPECT_EQ(FindNextGuidHob(&kGuidA, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, HobList());

  // The malformed HOB itself can be reached, but nothing beyond it.
  ASSERT_EQ(GetNextHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, &cursor), EFI_SUCCESS);
  VOID* at_bad = cursor;
  // The list does have an end marker after this point, but reaching it needs the bad length, so
  // even that search fails and the cursor stays put.
  EXPECT_EQ(GetNextHobOfType(EFI_HOB_TYPE_END_OF_HOB_LIST, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, at_bad);
}

// All three lie below the 8-byte header size. A step of 0 would never move, a step of 4 would land
// on the reserved zeros and read them as another header, and 7 is the largest length that is still
// too short.
INSTANTIATE_TEST_SUITE_P(Lengths, MalformedHobTest, ::testing::Values(uint16_t{0}, uint16_t{4}, uint16_t{7}));

// A GUID HOB of bare header length has no name: the 16 bytes after it belong to the next HOB and
// must not be taken for one.
TEST_F(HobWalkTest, GuidHobTooShortForANameNeverMatches) {
  const std::vector<uint8_t> bare = Header(EFI_HOB_TYPE_GUID_EXTENSION, 8);
  const std::vector<uint8_t> body = Pattern(8, 0x40);
  machine.hobs().AddRaw(bare.data(), bare.size());
  machine.hobs().AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, body.data(), body.size());
  Start();

  // The bytes a careless comparison would read as the bare HOB's name.
  std::vector<uint8_t> lookalike = Header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 16);
  // The next HOB is an 8-byte header plus an 8-byte body, so its length field is 16 and its bytes
  // are exactly as many as a GUID has. Searching for them as a name would succeed if the walk
  // compared past the end of the bare HOB.
  lookalike.insert(lookalike.end(), body.begin(), body.end());
  EFI_GUID guid;
  std::memcpy(&guid, lookalike.data(), sizeof guid);

  VOID* cursor = HobList();
  EXPECT_EQ(FindNextGuidHob(&guid, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, HobList());
}

// ---- Pool and variables -------------------------------------------------------------------------

TEST_F(FirmwareServicesTest, AllocateBootPoolGivesBootServicesDataOrNull) {
  Start();
  VOID* buffer = AllocateBootPool(24);
  ASSERT_NE(buffer, nullptr);
  const sim::PoolBlock* block = machine.boot().FindBlock(buffer);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(block->size, 24u);

  machine.faults().Add("AllocatePool");
  // The helper has no status to return, so callers learn of a failed allocation from the null
  // pointer alone.
  EXPECT_EQ(AllocateBootPool(24), nullptr);
}

class GetVariableAllocTest : public FirmwareServicesTest {
 protected:
  // The same GUID as the registry text listed for kSetupVariableGuid above, spelled out here
  // independently of the driver's constant.
  static constexpr EFI_GUID kVendor = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  static constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

  void Put(const std::vector<uint8_t>& data) { machine.variables().Put(u"Setup", kVendor, kAttributes, data); }
  // The simulator still finds a block after it was freed, so a stale pointer can be used as a key
  // without being dereferenced. False means either live or unknown, so it does not by itself prove
  // that the pointer came from the pool.
  bool Freed(const void* buffer) {
    const sim::PoolBlock* block = machine.boot().FindBlock(buffer);
    return block != nullptr && block->freed;
  }
  std::vector<uint8_t> Bytes(const void* buffer, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    return {p, p + size};
  }
};

TEST_F(GetVariableAllocTest, EmptyCellIsSizedByTheVariable) {
  const std::vector<uint8_t> setup = Pattern(1977, 5);
  Put(setup);
  Start();

  VOID* buffer = nullptr;
  UINTN size = 12345;  // ignored while the cell is empty
  UINT32 attributes = 0;
  // With a null buffer the call reads the variable twice: once to learn its size, then again into
  // a pool block of exactly that size, here 1977 bytes.
  ASSERT_EQ(GetVariableAlloc(u"Setup", &kVendor, &attributes, &size, &buffer), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 1977u);
  EXPECT_EQ(attributes, kAttributes);
  EXPECT_EQ(Bytes(buffer, size), setup);
  const sim::PoolBlock* block = machine.boot().FindBlock(buffer);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 1977u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

TEST_F(GetVariableAllocTest, ShortPoolBufferIsFreedAndReplaced) {
  const std::vector<uint8_t> data = Pattern(32, 7);
  Put(data);
  Start();

  VOID* small = AllocateBootPool(16);
  VOID* buffer = small;
  // The size passed in states the capacity of the buffer, and 16 is too small for 32 bytes of
  // data. Because the call may free what it is given, the buffer has to come from the pool; the
  // separate copy in small lets the test ask about it afterwards.
  UINTN size = 16;
  ASSERT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_NE(buffer, small);
  EXPECT_TRUE(Freed(small));
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(Bytes(buffer, size), data);
  EXPECT_EQ(machine.boot().FindBlock(buffer)->size, 32u);
  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

TEST_F(GetVariableAllocTest, LargeEnoughBufferIsKept) {
  const std::vector<uint8_t> data = Pattern(32, 11);
  Put(data);
  Start();

  VOID* large = AllocateBootPool(64);
  VOID* buffer = large;
  UINTN size = 64;
  ASSERT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, large);
  // On return the size is that of the data, not the capacity: the block still has 64 bytes but the
  // cell now says 32. A caller that reuses the pair offers just 32 the next time unless it
  // restores the size.
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(Bytes(buffer, size), data);
  // One live block means that no second buffer was allocated beside the kept one, and that the
  // kept one was not freed.
  EXPECT_EQ(machine.boot().live_allocations().size(), 1u);
}

TEST_F(GetVariableAllocTest, FailuresLeaveTheCellConsistent) {
  Put(Pattern(32, 13));
  Start();

  // A missing variable: the error unchanged, the caller's buffer untouched.
  VOID* held = AllocateBootPool(16);
  VOID* buffer = held;
  UINTN size = 16;
  EXPECT_EQ(GetVariableAlloc(u"Missing", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, held);
  EXPECT_FALSE(Freed(held));

  // The store failing to read: its status passes through.
  machine.faults().Add("GetVariable", "Setup");
  EXPECT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, &buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer, held);
  // Cleared before the next step, since a GetVariable that still failed would end the call before
  // it tried to allocate.
  machine.faults().Clear();

  // Pool exhausted while growing: the old buffer is gone, and so is the pointer to it.
  machine.faults().Add("AllocatePool");
  // States the capacity of the held buffer afresh, whatever the earlier failures left in size, so
  // that the 32-byte variable again needs a larger block.
  size = 16;
  EXPECT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(Freed(held));
  machine.faults().Clear();

  // The second read failing: its status is returned and the new buffer stays in the cell.
  machine.faults().Add("GetVariable", "Setup", /*after=*/1);
  // An empty cell forces the two-read path. The fault lets one GetVariable through, the one that
  // learns the size, and strikes the read that would fill the new block.
  buffer = nullptr;
  EXPECT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, &buffer), EFI_DEVICE_ERROR);
  ASSERT_NE(buffer, nullptr);
  // An error status therefore does not mean that there is nothing to release: the caller owns the
  // block left in the cell, whose contents were not read successfully.
  EXPECT_FALSE(Freed(buffer));
  EXPECT_EQ(machine.boot().FindBlock(buffer)->size, 32u);

  // Nowhere to put the size or the buffer.
  EXPECT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableAlloc(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_TRUE(machine.boot().pool_faults().empty());
}

// ---- Ready-to-boot event ------------------------------------------------------------------------

int g_notified = 0;
// The event service takes a plain function pointer, which cannot reach the fixture, so the
// callback leaves its results in globals. The test zeroes the counter before it signals.
void* g_notified_context = nullptr;
VOID EFIAPI CountingNotify(EFI_EVENT, VOID* Context) {
  ++g_notified;
  g_notified_context = Context;
}

TEST_F(FirmwareServicesTest, ReadyToBootEventJoinsTheGroup) {
  Start();
  g_notified = 0;
  int context = 0;
  EFI_EVENT with_function = nullptr;
  EFI_EVENT without_function = nullptr;
  ASSERT_EQ(CreateReadyToBootEvent(TPL_CALLBACK, CountingNotify, &context, &with_function), EFI_SUCCESS);
  // UEFI refuses a notify-signal event that has no notify function, so a null one is replaced by
  // EmptyNotify, as the loop below checks.
  ASSERT_EQ(CreateReadyToBootEvent(TPL_NOTIFY, nullptr, nullptr, &without_function), EFI_SUCCESS);

  for (const sim::EventInfo& info : machine.boot().events()) {
    ASSERT_TRUE(info.event == with_function || info.event == without_function);
    EXPECT_EQ(info.type, EVT_NOTIFY_SIGNAL);
    ASSERT_TRUE(info.has_group);
    EXPECT_TRUE(sim::GuidEquals(info.group, kEventGroupReadyToBootGuid));
    if (info.event == with_function) {
      EXPECT_EQ(info.tpl, TPL_CALLBACK);
      EXPECT_EQ(info.notify, CountingNotify);
    } else {
      EXPECT_EQ(info.tpl, TPL_NOTIFY);
      EXPECT_EQ(info.notify, EmptyNotify);
    }
  }
  // The loop above would also pass with no events at all; the count, together with its membership
  // check, shows that exactly these two were created.
  EXPECT_EQ(machine.boot().events().size(), 2u);

  machine.boot().SignalEventGroup(kEventGroupReadyToBootGuid);
  // Both events belong to the signalled group, but just one of them has the counting callback.
  EXPECT_EQ(g_notified, 1);
  EXPECT_EQ(g_notified_context, &context);
}

// ---- Status codes -------------------------------------------------------------------------------

TEST_F(FirmwareServicesTest, ReportStatusPassesTheArgumentsThrough) {
  Start();
  // The header size is that of the structure itself, and the data size of 0 says that no payload
  // follows it.
  EFI_STATUS_CODE_DATA data = {sizeof(EFI_STATUS_CODE_DATA), 0, kGuidB};
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x0006800D, 3, &kGuidA, &data), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x00068005, 0, nullptr, nullptr), EFI_SUCCESS);

  const auto& reports = machine.status_codes().reports();
  ASSERT_EQ(reports.size(), 2u);
  // EFI_ERROR_CODE is 0x2 and EFI_ERROR_MAJOR is 0x80000000; the type must arrive with both the
  // class and the severity bits intact.
  EXPECT_EQ(reports[0].type, 0x80000002u);
  EXPECT_EQ(reports[0].value, 0x0006800Du);
  EXPECT_EQ(reports[0].instance, 3u);
  ASSERT_TRUE(reports[0].has_caller_id);
  EXPECT_TRUE(sim::GuidEquals(reports[0].caller_id, kGuidA));
  EXPECT_TRUE(reports[0].has_data);
  EXPECT_EQ(reports[1].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[1].value, 0x00068005u);
  // A null caller id or data pointer arrives as null; the helper puts no default of its own in its
  // place.
  EXPECT_FALSE(reports[1].has_caller_id);
  EXPECT_FALSE(reports[1].has_data);

  // The protocol's own status is returned.
  machine.faults().Add("ReportStatusCode", "0x00068006");
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x00068006, 0, nullptr, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(FirmwareServicesTest, StatusCodeLookupIsRetriedUntilFoundThenKept) {
  // Set before Start(), so that the machine comes up without the protocol and the first lookup
  // misses.
  machine.providers().status_code = false;
  Start();

  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x00068005, 0, nullptr, nullptr), EFI_NOT_FOUND);
  // A miss leaves the cached pointer null, and that is what makes the next report look again.
  EXPECT_EQ(gStatusCodeProtocol, nullptr);
  EXPECT_TRUE(machine.status_codes().reports().empty());

  // Installed later by another module: the next report finds it.
  ASSERT_EQ(machine.boot().InstallOnNewHandle(kStatusCodeRuntimeProtocolGuid, machine.status_codes().protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x00068005, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gStatusCodeProtocol, machine.status_codes().protocol());

  // Once found it is not looked up again.
  machine.faults().Add("LocateProtocol", sim::GuidToString(kStatusCodeRuntimeProtocolGuid));
  // The fault would make another lookup of this GUID fail, so success here means that the cached
  // pointer was used.
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x00068006, 0, nullptr, nullptr), EFI_SUCCESS);
  // Three reports were attempted and two arrived: the one made before the protocol existed was
  // dropped, not queued for later.
  EXPECT_EQ(machine.status_codes().reports().size(), 2u);
}

// A lookup that succeeds without an interface leaves nothing to call: no report, no cache.
TEST_F(FirmwareServicesTest, StatusCodeProtocolWithoutInterfaceIsAMiss) {
  machine.providers().status_code = false;
  Start();
  ASSERT_EQ(machine.boot().InstallOnNewHandle(kStatusCodeRuntimeProtocolGuid, nullptr), EFI_SUCCESS);

  // The lookup itself reports success here, so the error has to come from the helper's own check
  // of the interface. The test accepts any error status and does not fix which one.
  EXPECT_TRUE(EFI_ERROR(ReportStatus(EFI_PROGRESS_CODE, 0x00068005, 0, nullptr, nullptr)));
  EXPECT_EQ(gStatusCodeProtocol, nullptr);
}

}  // namespace
