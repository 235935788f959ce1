// Boot services of the simulated platform, called through the table the driver is handed: pool
// faults, the handle database, protocol notifications, event groups and TPL ordering.
#include "sim/boot_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/efi_system_table.h"
#include "sim/machine.h"

namespace sim {
namespace {

// Calls a simulated EFI boot-services table through its function pointers, as a driver would, then
// compares the returned status codes with the simulator's own records of blocks, faults, opens,
// installations and events. The fixture gives each test its own started Machine, reached through
// bs for the services and through boot for those records. The event tests pass a Probe as the
// context of ProbeNotify, which writes a mark on entry and another on exit into a shared log, so
// that order and nesting can be compared as one list of strings. Held-back notifies are released
// by RestoreTPL, which is why several tests raise the level before they signal.
constexpr EFI_GUID kProtocolA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// Differs from kProtocolA only in the last byte, so a comparison that stops short of the full GUID
// would take the two for one protocol.
constexpr EFI_GUID kProtocolB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kGroupA = {0xAAAAAAAA, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};
// Differs from kGroupA only in the first field, the reverse of the protocol pair above.
constexpr EFI_GUID kGroupB = {0xBBBBBBBB, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};

// machine must stay declared ahead of bs and boot, because their initialisers read from it and
// members are initialised in declaration order. Both are taken before the constructor body calls
// Start(), so the table pointer and the reference have to stay valid across that call.
class BootServicesTest : public ::testing::Test {
 protected:
  BootServicesTest() { machine.Start(); }
  Machine machine;
  EFI_BOOT_SERVICES* bs = machine.system_table()->BootServices;
  BootServices& boot = machine.boot();
};

// A notify function that writes its name into a shared log and can act on the way.
struct Probe {
  // The log is borrowed, not owned: each test declares its vector before its probes so that it
  // outlives them. Several probes may share one log, and that sharing is what makes their relative
  // order visible.
  Probe(std::vector<std::string>* log_in, std::string name_in) : log(log_in), name(std::move(name_in)) {}
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Overwritten on each run, so it holds the level of the latest one.
  EFI_TPL seen_tpl = 0;
  EFI_EVENT signal_inside = nullptr;  // signalled from inside the notify
  bool close_self = false;
  // Key from RegisterProtocolNotify. While it is null the notify takes nothing from the key, which
  // leaves the pending installations for the test body to collect.
  void* registration = nullptr;
  std::vector<void*> located;  // LocateProtocol(registration) results
};

// The "+" mark is written before any action and the "-" mark after all of them. A notify that
// interrupts this one therefore shows up between its marks, while one that is only queued shows up
// after "-". The machine is found through Machine::Current(), since the context pointer carries
// only the probe.
VOID EFIAPI ProbeNotify(EFI_EVENT event, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  BootServices& boot = Machine::Current().boot();
  probe->seen_tpl = boot.current_tpl();
  probe->log->push_back(probe->name + "+");
  if (probe->signal_inside != nullptr) {
    (void)Machine::Current().system_table()->BootServices->SignalEvent(probe->signal_inside);
  }
  if (probe->registration != nullptr) {
    void* interface = nullptr;
    // Ends only because each successful call uses up one pending installation of the key. The null
    // check above matters: a search without a key reports an installed interface each time, so the
    // loop would not finish.
    while (boot.LocateProtocol(&kProtocolA, probe->registration, &interface) == EFI_SUCCESS) {
      probe->located.push_back(interface);
    }
  }
  // The probe belongs to the test and not to the event, so its name and log can still be used for
  // the "-" mark once the event is closed.
  if (probe->close_self) {
    (void)Machine::Current().system_table()->BootServices->CloseEvent(event);
  }
  probe->log->push_back(probe->name + "-");
}

// True if at least one service event has both this name and this status; position and number of
// matches are ignored. The cast only lets callers pass a const Machine, as the loop just reads.
bool Traced(const Machine& machine, const std::string& service, EFI_STATUS status) {
  for (const TraceEvent& event : const_cast<Machine&>(machine).trace().events()) {
    if (event.kind == TraceEvent::Kind::kService && event.service == service && event.status == status) {
      return true;
    }
  }
  return false;
}

// ---- Table ---------------------------------------------------------------------------------------

TEST_F(BootServicesTest, EveryMemberIsSetAndUnmodelledOnesAnswerUnsupported) {
  // The members after the header are function pointers, except Reserved.
  auto* members = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(bs) + sizeof(EFI_TABLE_HEADER));
  // Turns byte sizes into pointer-sized slots. With 8-byte pointers and a 24-byte header, a member
  // at offset 48 has index (48 - 24) / 8 = 3, and the index of Reserved below is found the same
  // way.
  const size_t count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
  const size_t reserved = (offsetof(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
  for (size_t i = 0; i < count; ++i) {
    // Reserved is a data slot that may hold null, so it is left out of the check.
    if (i != reserved) {
      EXPECT_NE(members[i], nullptr) << "member " << i;
    }
  }
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(bs->Stall(10), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->ExitBootServices(machine.image_handle(), 0), EFI_UNSUPPORTED);
  // A service that answers EFI_UNSUPPORTED must still leave a trace entry, so that a driver's use
  // of it can be seen afterwards.
  EXPECT_TRUE(Traced(machine, "Stall", EFI_UNSUPPORTED));
  EXPECT_TRUE(Traced(machine, "ExitBootServices", EFI_UNSUPPORTED));
}

// ---- Pool ----------------------------------------------------------------------------------------

// CalculateCrc32 is the IEEE 802.3 CRC of the table headers: the published check values, and the
// boot-services table's own header sum.
TEST_F(BootServicesTest, CalculateCrc32GivesTheIeeeCheckValues) {
  const struct {
    // A std::string keeps its length apart from its bytes, so the case made of a single zero byte
    // has size 1. As a plain C string it would look empty.
    std::string data;
    UINT32 crc;
  } cases[] = {
      {"123456789", 0xCBF43926},
      {"a", 0xE8B7BE43},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(1, '\0'), 0xD202EF8D},
      {std::string(4, '\xFF'), 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    UINT32 crc = 0;
    ASSERT_EQ(bs->CalculateCrc32(const_cast<char*>(c.data.data()), c.data.size(), &crc), EFI_SUCCESS);
    EXPECT_EQ(crc, c.crc) << c.data;
  }
  UINT32 crc = 0;
  // An empty range, a null buffer and a null result pointer are each refused, with the other
  // arguments valid so that only one thing is wrong per call.
  EXPECT_EQ(bs->CalculateCrc32(const_cast<char*>("x"), 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 1, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(const_cast<char*>("x"), 1, nullptr), EFI_INVALID_PARAMETER);

  // The checksum field lies inside the bytes being summed, so the table's sum is taken with that
  // field at zero. Working on a copy keeps the live table's checksum intact for the comparison.
  EFI_BOOT_SERVICES copy = *bs;
  copy.Hdr.CRC32 = 0;
  ASSERT_EQ(bs->CalculateCrc32(&copy, sizeof copy, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, bs->Hdr.CRC32);
}

// Uses two blocks of different type and size, frees one, and expects the list of live blocks to
// hold just the other.
TEST_F(BootServicesTest, PoolBlocksAreTrackedByTypeAndSizeUntilFreed) {
  void* data = nullptr;
  void* code = nullptr;
  // 851 is not a multiple of 8, so a record that kept a rounded size, such as 856, would fail the
  // size check below.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 851, &data), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 16, &code), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
  const PoolBlock* block = boot.FindBlock(data);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 851u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  // The block is stamped with the phase in force when it was allocated; straight after Start()
  // that is "entry".
  EXPECT_EQ(block->phase, "entry");
  // Fresh pool is not zeroed: a driver that relies on zeroed pool must see it.
  EXPECT_NE(static_cast<uint8_t*>(data)[0], 0);

  ASSERT_EQ(bs->FreePool(code), EFI_SUCCESS);
  const std::vector<PoolBlock> live = boot.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, data);
  EXPECT_TRUE(boot.pool_faults().empty());
}

// After a reset the pool hands its blocks' memory to the next boot's blocks: each must read as
// new pool (the fill up to its size, intact guard bytes behind it), and within one boot no two
// blocks, freed ones included, ever share memory.
TEST_F(BootServicesTest, PoolMemoryOfTheBootBeforeReadsAsNewPool) {
  // The size 40 appears twice so that one boot holds two blocks of equal size, the case in which
  // handing out the same memory twice would be easiest.
  constexpr size_t kSizes[] = {40, 851, 40};
  for (size_t size : kSizes) {
    void* block = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, size, &block), EFI_SUCCESS);
    // Needs at least 16 guard bytes behind each block. The damage belongs to the boot before the
    // reset, and the empty fault list at the end shows that it is not charged to the new one.
    std::memset(block, 0x00, size + 16);  // over the block and its guard bytes
  }
  boot.Reset();
  std::vector<void*> blocks;
  for (size_t size : kSizes) {
    void* block = nullptr;
    ASSERT_EQ(boot.AllocatePool(EfiBootServicesData, size, &block), EFI_SUCCESS);
    const auto* bytes = static_cast<const uint8_t*>(block);
    size_t filled = 0;
    // Adds 1 for each matching byte, so a bad block gives one failure with a count instead of one
    // failure per byte. The 851-byte block must reach exactly 851.
    for (size_t i = 0; i < size; ++i) filled += bytes[i] == 0xAF;
    EXPECT_EQ(filled, size) << size << "-byte block";
    blocks.push_back(block);
  }
  EXPECT_EQ(boot.CheckPoolGuards(), 0u);
  // The freed address stays in the list, so the block allocated next must differ from it as well,
  // even though it asks for the same 40 bytes.
  ASSERT_EQ(boot.FreePool(blocks[0]), EFI_SUCCESS);
  void* again = nullptr;
  ASSERT_EQ(boot.AllocatePool(EfiBootServicesData, kSizes[0], &again), EFI_SUCCESS);
  blocks.push_back(again);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Compares each pair once: three blocks plus the later one make four addresses and six pairs.
    for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]) << i << " and " << j;
  }
  EXPECT_TRUE(boot.pool_faults().empty());
}

