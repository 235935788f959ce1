// Shared set-up for the memory-reporting tests: memory-info and training-data HOBs laid out by
// their data offsets, a started machine with the driver's globals, and readers of the variables
// written.
#ifndef TESTS_MEMORY_MEMORY_FIXTURE_H_
#define TESTS_MEMORY_MEMORY_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/firmware_services.h"
#include "harness/machine/driver_state.h"
#include "memory/memory_info.h"
#include "platform/hob.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/variables.h"

namespace memory_test {

inline EFI_GUID Guid(const char* text) {
  EFI_GUID guid{};
  if (!sim::ParseGuid(text, &guid)) std::abort();
  return guid;
}
inline const EFI_GUID kMemoryInfoGuid = Guid("7EE396A1-FF7D-431B-FA53-8CCD127C44C5");
inline const EFI_GUID kTrainingGuid = Guid("4398A686-20A6-4A5B-9CC3-9148647615D9");
inline const EFI_GUID kSmbiosGuid = Guid("E380280C-4C35-4AA3-B961-7AE489A2B926");

inline void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t Get(const std::vector<uint8_t>& bytes, size_t offset, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
  return v;
}

// Memory-info HOB data by its offsets (n = channel, m = DIMM of the channel).
struct MemoryInfoHob {
  std::vector<uint8_t> data = std::vector<uint8_t>(448, 0);
  void Size(unsigned n, unsigned m, uint16_t units) { Put(data, 170 + 12 * n + 2 * m, units, 2); }
  void Alternate(unsigned n, unsigned m, uint16_t units) { Put(data, 158 + 12 * n + 2 * m, units, 2); }
  void DimmBytes(unsigned n, unsigned m, uint8_t b385, uint8_t b386) {
    data[385 + 14 * n + 4 * m] = b385;
    data[386 + 14 * n + 4 * m] = b386;
  }
};

// Training data: byte i of the pattern is (i * 7 + 3) mod 251, never all zero.
inline std::vector<uint8_t> TrainingPattern(size_t size = 47264) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
  return data;
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() { harness::ResetDriverState(); }
  ~MemoryTest() override { harness::ResetDriverState(); }

  void AddHob(const EFI_GUID& guid, const std::vector<uint8_t>& data) {
    ASSERT_TRUE(machine.hobs().AddGuidHob(guid, data.data(), data.size()));
  }
  void Start() {
    machine.Start();
    InitServiceGlobals(machine.image_handle(), machine.system_table());
    hob_list = FindConfigurationTable(machine.system_table(), &kHobListGuid);
    ASSERT_NE(hob_list, nullptr);
  }

  // Names of the variables written, in order.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& c : Machine().variables().set_log()) out.push_back(sim::NarrowName(c.name));
    return out;
  }
  const sim::SetVariableCall* Write(const char16_t* name) const {
    for (const auto& c : Machine().variables().set_log()) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  sim::Machine machine;
  void* hob_list = nullptr;

 private:
  sim::Machine& Machine() const { return const_cast<sim::Machine&>(machine); }
};

}  // namespace memory_test

#endif  // TESTS_MEMORY_MEMORY_FIXTURE_H_
