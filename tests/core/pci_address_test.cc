// The two configuration-register address forms, against addresses worked out by hand.
#include "core/pci_address.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct AddressCase {
  uint8_t bus, device, function;
  uint16_t reg;
  uint64_t enhanced;     // 0xE0000000 + bus * 2^20 + device * 2^15 + function * 2^12 + register
  uint64_t root_bridge;  // bus * 2^24 + device * 2^16 + function * 2^8 + register
};

TEST(PciAddress, BothFormsPlaceEveryField) {
  const AddressCase cases[] = {
      {0x00, 0, 0, 0x000, 0xE0000000ull, 0x00000000ull},
      {0x3F, 11, 3, 0x0B4, 0xE3F5B0B4ull, 0x3F0B03B4ull},
      {0x80, 6, 7, 0x0A4, 0xE80370A4ull, 0x800607A4ull},
      {0xFF, 31, 7, 0x0FF, 0xEFFFF0FFull, 0xFF1F07FFull},
      // Registers above 0xFF: the enhanced window holds all 4 KiB; the root-bridge form carries
      // them in its extended-register field (bits 63:32) with the 8-bit register field 0.
      {0x80, 6, 7, 0x450, 0xE8037450ull, 0x0000045080060700ull},
      {0x01, 2, 3, 0x144, 0xE0113144ull, 0x0000014401020300ull},
      {0xFF, 31, 7, 0xFFF, 0xEFFFFFFFull, 0x00000FFFFF1F0700ull},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "bus " << int(c.bus) << " device " << int(c.device)
                                    << " function " << int(c.function) << " register " << c.reg);
    EXPECT_EQ(PcieMmcfgAddress(c.bus, c.device, c.function, c.reg), c.enhanced);
    EXPECT_EQ(PciRootBridgeAddress(c.bus, c.device, c.function, c.reg), c.root_bridge);
  }
}

}  // namespace