// Checks the edges of the accepted ranges: 0x6FFFFFFF is refused while 0x70000000, one higher, is
// accepted.
TEST_F(BootServicesTest, AllocatePoolRejectsInvalidTypes) {
  struct Case {
    // Kept as a plain integer so that values outside the enumeration can be listed; the cast
    // happens at the call.
    uint32_t type;
    EFI_STATUS status;
  } const cases[] = {
      {EfiBootServicesData, EFI_SUCCESS},       {EfiACPIMemoryNVS, EFI_SUCCESS},
      {EfiPersistentMemory, EFI_INVALID_PARAMETER}, {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER},       {0x70000000, EFI_SUCCESS},  // OEM range
      {0x80000000, EFI_SUCCESS},                 // OS-vendor range
  };
  for (const Case& c : cases) {
    void* buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 8, &buffer), c.status) << std::hex << c.type;
  }
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

// All four bad frees return the same status, so only the fault record tells them apart. The faults
// are expected in call order: double free, unknown pointer, interior pointer, null pointer.
TEST_F(BootServicesTest, FreeingWhatIsNotALiveBlockIsRecordedAsAFault) {
  void* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &block), EFI_SUCCESS);
  // A local variable, so its address cannot have come from the pool.
  uint64_t not_pool = 0;
  ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);

  EXPECT_EQ(bs->FreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(&not_pool), EFI_INVALID_PARAMETER);
  void* other = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &other), EFI_SUCCESS);
  // Eight bytes into a live 64-byte block: the address lies inside pool memory but is not the
  // start of a block, which gives it a fault kind of its own.
  EXPECT_EQ(bs->FreePool(static_cast<uint8_t*>(other) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);

  const std::vector<PoolFault>& faults = boot.pool_faults();
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0].kind, PoolFault::Kind::kDoubleFree);
  EXPECT_EQ(faults[0].address, block);
  EXPECT_EQ(faults[1].kind, PoolFault::Kind::kUnknownPointer);
  EXPECT_EQ(faults[2].kind, PoolFault::Kind::kInteriorPointer);
  EXPECT_EQ(faults[3].kind, PoolFault::Kind::kNullPointer);
  // The interior pointer did not free the block it points into.
  ASSERT_NE(boot.FindBlock(other), nullptr);
  // Finding the block is not enough, since a block carries its own freed flag.
  EXPECT_FALSE(boot.FindBlock(other)->freed);
}

