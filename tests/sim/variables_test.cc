// The simulated variable store through the runtime services table: sizes, attributes, deletion,
// the SetVariable log, fault injection and the NVRAM file round trip.
#include "sim/variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr EFI_GUID kVendor = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kOtherVendor = {0x308DD02C, 0x092B, 0x4123, {0xA2, 0xAF, 0x3E, 0xF4, 0x44, 0x0A, 0x6B, 0x4A}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

class VariablesTest : public ::testing::Test {
 protected:
  Machine machine;
  EFI_RUNTIME_SERVICES* rt = machine.system_table()->RuntimeServices;
  Variables& variables = machine.variables();

  std::vector<uint8_t> Stored(const char16_t* name, const EFI_GUID& guid = kVendor) {
    const Variable* v = variables.Find(name, guid);
    return v == nullptr ? std::vector<uint8_t>{} : v->data;
  }
};

std::string TempPath(const char* tag) {
  return std::string(::testing::TempDir()) + "simA_" + tag + "_" + std::to_string(::getpid()) + ".nvram";
}

TEST_F(VariablesTest, GetVariableReportsTheNeededSizeThenReads) {
  std::vector<uint8_t> setup(1977);
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<uint8_t>(i * 7);
  variables.Put(u"Setup", kVendor, kNvBsRt, setup);

  UINTN size = 16;
  UINT32 attributes = 0;
  uint8_t small[16] = {};
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, &attributes, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1977u);
  EXPECT_EQ(attributes, kNvBsRt);  // returned with EFI_BUFFER_TOO_SMALL too
  EXPECT_EQ(small[0], 0);          // nothing copied

  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, setup);

  // Null data with a size of 0 is how a caller asks for the size.
  size = 0;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1977u);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kOtherVendor, nullptr, &size, buffer.data()), EFI_NOT_FOUND);
}

// The store lists its variables by name, then by the vendor GUID's registry-format text: the order
// GetNextVariableName walks, the report lists and the NVRAM file keeps. A GUID's first field is
// compared as a number, not as the bytes it is stored in.
TEST_F(VariablesTest, VariablesAreOrderedByNameThenByTheGuidText) {
  const EFI_GUID guids[] = {
      {0x00000100, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x00000001, 0x0100, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x00000001, 0x0002, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x00000001, 0x0002, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {0x00000001, 0x0002, 0x0000, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {0xA0000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  const std::u16string names[] = {u"B", u"A", u"AB"};
  std::vector<std::pair<std::u16string, std::string>> expected;
  const uint8_t data = 1;
  for (const std::u16string& name : names) {
    for (const EFI_GUID& guid : guids) {
      ASSERT_EQ(rt->SetVariable(name.c_str(), &guid, kBs, 1, &data), EFI_SUCCESS);
      expected.emplace_back(name, GuidToString(guid));
    }
  }
  std::sort(expected.begin(), expected.end());

  std::vector<std::pair<std::u16string, std::string>> listed, viewed, walked;
  for (const Variable& v : variables.All()) listed.emplace_back(v.name, GuidToString(v.guid));
  for (const Variable* v : variables.View()) viewed.emplace_back(v->name, GuidToString(v->guid));
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof name;
    const EFI_STATUS status = rt->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    walked.emplace_back(std::u16string(name), GuidToString(guid));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(viewed, expected);
  EXPECT_EQ(walked, expected);
}

TEST_F(VariablesTest, GetVariableRejectsInvalidArguments) {
  variables.Put(u"Setup", kVendor, kBs, {1, 2, 3, 4});
  uint8_t buffer[8];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);  // size is enough
}

TEST_F(VariablesTest, SetVariableAttributeRules) {
  struct Case {
    const char* what;
    UINT32 attributes;
    EFI_STATUS status;
  } const cases[] = {
      {"boot-service only", kBs, EFI_SUCCESS},
      {"runtime without boot-service access", EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
      {"runtime and non-volatile without boot-service", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS,
       EFI_INVALID_PARAMETER},
      {"unknown attribute bit", kBs | 0x100, EFI_INVALID_PARAMETER},
      {"authenticated", kBs | kVariableTimeBasedAuthenticatedWriteAccess, EFI_UNSUPPORTED},
      {"hardware error record", kNvBsRt | kVariableHardwareErrorRecord, EFI_UNSUPPORTED},
  };
  const uint8_t data[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    variables.Erase(u"Var", kVendor);
    EXPECT_EQ(rt->SetVariable(u"Var", &kVendor, c.attributes, sizeof data, data), c.status) << c.what;
    EXPECT_EQ(variables.Find(u"Var", kVendor) != nullptr, c.status == EFI_SUCCESS) << c.what;
  }
  EXPECT_EQ(rt->SetVariable(u"Var", &kVendor, kBs, sizeof data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"", &kVendor, kBs, sizeof data, data), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, RewriteKeepsAttributesAndDeleteNeedsTheVariable) {
  const uint8_t first[4] = {1, 2, 3, 4};
  const uint8_t second[2] = {9, 9};
  ASSERT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs, sizeof first, first), EFI_SUCCESS);
  // Other attributes: refused, nothing changes.
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kNvBs, sizeof second, second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(u"CspResetType", kOtherVendor), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Same attributes: replaced, size follows the new data.
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs, sizeof second, second), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"CspResetType", kOtherVendor), (std::vector<uint8_t>{9, 9}));
  // Append.
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs | kVariableAppendWrite, sizeof first, first),
            EFI_SUCCESS);
  EXPECT_EQ(Stored(u"CspResetType", kOtherVendor), (std::vector<uint8_t>{9, 9, 1, 2, 3, 4}));
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs | kVariableAppendWrite, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(variables.Find(u"CspResetType", kOtherVendor), nullptr);  // appending nothing deletes nothing

  // Size 0 deletes; a second delete finds nothing.
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(variables.Find(u"CspResetType", kOtherVendor), nullptr);
  EXPECT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, kBs, 0, nullptr), EFI_NOT_FOUND);
  // Attributes 0 delete whatever attributes the variable had.
  ASSERT_EQ(rt->SetVariable(u"Other", &kVendor, kNvBsRt, sizeof first, first), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"Other", &kVendor, 0, sizeof first, first), EFI_SUCCESS);
  EXPECT_EQ(variables.Find(u"Other", kVendor), nullptr);
}

