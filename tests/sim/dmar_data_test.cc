// The CPU enumeration and DMAR data providers, called through the interfaces a driver locates.
#include "sim/dmar_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/boot_services.h"
#include "sim/machine.h"

namespace sim {
namespace {

// Fills the data providers of a Machine, starts it, finds each provider by GUID through
// LocateProtocol and calls it through its own function pointers. Settings go in before Start.
// Locate turns a failed lookup into null, so each test asserts on the pointer before using it. The
// DMAR structures are checked as raw bytes at computed offsets, and one deliberate stray write
// shows that an overrun is reported.
template <typename T>
T* Locate(Machine& machine, const EFI_GUID& guid) {
  void* interface = nullptr;
  if (machine.boot().LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T*>(interface);
}

TEST(CpuEnumerationTest, AnswersItsEntriesAndFailsPastTheLastLeavingTheOutputs) {
  Machine machine;
  // The index passed to GetEntry counts from 0, so index 1 is {1, 6} and index 2 is the first one
  // past the end.
  machine.cpu_enumeration().SetEntries({{0, 4}, {1, 6}});
  machine.Start();
  auto* cpu = Locate<CPU_ENUMERATION_PROTOCOL>(machine, kCpuEnumerationProtocolGuid);
  ASSERT_NE(cpu, nullptr);
  UINT32 id = 0xAA, threads = 0xBB;
  EXPECT_EQ(cpu->GetEntry(cpu, 1, &id, &threads, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(threads, 6u);
  EXPECT_EQ(cpu->GetEntry(cpu, 2, &id, &threads, nullptr, nullptr), EFI_NOT_FOUND);
  // Still the 6 from the successful call: a failed lookup must not touch the outputs.
  EXPECT_EQ(threads, 6u);
  // Index 0 is a valid entry, so the error comes from the null protocol pointer alone.
  EXPECT_EQ(cpu->GetEntry(nullptr, 0, &id, &threads, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(DmarDataTest, HandsOutTheBoardsStructuresAndCatchesAWritePastOne) {
  Machine machine;
  DmarData::Contents first;
  first.drhd[3].base = 0x1234;
  first.rhsa[1].domain = 7;
  first.atsr.flags = 0x01;
  first.scopes[2] = {1, 2, 3, 4, 5, 6, 7, 8};
  machine.dmar_data().SetInitial(first);
  machine.Start();
  auto* dmar = Locate<DMAR_DATA_PROTOCOL>(machine, kDmarDataProtocolGuid);
  ASSERT_NE(dmar, nullptr);

  auto* drhd = static_cast<uint8_t*>(dmar->GetDrhdHeaders());
  auto* rhsa = static_cast<uint8_t*>(dmar->GetRhsaArray());
  auto* atsr = static_cast<uint8_t*>(dmar->GetAtsrHeader());
  ASSERT_TRUE(drhd && rhsa && atsr);
  // Header records are 16 bytes each, so record 3 starts at byte 48 and its length field is byte
  // 50.
  EXPECT_EQ(drhd[3 * 16 + 2], 16);    // Length
  EXPECT_EQ(drhd[3 * 16 + 8], 0x34);  // Register Base Address, little-endian
  EXPECT_EQ(drhd[3 * 16 + 9], 0x12);
  // These records are 20 bytes each: record 1 starts at byte 20 and the domain sits at byte 36.
  EXPECT_EQ(rhsa[1 * 20 + 16], 7);    // Proximity Domain
  EXPECT_EQ(atsr[4], 0x01);
  void* scopes = nullptr;
  ASSERT_EQ(dmar->GetDeviceScopeBuffer(&scopes), EFI_SUCCESS);
  // Scope records are 8 bytes each, so scopes[2] starts at byte 16 with its first value, 1.
  EXPECT_EQ(static_cast<uint8_t*>(scopes)[16], 1);
  EXPECT_EQ(machine.dmar_data().current(), first);
  EXPECT_TRUE(machine.dmar_data().damaged_guards().empty());

  // Three records of 8 bytes fill bytes 0 to 23, so byte 24 is the first one outside.
  static_cast<uint8_t*>(scopes)[24] = 0;  // one byte past the three records
  EXPECT_EQ(machine.dmar_data().damaged_guards(), std::vector<std::string>{"device-scope buffer"});
}

TEST(DmarDataTest, AFailingDeviceScopeCallHandsOutNoBuffer) {
  Machine machine;
  machine.dmar_data().SetDeviceScopeStatus(EFI_DEVICE_ERROR);
  machine.Start();
  auto* dmar = Locate<DMAR_DATA_PROTOCOL>(machine, kDmarDataProtocolGuid);
  ASSERT_NE(dmar, nullptr);
  void* scopes = nullptr;
  EXPECT_EQ(dmar->GetDeviceScopeBuffer(&scopes), EFI_DEVICE_ERROR);
  EXPECT_EQ(scopes, nullptr);
}

}  // namespace
}  // namespace sim