// Valid offsets in an 851-byte block run from 0 to 850. The two writes fall on either side of that
// limit, and with 851 no alignment padding can hide an overrun of a single byte unless the guard
// starts late.
TEST_F(BootServicesTest, WritesPastTheEndOfABlockAreCaught) {
  void* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 851, &block), EFI_SUCCESS);
  static_cast<uint8_t*>(block)[850] = 1;  // last byte: fine
  // The stores are plain memory writes that the simulator does not see; damage is found when the
  // guards are checked. A zero here rules out a false report for the last valid byte.
  EXPECT_EQ(boot.CheckPoolGuards(), 0u);
  static_cast<uint8_t*>(block)[851] = 1;  // one past
  EXPECT_EQ(boot.CheckPoolGuards(), 1u);
  ASSERT_EQ(boot.pool_faults().size(), 1u);
  EXPECT_EQ(boot.pool_faults()[0].kind, PoolFault::Kind::kOverrun);
  EXPECT_EQ(boot.pool_faults()[0].block_size, 851u);
}

// The count of 2 lets two matching calls succeed, and the third one fails.
TEST_F(BootServicesTest, InjectedPoolExhaustionFailsAfterTheGivenCount) {
  machine.faults().Add("AllocatePool", "", 2);
  void* buffer = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_OUT_OF_RESOURCES);
  // buffer still held the address from the second call, so null here shows that the failing call
  // cleared it.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(Traced(machine, "AllocatePool", EFI_OUT_OF_RESOURCES));
}