TEST_F(VariablesTest, EverySetVariableCallIsLoggedInOrderWithItsStatusAndPhase) {
  const uint8_t value[1] = {128};
  ASSERT_EQ(rt->SetVariable(u"SetupCpuFeatures", &kVendor, kBs, 1, value), EFI_SUCCESS);
  machine.trace().SetPhase("setup-change");
  ASSERT_EQ(rt->SetVariable(u"CspResetType", &kOtherVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, value),
            EFI_INVALID_PARAMETER);

  const std::vector<SetVariableCall>& log = variables.set_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, u"SetupCpuFeatures");
  EXPECT_TRUE(GuidEquals(log[0].guid, kVendor));
  EXPECT_EQ(log[0].attributes, kBs);
  EXPECT_EQ(log[0].size, 1u);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{128}));
  EXPECT_EQ(log[0].status, EFI_SUCCESS);
  EXPECT_EQ(log[0].phase, "entry");
  EXPECT_EQ(log[1].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(log[1].phase, "setup-change");
}

TEST_F(VariablesTest, InjectedFaultsFailByNameAndChangeNothing) {
  variables.Put(u"Setup", kVendor, kBs, {1});
  machine.faults().Add("GetVariable", "Setup");
  machine.faults().Add("SetVariable", "Setup");
  uint8_t byte = 0;
  UINTN size = 1;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kVendor, nullptr, &size, &byte), EFI_DEVICE_ERROR);
  const uint8_t two = 2;
  EXPECT_EQ(rt->SetVariable(u"Setup", &kVendor, kBs, 1, &two), EFI_DEVICE_ERROR);
  EXPECT_EQ(Stored(u"Setup"), (std::vector<uint8_t>{1}));
  // Other names are unaffected.
  EXPECT_EQ(rt->SetVariable(u"MemoryInfo", &kVendor, kBs, 1, &two), EFI_SUCCESS);
}

