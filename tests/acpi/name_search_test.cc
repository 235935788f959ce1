// The name-segment search held against a plain byte-by-byte search: on the compiled test tables
// and the default board's DSDT for every name that occurs in them, and on random windows over a
// small alphabet (so that partial and whole matches are dense) with every start, count and end
// that the word-at-a-time loops treat differently. The windows are exact allocations, so a read
// past the window's end is an AddressSanitizer error in the asan build; in every build the bytes
// just outside a window are the searched name, so a search that looked at them would find it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acpi/aml_patch.h"
#include "harness/board/embedded_boards.h"
#include "tests/acpi/aml_fixture.h"

namespace {

using acpi_test::Fixture;

// The definition of the search, position by position: the first of the Count positions from
// `start` whose four bytes, all inside [begin, end), are the name padded with '_'.
const uint8_t* ReferenceSearch(const uint8_t* begin, const uint8_t* end, const uint8_t* start, const char* name,
                               uint64_t count) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > 4) return nullptr;
  uint8_t seg[4] = {'_', '_', '_', '_'};
  std::memcpy(seg, name, length);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* at = start + i;
    if (at < begin || end - at < 4) return nullptr;
    if (std::memcmp(at, seg, 4) == 0) return at;
  }
  return nullptr;
}

// Runs both searches over `count` positions from `offset` in the window [begin, end).
void ExpectSameResult(uint8_t* begin, uint8_t* end, size_t offset, const char* name, uint64_t count) {
  const AML_CURSOR start = {begin + offset, {begin, end}};
  const uint8_t* expected = ReferenceSearch(begin, end, begin + offset, name, count);
  const uint8_t* found = FindNameSeg(start, name, count);
  ASSERT_EQ(found, expected) << "name '" << name << "' window " << (end - begin) << " offset " << offset
                             << " count " << count << ": found at "
                             << (found ? std::to_string(found - begin) : "none") << ", expected at "
                             << (expected ? std::to_string(expected - begin) : "none");
}

// The distinct four-byte names (no NUL, which would end the name early) occurring in the bytes:
// at every position of a small table; in a large one at about a thousand positions spread over it
// and at its last hundred.
std::set<std::string> NamesIn(const uint8_t* bytes, size_t size) {
  std::set<std::string> names;
  const size_t step = std::max<size_t>(1, size / 1000);
  for (size_t i = 0; i + 4 <= size; i += (i + 100 + 4 > size ? 1 : step)) {
    std::string name(reinterpret_cast<const char*>(bytes + i), 4);
    if (name.find('\0') == std::string::npos) names.insert(name);
  }
  return names;
}

TEST(NameSearchAgainstReference, RealTablesOccurringNames) {
  std::vector<std::vector<uint8_t>> tables = {Fixture("names"), Fixture("devices"), Fixture("ssdt"),
                                              Fixture("device_pkglength4")};
  tables.emplace_back(harness::kDefaultDsdtAml, harness::kDefaultDsdtAml + harness::kDefaultDsdtAmlSize);
  for (std::vector<uint8_t>& table : tables) {
    ASSERT_GT(table.size(), 37u);
    AML_CURSOR body = AmlTableBody(table.data());
    const size_t size = size_t(body.Window.End - body.Window.Begin);
    ASSERT_EQ(size, table.size() - 36);
    std::set<std::string> names = NamesIn(body.Window.Begin, size);
    // Short names and names that occur nowhere.
    names.insert({"_", "UB", "SB_", "ZZZZ", "\x5B\x82"});
    for (const std::string& name : names) {
      // The driver's own count (Length - 37) and a count past the window's end.
      ExpectSameResult(body.Window.Begin, body.Window.End, 0, name.c_str(), table.size() - 37);
      ExpectSameResult(body.Window.Begin, body.Window.End, 0, name.c_str(), UINT64_MAX);
    }
  }
}