// ---- Handle database -----------------------------------------------------------------------------

TEST_F(BootServicesTest, AFailedInstallMultipleLeavesNothingOfItsOwn) {
  // The integers stand in for interfaces and are told apart by address; their values are not read.
  int a = 1, b = 2, c = 3;
  EFI_HANDLE handle = nullptr;
  // A null handle on entry asks for a new one, which comes back through the same variable.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kProtocolA, &a, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);

  // kProtocolA is already there: kProtocolB, installed first, is taken back.
  EFI_HANDLE same = handle;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &kProtocolB, &b, &kProtocolA, &c, nullptr),
            EFI_INVALID_PARAMETER);
  void* found = nullptr;
  // The handle is valid but lacks the protocol, hence EFI_UNSUPPORTED; a handle that is not in the
  // database gives EFI_INVALID_PARAMETER instead.
  EXPECT_EQ(bs->HandleProtocol(handle, &kProtocolB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->HandleProtocol(handle, &kProtocolA, &found), EFI_SUCCESS);
  // Must be &a and not &c: the refused second interface did not replace the first.
  EXPECT_EQ(found, &a);

  // The same GUID twice in one call on a new handle: no handle is created.
  EFI_HANDLE fresh = nullptr;
  const size_t handles_before = boot.handles().size();
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kProtocolB, &b, &kProtocolB, &c, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(boot.handles().size(), handles_before);

  // Two new GUIDs on the existing handle go on together.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &kProtocolB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  // kProtocolA from the start plus kProtocolB, whose installation here also shows that the earlier
  // failed attempt left nothing in its way.
  EXPECT_EQ(boot.ProtocolsOn(handle).size(), 2u);
}