TEST(VariablesPersistenceTest, OnlyNonVolatileVariablesSurviveASecondBoot) {
  const std::string path = TempPath("roundtrip");
  std::vector<uint8_t> memory_data = {0x00, 0x25, 0xFF, 0x20};
  {
    Machine first;
    EFI_RUNTIME_SERVICES* rt = first.system_table()->RuntimeServices;
    ASSERT_EQ(rt->SetVariable(u"MEMORY DATA", &kVendor, kNvBsRt, memory_data.size(), memory_data.data()),
              EFI_SUCCESS);
    const uint8_t one = 1;
    ASSERT_EQ(rt->SetVariable(u"SetupCpuFeatures", &kVendor, kBs, 1, &one), EFI_SUCCESS);  // volatile
    ASSERT_EQ(rt->SetVariable(u"Percent%Name", &kOtherVendor, kNvBs, 1, &one), EFI_SUCCESS);
    std::string error;
    ASSERT_TRUE(first.variables().Save(path, &error)) << error;
  }
  Machine second;
  std::string error;
  ASSERT_TRUE(second.variables().Load(path, &error)) << error;
  const Variable* v = second.variables().Find(u"MEMORY DATA", kVendor);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, kNvBsRt);
  EXPECT_EQ(v->data, memory_data);
  EXPECT_NE(second.variables().Find(u"Percent%Name", kOtherVendor), nullptr);
  EXPECT_EQ(second.variables().Find(u"SetupCpuFeatures", kVendor), nullptr);
  // And the driver reads it through the table as before.
  uint8_t buffer[4] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(second.system_table()->RuntimeServices->GetVariable(u"MEMORY DATA", &kVendor, nullptr, &size, buffer),
            EFI_SUCCESS);
  std::remove(path.c_str());
}

TEST(VariablesPersistenceTest, AMalformedFileIsRefusedAndLeavesTheStoreAlone) {
  const std::string path = TempPath("malformed");
  {
    std::ofstream out(path);
    out << "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 0x00000003 Good 0102\n";
    out << "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 0x00000003 Bad 0G\n";
  }
  Machine machine;
  machine.variables().Put(u"Setup", kVendor, kBs, {7});
  std::string error;
  EXPECT_FALSE(machine.variables().Load(path, &error));
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
  EXPECT_EQ(machine.variables().Find(u"Good", kVendor), nullptr);
  EXPECT_NE(machine.variables().Find(u"Setup", kVendor), nullptr);
  EXPECT_FALSE(machine.variables().Load(path + ".absent", &error));
  std::remove(path.c_str());
}

// ---- Store limits and QueryVariableInfo ---------------------------------------------------------

