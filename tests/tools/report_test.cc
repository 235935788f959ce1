// The report's view of DSDT patches: Name objects whose encoded constant changed, by enclosing
// device, on AML laid out by hand in the ACPI encoding.
#include "harness/report/report.h"

#include <gtest/gtest.h>

namespace harness {
namespace {

std::vector<uint8_t> Dsdt(std::vector<uint8_t> aml) {
  std::vector<uint8_t> table = {'D', 'S', 'D', 'T'};
  table.resize(36, 0);
  table.insert(table.end(), aml.begin(), aml.end());
  table[4] = static_cast<uint8_t>(table.size());
  return table;
}

TEST(DsdtNameChanges, NamesEachChangedConstantWithItsDevice) {
  // Device (UNC0) { Name (UBN0, 0xFF) }  Name (VTD0, 0xFFFFFFFF)  Name (ZERO, Zero)  Name (KEEP, 0x05)
  const std::vector<uint8_t> before = Dsdt({0x5B, 0x82, 0x0C, 'U', 'N', 'C', '0', 0x08, 'U', 'B', 'N', '0', 0x0A, 0xFF,
                                            0x08, 'V', 'T', 'D', '0', 0x0C, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0x08, 'Z', 'E', 'R', 'O', 0x00,
                                            0x08, 'K', 'E', 'E', 'P', 0x0A, 0x05});
  std::vector<uint8_t> after = before;
  after[36 + 13] = 0x7F;  // UBN0
  after[36 + 20] = 0x00, after[36 + 21] = 0x20, after[36 + 22] = 0xD0, after[36 + 23] = 0xFB;  // VTD0
  after[36 + 29] = 0x01;  // ZeroOp -> OneOp

  const std::vector<DsdtNameChange> changes = DsdtNameChanges(before, after);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].path, "UNC0.UBN0");
  EXPECT_EQ(changes[0].width, 8u);
  EXPECT_EQ(changes[0].before, 0xFFu);
  EXPECT_EQ(changes[0].after, 0x7Fu);
  EXPECT_EQ(changes[1].path, "VTD0");  // outside the device's package
  EXPECT_EQ(changes[1].width, 32u);
  EXPECT_EQ(changes[1].after, 0xFBD02000u);
  EXPECT_EQ(changes[2].path, "ZERO");
  EXPECT_EQ(changes[2].after, 1u);
}

TEST(DsdtNameChanges, NothingForAnUnchangedOrResizedTable) {
  const std::vector<uint8_t> dsdt = Dsdt({0x08, 'U', 'B', 'N', '0', 0x0A, 0xFF});
  EXPECT_TRUE(DsdtNameChanges(dsdt, dsdt).empty());
  std::vector<uint8_t> longer = dsdt;
  longer.push_back(0);
  EXPECT_TRUE(DsdtNameChanges(dsdt, longer).empty());
  EXPECT_TRUE(DsdtNameChanges({}, {}).empty());
}

}  // namespace
}  // namespace harness