// Follows one handle from creation to removal. With its only protocol gone the handle itself
// becomes invalid, while the record of the installation is kept and marked.
TEST_F(BootServicesTest, UninstallingTheLastInterfaceRemovesTheHandle) {
  int a = 1;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  int other = 0;
  // The interface pointer has to match the installed one. The mismatch must change nothing, or the
  // correct uninstall on the next line would fail.
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kProtocolA, &other), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kProtocolA, &a), EFI_SUCCESS);
  EXPECT_FALSE(boot.IsValidHandle(handle));
  void* found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, nullptr, &found), EFI_NOT_FOUND);
  // The handle no longer exists, so the answer is EFI_INVALID_PARAMETER, not the EFI_UNSUPPORTED
  // of a live handle without the protocol.
  EXPECT_EQ(bs->HandleProtocol(handle, &kProtocolA, &found), EFI_INVALID_PARAMETER);
  ASSERT_FALSE(boot.installations().empty());
  EXPECT_TRUE(boot.installations().back().uninstalled);
}

// Covers what the open attributes demand of the arguments, what is recorded for the agent, and how
// closing undoes it.
TEST_F(BootServicesTest, OpenProtocolRecordsTheAgentAndRefusesAbsentProtocols) {
  int a = 1;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a, &handle), EFI_SUCCESS);
  const EFI_HANDLE agent = machine.image_handle();

  void* interface = nullptr;
  EXPECT_EQ(bs->OpenProtocol(handle, &kProtocolA, &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &a);
  ASSERT_FALSE(boot.opens().empty());
  EXPECT_EQ(boot.opens().back().agent, agent);
  EXPECT_EQ(boot.opens().back().attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);

  // A test for presence returns no interface, so a null output pointer is accepted here; the same
  // null is refused below with EFI_OPEN_PROTOCOL_GET_PROTOCOL.
  EXPECT_EQ(bs->OpenProtocol(handle, &kProtocolA, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(handle, &kProtocolB, &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  // interface held &a from the first open, so null shows that the refused open cleared it.
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(bs->OpenProtocol(handle, &kProtocolA, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  int not_a_handle = 0;
  EXPECT_EQ(bs->OpenProtocol(&not_a_handle, &kProtocolA, &interface, agent, nullptr,
                             EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_INVALID_PARAMETER);

  // One close is enough although the agent made two successful opens, one to get and one to test;
  // the second close finds nothing left.
  EXPECT_EQ(bs->CloseProtocol(handle, &kProtocolA, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(handle, &kProtocolA, agent, nullptr), EFI_NOT_FOUND);
}

// The protocol really is installed, so EFI_NOT_FOUND can only come from the injected fault, which
// is matched by the GUID in text form.
TEST_F(BootServicesTest, LocateProtocolFaultNamesTheGuid) {
  int a = 1;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a), EFI_SUCCESS);
  machine.faults().Add("LocateProtocol", GuidToString(kProtocolA));
  // Starts out non-null so that the check for null afterwards proves the output was cleared.
  void* found = &a;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

// ---- Protocol notifications ----------------------------------------------------------------------

TEST_F(BootServicesTest, RegistrationKeyHandsOutEachLaterInstallationOnce) {
  int before = 0, first = 1, second = 2;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &before), EFI_SUCCESS);

  std::vector<std::string> log;
  Probe probe{&log, "n"};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolA, event, &registration), EFI_SUCCESS);
  void* interface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, registration, &interface), EFI_NOT_FOUND);  // `before` is old
  EXPECT_TRUE(log.empty());

  // Two installations while notifies are held back: one notify run sees both, in order.
  probe.registration = registration;
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so its notify stays queued until the level is
  // restored.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &first), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolB, &second), EFI_SUCCESS);  // other protocol: no signal
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &second), EFI_SUCCESS);
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(old);
  // Two matching installations signalled the event, yet it ran once, because a queued event is not
  // queued again. The loop in ProbeNotify is what picks up both interfaces in that single run.
  EXPECT_EQ(log, (std::vector<std::string>{"n+", "n-"}));
  EXPECT_EQ(probe.seen_tpl, TPL_CALLBACK);
  EXPECT_EQ(probe.located, (std::vector<void*>{&first, &second}));
  // The notify has already used up both entries, so the key has nothing left for this call.
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, registration, &interface), EFI_NOT_FOUND);
}

