// The report's view of DSDT patches: every Name the patch looks for, found as the driver's search
// finds it, changed or not, with its full path; and any other integer Name that changed. AML laid
// out by hand in the ACPI encoding.
#include "harness/report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Dsdt(Bytes aml) {
  Bytes table = {'D', 'S', 'D', 'T'};
  table.resize(36, 0);
  table.insert(table.end(), aml.begin(), aml.end());
  table[4] = static_cast<uint8_t>(table.size());
  return table;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An object with a PkgLength of one or two bytes: opcode bytes, PkgLength, name, body.
Bytes Package(Bytes opcode, const std::string& name, Bytes body) {
  Bytes out = opcode;
  const size_t length = 1 + name.size() + body.size();
  if (length <= 0x3F) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(static_cast<uint8_t>(0x40 | ((length + 1) & 0xF)));
    out.push_back(static_cast<uint8_t>((length + 1) >> 4));
  }
  return Cat({out, Text(name), body});
}
Bytes Scope(const std::string& name, Bytes body) { return Package({0x10}, name, body); }
Bytes Device(const std::string& name, Bytes body) { return Package({0x5B, 0x82}, name, body); }
Bytes NameByte(const std::string& name, uint8_t value) { return Cat({{0x08}, Text(name), {0x0A, value}}); }

// Rewrites the byte constant of the first Name `name` (its last byte).
void Patch(Bytes& table, const Bytes& before, const std::string& name, uint8_t value) {
  const Bytes pattern = Cat({{0x08}, Text(name), {0x0A}});
  for (size_t i = 0; i + pattern.size() < before.size(); ++i) {
    if (std::equal(pattern.begin(), pattern.end(), before.begin() + i)) {
      table[i + pattern.size()] = value;
      return;
    }
  }
  ADD_FAILURE() << name << " not in the table";
}

const DsdtNameChange* Find(const std::vector<DsdtNameChange>& list, const std::string& looked_for) {
  for (const DsdtNameChange& c : list) {
    if (c.looked_for == looked_for) return &c;
  }
  return nullptr;
}

TEST(DsdtNameChanges, EveryNameThePatchFindsWithItsFullPathChangedOrNot) {
  // Scope (\_SB) { Device (PCI0) { Device (^UNC0) { Name (UBN0, 0xFF) } }
  //                Device (UNC2) { Name (\UBN2, 0xFF) }  Device (UNC1) { Name (UBN1, 0x7F) }
  //                Name (VTD0, 0xFFFFFFFF) }
  // Name (ZERO, Zero)  Name (KEEP, 0x05)
  const Bytes before = Dsdt(Cat({Scope("\\_SB_", Cat({Device("PCI0", Device("^UNC0", NameByte("UBN0", 0xFF))),
                                                      Device("UNC2", NameByte("\\UBN2", 0xFF)),
                                                      Device("UNC1", NameByte("UBN1", 0x7F)),
                                                      Cat({{0x08}, Text("VTD0"), {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}})})),
                                 Cat({{0x08}, Text("ZERO"), {0x00}}), NameByte("KEEP", 0x05)}));
  Bytes after = before;
  Patch(after, before, "UBN0", 0x3F);
  Patch(after, before, "\\UBN2", 0xBF);
  after[before.size() - 8] = 0x01;  // ZERO: ZeroOp -> OneOp

  const std::vector<DsdtNameChange> names = DsdtNameChanges(before, after);
  const struct {
    const char* looked_for;
    bool found, changed;
    const char* path;
    uint64_t before, after;
  } expected[] = {
      {"UBN0", true, true, "\\_SB.UNC0.UBN0", 0xFF, 0x3F},  // Device (^UNC0) inside PCI0 is \_SB.UNC0
      {"UBN1", true, false, "\\_SB.UNC1.UBN1", 0x7F, 0x7F},  // found, value as it was
      {"UBN2", true, true, "\\UBN2", 0xFF, 0xBF},            // a root path declares it at the root
      {"UBN3", false, false, "in Device UNC3", 0, 0},
      {"VTD0", true, false, "\\_SB.VTD0", 0xFFFFFFFF, 0xFFFFFFFF},
      {"VTD1", false, false, "anywhere in the table", 0, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.looked_for);
    const DsdtNameChange* c = Find(names, e.looked_for);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->found, e.found);
    EXPECT_EQ(c->changed, e.changed);
    EXPECT_EQ(c->path, e.path);
    EXPECT_EQ(c->before, e.before);
    EXPECT_EQ(c->after, e.after);
  }
  // The patch's names first, in its order, then every other changed integer Name; KEEP did not change.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[8].looked_for, "");
  EXPECT_EQ(names[8].path, "\\ZERO");
  EXPECT_TRUE(names[8].changed);
  EXPECT_EQ(names[8].after, 1u);
}

TEST(DsdtNameChanges, DataBytesAreNotTakenForScopes) {
  // Device (UNC0) { Name (_UID, 0x10)  Name (UBN0, 0xFF) }: the 0x10 of _UID is a constant, not a
  // Scope opening with UBN0 as its name.
  const Bytes before = Dsdt(Device("UNC0", Cat({NameByte("_UID", 0x10), NameByte("UBN0", 0xFF)})));
  const std::vector<DsdtNameChange> names = DsdtNameChanges(before, before);
  const DsdtNameChange* ubn0 = Find(names, "UBN0");
  ASSERT_NE(ubn0, nullptr);
  EXPECT_EQ(ubn0->path, "\\UNC0.UBN0");
  EXPECT_FALSE(ubn0->changed);
}

TEST(DsdtNameChanges, NothingForAResizedOrMissingTable) {
  const Bytes dsdt = Dsdt(NameByte("UBN0", 0xFF));
  Bytes longer = dsdt;
  longer.push_back(0);
  EXPECT_TRUE(DsdtNameChanges(dsdt, longer).empty());
  EXPECT_TRUE(DsdtNameChanges({}, {}).empty());
  // A table without the names lists each as not found.
  const std::vector<DsdtNameChange> names = DsdtNameChanges(dsdt, dsdt);
  ASSERT_EQ(names.size(), 8u);
  for (const DsdtNameChange& c : names) EXPECT_EQ(c.found, false) << c.looked_for;  // UBN0 is in no Device UNC0
}

}  // namespace
}  // namespace harness