// UEFI QueryVariableInfo: the answer is for the storage the attributes name (non-volatile or
// volatile); EFI_INVALID_PARAMETER for an invalid combination of attribute bits or a null output,
// EFI_UNSUPPORTED for a kind of variable the platform does not keep. With the default limits
// (256 KiB non-volatile store, 64 KiB volatile store, 64 KiB of name and data per variable) and
// one variable in each store, each taking 32 header bytes plus its UCS-2 name and its data.
TEST_F(VariablesTest, QueryVariableInfoAnswersForTheStoreTheAttributesName) {
  variables.Put(u"Setup", kVendor, kNvBsRt, std::vector<uint8_t>(1977));  // 32 + 12 + 1977 = 2021
  variables.Put(u"Vol", kVendor, kBs, std::vector<uint8_t>(100));         // 32 + 8 + 100 = 140
  constexpr UINT64 kNv = 0x40000, kNvLeft = 0x40000 - 2021, kVolatile = 0x10000, kVolatileLeft = 0x10000 - 140;
  constexpr UINT64 kMaxSize = 0x10000;
  struct Case {
    const char* what;
    UINT32 attributes;
    EFI_STATUS status;
    UINT64 storage, remaining;
  } const cases[] = {
      {"NV+BS", kNvBs, EFI_SUCCESS, kNv, kNvLeft},
      {"NV+BS+RT", kNvBsRt, EFI_SUCCESS, kNv, kNvLeft},
      {"BS", kBs, EFI_SUCCESS, kVolatile, kVolatileLeft},
      {"BS+RT", kBs | EFI_VARIABLE_RUNTIME_ACCESS, EFI_SUCCESS, kVolatile, kVolatileLeft},
      {"no attributes", 0, EFI_INVALID_PARAMETER, 0, 0},
      {"NV alone", EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER, 0, 0},
      {"RT without BS", EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0, 0},
      {"NV+RT without BS", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0, 0},
      {"append write", kNvBs | kVariableAppendWrite, EFI_INVALID_PARAMETER, 0, 0},
      {"unknown bit", kNvBs | 0x100, EFI_INVALID_PARAMETER, 0, 0},
      {"hardware error record without RT", kNvBs | kVariableHardwareErrorRecord, EFI_INVALID_PARAMETER, 0, 0},
      {"volatile hardware error record", kBs | EFI_VARIABLE_RUNTIME_ACCESS | kVariableHardwareErrorRecord,
       EFI_INVALID_PARAMETER, 0, 0},
      {"hardware error record", kNvBsRt | kVariableHardwareErrorRecord, EFI_UNSUPPORTED, 0, 0},
      {"authenticated write", kNvBs | kVariableAuthenticatedWriteAccess, EFI_UNSUPPORTED, 0, 0},
      {"time-based authenticated", kNvBsRt | kVariableTimeBasedAuthenticatedWriteAccess, EFI_UNSUPPORTED, 0, 0},
      {"enhanced authenticated", kNvBsRt | kVariableEnhancedAuthenticatedAccess, EFI_UNSUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    UINT64 storage = 1, remaining = 1, max_size = 1;
    EXPECT_EQ(rt->QueryVariableInfo(c.attributes, &storage, &remaining, &max_size), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(storage, c.storage) << c.what;
      EXPECT_EQ(remaining, c.remaining) << c.what;
      EXPECT_EQ(max_size, kMaxSize) << c.what;
    }
  }
  UINT64 value = 0;
  EXPECT_EQ(rt->QueryVariableInfo(kNvBs, nullptr, &value, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(kNvBs, &value, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(kNvBs, &value, &value, nullptr), EFI_INVALID_PARAMETER);
}

// UEFI SetVariable: data over the maximum variable size is EFI_INVALID_PARAMETER, a store without
// room EFI_OUT_OF_RESOURCES; neither changes the store. A small store here: 4096 bytes
// non-volatile, 2048 volatile, 1024 bytes of name and data per variable. "Vn" is 6 name bytes, so
// 1018 data bytes are the most a variable can hold, and each such variable takes 1056 bytes of
// its store (three fit in 4096, one in 2048).
TEST_F(VariablesTest, SetVariableKeepsTheMaximumSizeAndTheStoreSize) {
  ASSERT_TRUE(variables.SetLimits({4096, 2048, 1024}));
  struct Step {
    const char16_t* name;
    UINT32 attributes;
    size_t size;
    EFI_STATUS status;
    UINT64 nv_left, volatile_left;  // what QueryVariableInfo reports afterwards
  } const steps[] = {
      {u"V0", kNvBs, 1019, EFI_INVALID_PARAMETER, 4096, 2048},  // one byte over the maximum
      {u"V0", kNvBs, 1018, EFI_SUCCESS, 3040, 2048},
      {u"V1", kNvBs, 1018, EFI_SUCCESS, 1984, 2048},
      {u"V2", kNvBs, 1018, EFI_SUCCESS, 928, 2048},
      {u"V3", kNvBs, 1018, EFI_OUT_OF_RESOURCES, 928, 2048},  // the store is full
      {u"V3", kNvBs, 890, EFI_SUCCESS, 0, 2048},              // 32 + 6 + 890 bytes fill it exactly
      {u"V2", kNvBs, 1018, EFI_SUCCESS, 0, 2048},             // a rewrite needs room only for growth
      {u"V2", kNvBs | kVariableAppendWrite, 1, EFI_INVALID_PARAMETER, 0, 2048},  // would pass the maximum
      {u"V3", kNvBs | kVariableAppendWrite, 1, EFI_OUT_OF_RESOURCES, 0, 2048},   // would pass the store
      {u"W0", kBs, 1018, EFI_SUCCESS, 0, 992},  // the volatile store is another
      {u"W1", kBs, 1018, EFI_OUT_OF_RESOURCES, 0, 992},
      {u"V1", kNvBs, 0, EFI_SUCCESS, 1056, 992},  // deleting gives its room back
      {u"V1", kNvBs, 1018, EFI_SUCCESS, 0, 992},
  };
  const std::vector<uint8_t> data(1024, 0x5A);
  for (const Step& step : steps) {
    const std::string what = NarrowName(step.name) + " size " + std::to_string(step.size);
    const Variable* before = variables.Find(step.name, kVendor);
    const std::vector<uint8_t> old = before == nullptr ? std::vector<uint8_t>{} : before->data;
    EXPECT_EQ(rt->SetVariable(step.name, &kVendor, step.attributes, step.size, step.size ? data.data() : nullptr),
              step.status)
        << what;
    if (EFI_ERROR(step.status)) {
      EXPECT_EQ(Stored(step.name), old) << what;
    }
    UINT64 storage = 0, remaining = 0, max_size = 0;
    ASSERT_EQ(rt->QueryVariableInfo(kNvBs, &storage, &remaining, &max_size), EFI_SUCCESS);
    EXPECT_EQ(remaining, step.nv_left) << what;
    ASSERT_EQ(rt->QueryVariableInfo(kBs, &storage, &remaining, &max_size), EFI_SUCCESS);
    EXPECT_EQ(remaining, step.volatile_left) << what;
    EXPECT_EQ(max_size, 1024u);
  }
}

// The variables this driver writes fit the default store, at their sizes, all at once.
TEST_F(VariablesTest, TheDefaultStoreHoldsEveryVariableTheDriverWrites) {
  const struct {
    const char16_t* name;
    size_t size;
  } written[] = {{u"Setup", 1977},       {u"MrcNvramData", 12215},   {u"MemoryInfo", 137},
                 {u"MEMORY DATA", 582}, {u"SetupCpuFeatures", 32}, {u"CspResetType", 4}};
  const std::vector<uint8_t> data(12215, 1);
  for (const auto& v : written) {
    EXPECT_EQ(rt->SetVariable(v.name, &kVendor, kNvBsRt, v.size, data.data()), EFI_SUCCESS) << NarrowName(v.name);
  }
}

TEST_F(VariablesTest, LimitsThatTheStoreWouldNotKeepAreRefused) {
  variables.Put(u"Setup", kVendor, kNvBsRt, std::vector<uint8_t>(1977));
  EXPECT_FALSE(variables.SetLimits({4096, 4096, 1977}));  // 12 + 1977 bytes of name and data
  EXPECT_FALSE(variables.SetLimits({2020, 4096, 4096}));  // 2021 bytes in the store
  EXPECT_EQ(variables.limits().store_size, 0x40000u);
  EXPECT_TRUE(variables.SetLimits({2021, 0, 1989}));
  EXPECT_EQ(variables.Put(u"More", kVendor, kNvBs, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(variables.Put(u"Vol", kVendor, kBs, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(variables.Put(u"Setup", kVendor, kNvBsRt, std::vector<uint8_t>(1978)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(u"Setup").size(), 1977u);
}

// An NVRAM file is held to the store's limits as it loads: a variable over the maximum size, or
// more than the store holds, refuses the file and leaves the store as it was. A store filled to
// its limit saves and loads back whole.
TEST(VariablesPersistenceTest, AFileIsHeldToTheStoreLimits) {
  const std::string path = TempPath("limits");
  const VariableStoreLimits small{4096, 2048, 1024};
  {
    Machine first;
    ASSERT_TRUE(first.variables().SetLimits(small));
    EFI_RUNTIME_SERVICES* rt = first.system_table()->RuntimeServices;
    const std::vector<uint8_t> data(1018, 0xC3);
    for (const char16_t* name : {u"V0", u"V1", u"V2"}) {
      ASSERT_EQ(rt->SetVariable(name, &kVendor, kNvBs, data.size(), data.data()), EFI_SUCCESS);
    }
    ASSERT_EQ(rt->SetVariable(u"V3", &kVendor, kNvBs, 890, data.data()), EFI_SUCCESS);  // the store is full
    std::string error;
    ASSERT_TRUE(first.variables().Save(path, &error)) << error;
  }
  {
    Machine second;
    ASSERT_TRUE(second.variables().SetLimits(small));
    std::string error;
    ASSERT_TRUE(second.variables().Load(path, &error)) << error;
    EXPECT_EQ(second.variables().UsedBytes(true), 4096u);
    ASSERT_NE(second.variables().Find(u"V3", kVendor), nullptr);
    EXPECT_EQ(second.variables().Find(u"V3", kVendor)->data.size(), 890u);
  }
  {
    // Already holding a variable of its own, the same store has no room for the file.
    Machine crowded;
    ASSERT_TRUE(crowded.variables().SetLimits(small));
    ASSERT_EQ(crowded.variables().Put(u"Own", kVendor, kNvBs, {1}), EFI_SUCCESS);
    std::string error;
    EXPECT_FALSE(crowded.variables().Load(path, &error));
    EXPECT_NE(error.find("non-volatile"), std::string::npos) << error;
    EXPECT_EQ(crowded.variables().Find(u"V0", kVendor), nullptr);
    EXPECT_NE(crowded.variables().Find(u"Own", kVendor), nullptr);
  }
  {
    // A smaller maximum variable size refuses the 1018-byte variables and names the first.
    Machine strict;
    ASSERT_TRUE(strict.variables().SetLimits({0x40000, 0x10000, 1000}));
    std::string error;
    EXPECT_FALSE(strict.variables().Load(path, &error));
    EXPECT_NE(error.find("\"V0\""), std::string::npos) << error;
    EXPECT_TRUE(strict.variables().All().empty());
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