// Three handles are installed after the registration and the middle one is removed again, so the
// key must yield the first and the last, one per call, and then nothing.
TEST_F(BootServicesTest, LocateHandleBufferByRegisterNotifyYieldsOneNewHandlePerCall) {
  EFI_EVENT event = nullptr;
  std::vector<std::string> log;
  // The probe's registration is left null on purpose. If it were set, the notify would run at each
  // installation and use up the entries that the loop below expects to find.
  Probe probe{&log, "n"};
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolA, event, &registration), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, &kProtocolA, registration, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);

  int a = 1, b = 2, c = 3;
  // Named by fate, not by order: gone is the second handle installed.
  EFI_HANDLE first = nullptr, second = nullptr, gone = nullptr;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a, &first), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &b, &gone), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &c, &second), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kProtocolA, &b), EFI_SUCCESS);  // no longer reported

  // Each success returns a buffer with a single handle and moves the key on, so the expected order
  // is the order of installation.
  for (EFI_HANDLE expected : {first, second}) {
    ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, &kProtocolA, registration, &count, &buffer), EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], expected);
    const PoolBlock* block = boot.FindBlock(buffer);
    ASSERT_NE(block, nullptr);  // pool memory the caller frees
    EXPECT_EQ(block->type, EfiBootServicesData);
    EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, &kProtocolA, registration, &count, &buffer), EFI_NOT_FOUND);

  // ByProtocol lists every handle that carries it; a bad key is refused.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtocolA, nullptr, &count, &buffer), EFI_SUCCESS);
  // The two surviving handles. The ones already handed out through the key still count, since this
  // search ignores the key.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  int bogus = 0;
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, &kProtocolA, &bogus, &count, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(boot.pool_faults().empty());
  // Shows that each returned buffer was freed and that the calls that failed left no allocation
  // behind.
  EXPECT_TRUE(boot.live_allocations().empty());
}

// The usual two-step call: ask with size 0 to learn the size in bytes, then call again with a
// buffer of that size. With 8-byte handles the first call sets size to 2 * 8 = 16.
TEST_F(BootServicesTest, LocateHandleReportsTheSizeItNeeds) {
  int a = 1, b = 2;
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &a), EFI_SUCCESS);
  ASSERT_EQ(boot.InstallOnNewHandle(kProtocolA, &b), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_NE(handles[0], handles[1]);
  // Without a match the answer is EFI_NOT_FOUND, even though the buffer is large enough.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolB, nullptr, &size, handles), EFI_NOT_FOUND);
}

// ---- Events --------------------------------------------------------------------------------------

TEST_F(BootServicesTest, CreateEventRejectsInvalidNotifyArguments) {
  struct Case {
    // Printed with a failure, since the numeric arguments alone would not say which rule was being
    // tested.
    const char* what;
    UINT32 type;
    EFI_TPL tpl;
    bool with_function;
  } const cases[] = {
      {"no notify function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {"application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {"high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
      {"wait and signal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x1000, TPL_CALLBACK, true},
  };
  std::vector<std::string> log;
  Probe probe{&log, "x"};
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EFI_EVENT_NOTIFY function = c.with_function ? ProbeNotify : nullptr;
    // Both creation services must apply the same rules; the one with a group gets no leniency.
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, function, &probe, &event), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, function, &probe, &kGroupA, &event), EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, nullptr), EFI_INVALID_PARAMETER);
  // A refused creation must not leave an event in the simulator's list.
  EXPECT_TRUE(boot.events().empty());
  // A plain event needs no function.
  EFI_EVENT plain = nullptr;
  // With neither notify flag set, the level is not held to the notify range, so 0 is accepted
  // here.
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
}

