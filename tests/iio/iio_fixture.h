// Shared set-up for the IIO and uncore programming tests: the root-port fixture's machine and
// readers, the processor generations, and a Setup copy with UncoreMaskOption (byte 234).
#ifndef TESTS_IIO_IIO_FIXTURE_H_
#define TESTS_IIO_IIO_FIXTURE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "iio/iio_global.h"
#include "tests/pcie/pcie_fixture.h"

namespace iio_test {

using pcie_test::Ecam;
using pcie_test::Hex;

constexpr uint32_t kTargetSignature = 0x000306E4;  // target generation, stepping 4
constexpr uint32_t kOtherSignature = 0x000206D7;

class IioTest : public pcie_test::PcieTest {
 protected:
  // Starts the machine on the processor given, with SetupData holding UncoreMaskOption (no Setup
  // copy at all when with_setup is false).
  void Board(uint32_t signature, uint8_t uncore_mask_option = 0, bool with_setup = true) {
    machine.cpu().SetSignature(signature);
    Start();
    setup_.assign(1977, 0);
    setup_[234] = uncore_mask_option;
    if (with_setup) {
      SetupData = setup_.data();
      SetupDataSize = setup_.size();
    }
  }
  // A socket whose IIO global functions, companion functions and uncore functions are present
  // with every register 0.
  void Socket(unsigned s, uint8_t valid, uint8_t iio_bus, uint8_t uncore_bus) {
    SetSocket(s, valid, iio_bus, uncore_bus);
    for (const auto& [dev, fn] : {std::pair{5u, 2u}, {6u, 7u}, {6u, 0u}, {6u, 1u}, {6u, 3u}, {7u, 0u}}) {
      SetConfig(iio_bus, dev, fn, 0x00, 16, 0x8086);
    }
    for (const auto& [dev, fn] : {std::pair{11u, 3u}, {10u, 3u}, {8u, 0u}, {9u, 0u}, {24u, 0u}, {8u, 4u}, {9u, 4u}, {24u, 4u}}) {
      SetConfig(uncore_bus, dev, fn, 0x00, 16, 0x8086);
    }
  }
  // A present root-port function with the given device ID.
  void RootPort(unsigned bus, unsigned dev, unsigned fn, uint16_t device_id = 0x3C01) {
    SetConfig(bus, dev, fn, 0x00, 16, 0x8086);
    SetConfig(bus, dev, fn, 0x02, 16, device_id);
  }
  // The bus of every script entry, in order.
  std::vector<unsigned> ScriptBuses() const {
    std::vector<unsigned> out;
    for (const auto& e : const_cast<sim::Machine&>(machine).boot_script().entries()) {
      out.push_back(unsigned((e.address - 0xE0000000ull) >> 20));
    }
    return out;
  }

  std::vector<uint8_t> setup_;
};

inline std::string Write(unsigned width, uint64_t address, uint64_t value) {
  return "MEM_WRITE" + std::to_string(width) + " " + Hex(address) + "=" + Hex(value);
}

}  // namespace iio_test

#endif  // TESTS_IIO_IIO_FIXTURE_H_