// A window of exactly `size` bytes of its own, so that AddressSanitizer sees any read beyond it,
// framed by the name on both sides in a second copy that the search may not look at either.
struct Window {
  explicit Window(const std::vector<uint8_t>& bytes, const char* frame)
      : exact(new uint8_t[bytes.size() + 1]), framed(bytes.size() + 8) {
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // The frame is the name as a segment, padded with '_' (a shorter name's literal has fewer than
    // four bytes to copy).
    uint8_t seg[4] = {'_', '_', '_', '_'};
    std::memcpy(seg, frame, std::min<size_t>(std::strlen(frame), 4));
    std::memcpy(framed.data(), seg, 4);
    std::copy(bytes.begin(), bytes.end(), framed.begin() + 4);
    std::memcpy(framed.data() + 4 + bytes.size(), seg, 4);
    size = bytes.size();
  }
  void ExpectSameResult(size_t offset, const char* name, uint64_t count) {
    ::ExpectSameResult(exact.get(), exact.get() + size, offset, name, count);
    ::ExpectSameResult(framed.data() + 4, framed.data() + 4 + size, offset, name, count);
  }
  std::unique_ptr<uint8_t[]> exact;
  std::vector<uint8_t> framed;
  size_t size;
};

TEST(NameSearchAgainstReference, RandomWindowsStartsAndCounts) {
  std::mt19937_64 random(13);
  const uint8_t alphabet[] = {'A', 'B', 'C', '_'};
  const char* names[] = {"ABCA", "AB", "A", "____", "BBBB", "CAB_"};
  for (int round = 0; round < 400; ++round) {
    const size_t size = random() % 300;
    std::vector<uint8_t> bytes(size);
    // Mostly one letter, so that some windows hold long stretches without a match.
    const bool sparse = round % 2 == 0;
    for (uint8_t& b : bytes) b = sparse && random() % 8 != 0 ? 'C' : alphabet[random() % 4];
    for (const char* name : names) {
      Window window(bytes, name);
      const size_t offsets[] = {0, 1, 7, size_t(random() % (size + 1)), size > 3 ? size - 3 : 0, size};
      for (size_t offset : offsets) {
        if (offset > size) continue;
        const uint64_t left = size - offset;
        const uint64_t counts[] = {0, 1, 31, 32, 33, 64, left > 3 ? left - 3 : 0, left, UINT64_MAX, random() % 400};
        for (uint64_t count : counts) window.ExpectSameResult(offset, name, count);
      }
    }
  }
}

TEST(NameSearchAgainstReference, BytesThatDifferOnlyInTheHighBit) {
  // Real tables hold bytes of every value. Here the window's bytes are the name's characters with
  // and without bit 7, and 00 and FF, so that a comparison that let bit 7 (or a borrow between
  // lanes) through would report a match where there is none.
  std::mt19937_64 random(29);
  const uint8_t alphabet[] = {'A', 'A' | 0x80, 'B', 'B' | 0x80, 0x00, 0xFF, 0x7F, 0x01};
  const char* names[] = {"ABAB", "AB", "\xC1\xC2", "\xFF\x01", "\x7F\x7F\x7F\x7F"};
  for (int round = 0; round < 200; ++round) {
    const size_t size = random() % 300;
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = alphabet[random() % 8];
    for (const char* name : names) {
      Window window(bytes, name);
      for (size_t offset : {size_t(0), size_t(random() % (size + 1))}) {
        const uint64_t left = size - offset;
        for (uint64_t count : {uint64_t(64), left, uint64_t(UINT64_MAX), uint64_t(random() % 400)}) {
          window.ExpectSameResult(offset, name, count);
        }
      }
    }
  }
}

TEST(NameSearchAgainstReference, OneMatchAtEveryPositionOfTheWindow) {
  // One occurrence in a window of other bytes, at each position from the first to the last one
  // that holds a whole segment, and cut by the window's end at the three positions after it; with
  // the count ending just before, at and after the occurrence.
  for (size_t size : {4u, 11u, 35u, 64u, 67u, 100u, 131u}) {
    for (size_t at = 0; at < size; ++at) {
      std::vector<uint8_t> bytes(size, 'x');
      for (size_t i = 0; i < 4 && at + i < size; ++i) bytes[at + i] = uint8_t("UBN3"[i]);
      Window window(bytes, "UBN3");
      for (uint64_t count : {uint64_t(at), uint64_t(at + 1), uint64_t(size), uint64_t(UINT64_MAX)}) {
        window.ExpectSameResult(0, "UBN3", count);
      }
      if (at + 4 <= size) {
        EXPECT_EQ(FindNameSeg({window.exact.get(), {window.exact.get(), window.exact.get() + size}}, "UBN3", UINT64_MAX),
                  window.exact.get() + at);
      }
    }
  }
}

}  // namespace