// Group membership decides who runs, creation order decides who runs first, and closing an event
// takes it out of both the group and the set of valid handles.
TEST_F(BootServicesTest, SignallingOneEventOfAGroupSignalsTheWholeGroup) {
  std::vector<std::string> log;
  Probe a{&log, "a"}, b{&log, "b"}, other{&log, "other"}, solo{&log, "solo"};
  EFI_EVENT ea = nullptr, eb = nullptr, eo = nullptr, es = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &a, &kGroupA, &ea), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &b, &kGroupA, &eb), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &other, &kGroupB, &eo), EFI_SUCCESS);
  // CreateEventEx without a group is a plain CreateEvent: in no group.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &solo, nullptr, &es), EFI_SUCCESS);

  // eb is the event signalled, but "a" still runs first: the group is queued in creation order,
  // without favouring the event that set it off.
  ASSERT_EQ(bs->SignalEvent(eb), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-"}));

  log.clear();
  boot.SignalEventGroup(kGroupB);
  EXPECT_EQ(log, (std::vector<std::string>{"other+", "other-"}));

  log.clear();
  ASSERT_EQ(bs->SignalEvent(es), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"solo+", "solo-"}));

  // A closed event leaves its group and can no longer be signalled.
  ASSERT_EQ(bs->CloseEvent(ea), EFI_SUCCESS);
  log.clear();
  boot.SignalEventGroup(kGroupA);
  EXPECT_EQ(log, (std::vector<std::string>{"b+", "b-"}));
  EXPECT_EQ(bs->SignalEvent(ea), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(ea), EFI_INVALID_PARAMETER);

  const std::vector<EventInfo> events = boot.events();
  // Closed events stay in the list, which is in creation order: a, b, other, solo.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].closed);
  EXPECT_TRUE(events[0].has_group);
  EXPECT_TRUE(GuidEquals(events[0].group, kGroupA));
  EXPECT_EQ(events[0].tpl, TPL_CALLBACK);
  // "a" ran once before it was closed, while "b" ran again when the group was signalled after
  // that.
  EXPECT_EQ(events[0].notifies, 1u);
  EXPECT_EQ(events[1].notifies, 2u);
  EXPECT_FALSE(events[3].has_group);
  EXPECT_EQ(events[3].phase, "entry");
}

// Signals are sent in an order that differs from both creation and priority, so the log shows
// which rule applies: level first, then order of signalling.
TEST_F(BootServicesTest, NotifiesRunHighestTplFirstAndFifoWithinATpl) {
  std::vector<std::string> log;
  Probe cb1{&log, "cb1"}, cb2{&log, "cb2"}, nt{&log, "notify"};
  EFI_EVENT e1 = nullptr, e2 = nullptr, e3 = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &cb1, &e1), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &cb2, &e2), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &nt, &e3), EFI_SUCCESS);

  // At TPL_HIGH_LEVEL neither the callback nor the notify events can run, so all signals pile up
  // until the restore.
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  ASSERT_EQ(bs->SignalEvent(e2), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e1), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e3), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e2), EFI_SUCCESS);  // already queued: runs once
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(old);
  // e2 was signalled before e1, so cb2 precedes cb1; e3 was signalled after both but has the
  // higher level and goes first.
  EXPECT_EQ(log, (std::vector<std::string>{"notify+", "notify-", "cb2+", "cb2-", "cb1+", "cb1-"}));
  EXPECT_EQ(nt.seen_tpl, TPL_NOTIFY);
  EXPECT_EQ(cb1.seen_tpl, TPL_CALLBACK);
  // After running the queue, each at its own level, the restore must end at the requested level.
  EXPECT_EQ(boot.current_tpl(), TPL_APPLICATION);

  // Raised to TPL_CALLBACK, a callback notify waits; restoring releases it.
  log.clear();
  const EFI_TPL at_callback = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(e1), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e3), EFI_SUCCESS);  // above the current level: runs at once
  EXPECT_EQ(log, (std::vector<std::string>{"notify+", "notify-"}));
  bs->RestoreTPL(at_callback);
  // The log was not cleared in between, so the first two marks are from the immediate run and only
  // the cb1 pair comes from the restore.
  EXPECT_EQ(log, (std::vector<std::string>{"notify+", "notify-", "cb1+", "cb1-"}));
  EXPECT_TRUE(boot.tpl_faults().empty());
}

// Signals are sent from inside running notifies. One of equal level must wait for the running one
// to end, while one of higher level runs nested inside it.
TEST_F(BootServicesTest, ANotifyNeverInterruptsOneOfItsOwnTpl) {
  std::vector<std::string> log;
  Probe outer{&log, "outer"}, same{&log, "same"}, higher{&log, "higher"};
  EFI_EVENT e_outer = nullptr, e_same = nullptr, e_higher = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &same, &e_same), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &higher, &e_higher), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &outer, &kGroupA, &e_outer),
            EFI_SUCCESS);

  // outer signals a callback-level event (queued behind it) and then, through `same`, a
  // notify-level one (which does interrupt).
  outer.signal_inside = e_same;
  same.signal_inside = e_higher;
  // outer signals e_same at its own level, so "outer-" comes before "same+". same then signals
  // e_higher, whose marks land between "same+" and "same-".
  boot.SignalEventGroup(kGroupA);
  EXPECT_EQ(log, (std::vector<std::string>{"outer+", "outer-", "same+", "higher+", "higher-", "same-"}));
}

// Covers closing from two sides: from inside the running notify, and while the notify is still
// waiting in the queue.
TEST_F(BootServicesTest, ANotifyMayCloseItsOwnEventAndAClosedQueuedEventDoesNotRun) {
  std::vector<std::string> log;
  Probe closer{&log, "closer"}, victim{&log, "victim"};
  EFI_EVENT e_closer = nullptr, e_victim = nullptr;
  closer.close_self = true;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &closer, &kGroupA, &e_closer),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &victim, &e_victim), EFI_SUCCESS);

  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(e_victim), EFI_SUCCESS);
  // The event is closed after being queued but before the level drops, so the restore has nothing
  // to run for it.
  ASSERT_EQ(bs->CloseEvent(e_victim), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(log.empty());

  boot.SignalEventGroup(kGroupA);
  boot.SignalEventGroup(kGroupA);  // closed by its first run
  // One pair of marks for two group signals. The "-" also shows that the notify ran to its end
  // after closing its own event.
  EXPECT_EQ(log, (std::vector<std::string>{"closer+", "closer-"}));
}

// A raise to a lower level and a restore to a higher one are both recorded, and neither changes
// the current level.
TEST_F(BootServicesTest, TplMisuseIsRecorded) {
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  (void)bs->RaiseTPL(TPL_CALLBACK);  // below the current level
  EXPECT_EQ(boot.current_tpl(), TPL_NOTIFY);
  bs->RestoreTPL(old);
  // The level is back at TPL_APPLICATION by now, which is what makes a restore to TPL_NOTIFY an
  // upward move.
  bs->RestoreTPL(TPL_NOTIFY);  // above the current level
  EXPECT_EQ(boot.current_tpl(), TPL_APPLICATION);
  ASSERT_EQ(boot.tpl_faults().size(), 2u);
  EXPECT_EQ(boot.tpl_faults()[0].service, "RaiseTPL");
  EXPECT_EQ(boot.tpl_faults()[1].service, "RestoreTPL");
}

}  // namespace
}  // namespace sim
