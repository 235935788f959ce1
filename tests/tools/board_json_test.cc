// Board files: validation errors that name the field, overlays on the default board, and the
// record bytes a board produces (checked against the record's fixed offsets).
#include "harness/board/board_json.h"
#include "tests/tools/cli_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "harness/board/board.h"

namespace harness {
namespace {

// Feeds small JSON boards to the board loader and checks either the error it returns or the Board
// it builds. A load result tests false when the text is refused, with the reason in its error
// member, and otherwise holds the finished board. The record tests go one step further and turn
// the platform record into bytes, and one test exercises the offset-to-byte container on its own.
// The tests share no state and can run in any order; those that compare with the default board
// load or build it themselves.
struct BadBoard {
  const char* json;
  const char* message;  // must appear in the error
};

// Each table row runs as a test case of its own, so one wrong message does not hide the result of
// the rows after it.
class BadBoardTest : public testing::TestWithParam<BadBoard> {};

// The second argument to the loader is only a label here: the JSON comes from the string, and the
// label is what the error must open with.
TEST_P(BadBoardTest, IsRefusedNamingTheField) {
  const LoadResult result = LoadBoardText(GetParam().json, "board.json");
  // Stops the case at once, because an accepted board has no refusal message for the checks below
  // to examine. The JSON is printed since the case is otherwise known only by its index.
  ASSERT_FALSE(result) << "accepted: " << GetParam().json;
  EXPECT_NE(result.error.find(GetParam().message), std::string::npos) << result.error;
  // Searching backwards from position 0 can match only at position 0, so this is a starts-with
  // test. It holds the file label in place even for rows whose message leaves it out.
  EXPECT_EQ(result.error.rfind("board.json: ", 0), 0u) << result.error;
}

// Many rows sit right at a limit. A 16-bit register at offset 4095 would run past the 4096-byte
// configuration space, so the last allowed offset is 4094; an I/O range based at 0xFFFF has one
// port left, so its length range is 1..1; 18446744073709551616 is 2^64, one more than 64 bits can
// hold. The row with two signature keys also fixes an order: the repeated key is reported, not the
// bad first value. Rows that give only part of a message leave the rest of the wording free to
// change.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadBoardTest,
    testing::Values(
        BadBoard{R"({"platform_record": {"sockets": [{}, {"iio_bus": 300}]}})",
                 "board.json: platform_record.sockets[1].iio_bus: 300 is out of range 0..255"},
        BadBoard{R"({"platform_record": {"sockets": [{"uncore_bus": "0x100"}]}})",
                 "platform_record.sockets[0].uncore_bus: 0x100 is out of range 0..255"},
        BadBoard{R"({"platform_record": {"sockets": [{}, {}, {}, {}, {}]}})", "platform_record.sockets: has 5 entries, at most 4"},
        BadBoard{R"({"cpu": {"signature": -1}})", "cpu.signature: -1 is out of range"},
        BadBoard{R"({"cpu": {"signature": 1.5}})", "cpu.signature: expected a whole number in range 0x0..0xFFFFFFFF, got 1.5"},
        BadBoard{R"({"cpu": {"signature": 18446744073709551616}})", "cpu.signature: expected a whole number in range"},
        BadBoard{R"({"cpu": {"signature": "bogus", "signature": 1}})", "key \"signature\" appears twice in one object"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 1, "function": 0, "config8": {"0x10": 1, "0x10": 2}}]})",
                 "key \"0x10\" appears twice"},
        BadBoard{R"({"gcd": [{"base": "0xFFFFFFFFFFFFFFFF", "length": 1}]})",
                 "gcd[0].base: 0xFFFFFFFFFFFFFFFF leaves no room for a range below the top of the space"},
        BadBoard{R"({"name": "a"} {"name": "b"})", "not valid JSON"},
        BadBoard{R"({"cpu": {"signature": 1e5000}})", "not valid JSON"},
        BadBoard{R"({"cpu": {"signature": "0x12G"}})", "cpu.signature: expected a number"},
        BadBoard{R"({"cpu": {"signatur": 1}})", "cpu.signatur: unknown key"},
        BadBoard{R"({"acpi": {"sdt_tables": "shared"}})", "acpi.sdt_tables: must be \"copies\" or \"installed\""},
        BadBoard{R"({"acpi": {"fadts": [{"length": 100}]}})", "acpi.fadts[0].length: 100 is out of range 244..4096"},
        BadBoard{R"({"acpi": {"fadts": [{"x_dsdt": 1}]}})", "acpi.fadts[0].x_dsdt: expected true or false"},
        BadBoard{R"({"boards": []})", "boards: unknown key"},
        BadBoard{R"({"setup": {"size": 16, "bytes": {"16": 1}}})", "setup.bytes.16: offset 16 is beyond the variable size 16"},
        BadBoard{R"({"setup": {"bytes": {"abc": 1}}})", "setup.bytes.abc: expected an offset"},
        // One offset in two spellings, whichever keys they sit among; refused at the second, before
        // its value is read.
        BadBoard{R"({"setup": {"bytes": {"016": 1, "16": 2, "17": 3}}})",
                 "setup.bytes.16: offset 16 is given twice, as \"016\" and \"16\""},
        BadBoard{R"({"setup": {"bytes": {"0": 1, "00": 2}}})", "setup.bytes.00: offset 0 is given twice, as \"0\" and \"00\""},
        BadBoard{R"({"pci": [{"bus": 0, "device": 1, "function": 0, "config8": {"0x10": 1, "16": 256}}]})",
                 "pci[0].config8.16: offset 16 is given twice, as \"0x10\" and \"16\""},
        BadBoard{R"({"setup": {"bytes": {"0x10": 256}}})", "setup.bytes.0x10: 256 is out of range 0..255"},
        BadBoard{R"({"platform_record": {"length": 100, "bytes": {"100": 1}}})", "platform_record.bytes.100: offset 100 is beyond"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 32, "function": 0}]})", "pci[0].device: 32 is out of range 0..31"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 1}]})", "pci[0].function: is required"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 1, "function": 0, "config16": {"4095": 1}}]})",
                 "pci[0].config16.4095: 4095 is out of range 0..4094"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 1, "function": 0, "present": "yes"}]})",
                 "pci[0].present: expected true or false"},
        BadBoard{R"({"faults": [{"service": "LocateProtocl"}]})", "faults[0].service: \"LocateProtocl\" is not an injectable service"},
        BadBoard{R"({"variables": [{"name": "X", "guid": "not-a-guid"}]})", "variables[0].guid: \"not-a-guid\" is not a GUID"},
        BadBoard{R"({"variables": [{"name": "X", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "data": "abc"}]})",
                 "variables[0].data: expected hex bytes, got an odd number of digits"},
        BadBoard{R"({"hobs": [{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "data": "zz"}]})", "hobs[0].data: expected hex bytes"},
        BadBoard{R"({"gcd": [{"space": "memory", "type": "ram", "base": 0, "length": 4096}]})", "gcd[0].type: \"ram\" is not a GCD memory type"},
        BadBoard{R"({"gcd": [{"space": "io", "base": "0xFFFF", "length": 2}]})", "gcd[0].length: 2 is out of range 1..1"},
        BadBoard{R"({"ioapic": [{"base": "0xFEC01000"}, {"base": "0xFEC01080"}]})", "ioapic[1].base: 0xFEC01080 overlaps ioapic[0]"},
        BadBoard{R"({"ioapic": [{}, {"bus": 0}]})", "ioapic[1].bus: 0x0 already has ioapic[0]"},
        BadBoard{R"({"ioapic": [{"bus": 0, "base": "0xFEC01000"}]})", "ioapic[0].base: an I/O APIC follows its IIO"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 4, "function": 0, "window": {"size": "0x3000"}}]})",
                 "pci[0].window.size: 0x3000 is not a power of two"},
        BadBoard{R"({"pci": [{"bus": 0, "device": 4, "function": 0, "window": {"mem32": {"0x3FFE": 1}}}]})",
                 "pci[0].window.mem32.0x3FFE: "},
        BadBoard{R"({"pci": [{"bus": 0, "device": 4, "function": 0, "window": {"mem16": {"0x200": 1}}},
                           {"bus": 0, "device": 4, "function": 0, "window": {"size": "0x100"}}]})",
                 "pci[1].window.size: 0x100 does not hold the register at 0x200"},
        BadBoard{R"({"ioapic": [{"base": "0xE0000000"}]})", "ioapic[0].base: 0xE0000000 lies in the PCIe configuration window"},
        BadBoard{R"({"acpi": {"tables": [{"data": "00"}]}})", "acpi.tables[0].data: a table is at least its 36-byte header"},
        BadBoard{R"({"base": "missing-board.json"})", "base: ./missing-board.json: cannot open"},
        BadBoard{R"({"base": "/dev/zero"})", "base: /dev/zero: is a device, not a file"},
        BadBoard{R"({"base": "/"})", "base: /: is a directory, not a file"},
        BadBoard{R"({"providers": {"s3_save_state": 0}})", "providers.s3_save_state: expected true or false"},
        BadBoard{R"({"variable_store": {"size": "0x4000001"}})", "variable_store.size: 0x4000001 is out of range"},
        BadBoard{R"({"variable_store": {"max_size": 4096}})", "variable_store.max_size: unknown key"},
        BadBoard{R"({"ecam_window": {"decoded": false, "reads": "garbage"}})",
                 "ecam_window.reads: expected \"zeros\" or \"ones\""},
        BadBoard{R"({"ecam_window": {"reads": "ones"}})", "ecam_window.reads: only an undecoded window"},
        BadBoard{R"({"ecam_window": {"decoded": 0}})", "ecam_window.decoded: expected true or false"},
        BadBoard{R"({"ecam_window": {"base": "0xB0000000"}})", "ecam_window.base: unknown key"},
        BadBoard{R"([1, 2])", "expected an object"},
        BadBoard{R"({"cpu": )", "not valid JSON"}));

// JSON's negative zero is the integer 0: taken as 0, not refused as "0 is out of range 0..N".
// A board's byte overrides read as the map they stand for: each offset once, in offset order,
// whatever order they were set in.
TEST(ByteOverrides, HoldEachOffsetOnceInOrder) {
  // The offsets are set as 300, 5, 40 so that insertion order and offset order differ; a container
  // that merely appended would fail the comparison below.
  ByteOverrides bytes;
  bytes[300] = 3;
  bytes[5] = 1;
  bytes[40] = 2;
  bytes[5] = 9;  // set again: replaced, not added
  EXPECT_EQ(bytes.size(), 3u);
  // Copied out by iteration, so the comparison checks the order of the entries as well as their
  // contents.
  std::vector<std::pair<uint32_t, uint8_t>> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint8_t>>{{5, 9}, {40, 2}, {300, 3}}));
  EXPECT_EQ(bytes.erase(40), 1u);
  // Erasing an offset that is not held is allowed and reports 0 entries removed.
  EXPECT_EQ(bytes.erase(41), 0u);
  // With 5 and 300 left, the lower bound of 100 is the entry at 300, so the erased range is that
  // single entry and offset 5 stays.
  bytes.erase(bytes.lower_bound(100), bytes.end());  // a HOB cut short drops the bytes past it
  EXPECT_EQ(bytes, (ByteOverrides{{5, 9}}));
  EXPECT_EQ(bytes.at(5), 9);
  // Reading through at() throws for an absent offset, while the index operator used above creates
  // the entry.
  EXPECT_THROW(bytes.at(300), std::out_of_range);
}

// Uses one field that may be 0 and one that may not, to show that -0 then goes through the
// ordinary range check like any other 0.
TEST(BoardJson, NegativeZeroIsZero) {
  const LoadResult zero = LoadBoardText(R"({"setup": {"size": -0}})", "board.json");
  ASSERT_TRUE(zero) << zero.error;
  ASSERT_TRUE(zero.board->setup);
  EXPECT_EQ(zero.board->setup->size, 0u);
  // A FADT length starts at 244, so zero is still refused here, and the message must print it as 0
  // without the sign.
  const LoadResult refused = LoadBoardText(R"({"acpi": {"fadts": [{"length": -0}]}})", "board.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error.find("acpi.fadts[0].length: 0 is out of range 244..4096"), std::string::npos) << refused.error;
}

TEST(BoardJson, BaseDefaultOverridesOnlyWhatItNames) {
  // The empty first object in sockets only holds a place: entries are matched by position, so the
  // iio_bus that follows lands on socket 1 and socket 0 keeps its default.
  const LoadResult result = LoadBoardText(R"({
    "base": "default",
    "platform_record": {"sockets": [{}, {"iio_bus": "0x40"}], "bytes": {"0x300": 7}},
    "setup": {"bytes": {"206": 0}},
    "pci": [{"bus": "0x00", "device": 1, "function": 0, "config8": {"0x190": "0x01"}},
            {"bus": "0x00", "device": 3, "function": 1, "present": false}]
  })", "override.json");
  ASSERT_TRUE(result) << result.error;
  const Board& board = *result.board;
  // A fresh default board to compare with, so values this overlay does not name need not be
  // written out again here.
  const Board base = DefaultBoard();

  ASSERT_TRUE(board.platform_record);
  EXPECT_EQ(board.platform_record->sockets[1].iio_bus, 0x40);
  EXPECT_EQ(board.platform_record->sockets[1].uncore_bus, 0x7F);  // untouched member of the same socket
  EXPECT_EQ(board.platform_record->sockets[0].iio_bus, 0x00);
  EXPECT_EQ(board.platform_record->feature_level, base.platform_record->feature_level);
  EXPECT_EQ(board.platform_record->bytes.at(0x300), 7);
  ASSERT_TRUE(board.setup);
  EXPECT_EQ(board.setup->bytes.at(206), 0);
  // Byte 293 is 1 on the default board and is not named in the overlay, so finding it shows that
  // setup bytes are merged one by one rather than replaced as a set.
  EXPECT_EQ(board.setup->bytes.at(293), 1);

  // The named functions are amended in place; every other function of the default stays.
  EXPECT_EQ(board.pci.size(), base.pci.size());
  for (const PciFunctionConfig& fn : board.pci) {
    if (fn.bus == 0 && fn.device == 1 && fn.function == 0) {
      EXPECT_EQ(fn.config8.at(0x190), 0x01);
      EXPECT_EQ(fn.config16.at(0x00), 0x8086);  // the default's vendor ID is kept
    }
    if (fn.bus == 0 && fn.device == 3 && fn.function == 1) {
      // Marking a function absent keeps its entry in the list with the flag cleared, which is why
      // the list size above stays equal to the default's.
      EXPECT_FALSE(fn.present);
    }
  }
}

// Boards laid over one loaded base share its function list until one changes it: an amended
// function, or one added to a copy, must reach that board only.
TEST(BoardJson, BoardsOverOneBaseChangeOnlyTheirOwnFunctions) {
  const LoadResult base = LoadBaseBoard("default", ".");
  ASSERT_TRUE(base) << base.error;
  // Both boards are laid over the same loaded result instead of loading the default twice; that
  // makes sharing of the function list possible and this test meaningful.
  const LoadResult amended = LoadBoardTextOver(
      base, R"({"base": "default", "pci": [{"bus": 0, "device": 0, "function": 0, "config16": {"0x0": "0x1234"}}]})",
      "amended.json");
  const LoadResult other = LoadBoardTextOver(base, R"({"base": "default", "setup": {"bytes": {"121": 1}}})", "other.json");
  ASSERT_TRUE(amended) << amended.error;
  ASSERT_TRUE(other) << other.error;
  // Reads the 16-bit value at offset 0 of bus 0, device 0, function 0. A board without that
  // function yields 0, which matches none of the expected values, so a lost function fails the
  // checks too.
  const auto vendor = [](const Board& board) {
    for (const PciFunctionConfig& fn : board.pci) {
      if (fn.bus == 0 && fn.device == 0 && fn.function == 0) return fn.config16.at(0x00);
    }
    return uint16_t{0};
  };
  EXPECT_EQ(vendor(*amended.board), 0x1234);
  EXPECT_EQ(vendor(*base.board), 0x8086);
  EXPECT_EQ(vendor(*other.board), 0x8086);

  // Covers the second way to share a list: copying a Board in memory. The source board names no
  // PCI functions, so its list is still the base's when the copy is made.
  Board copy = *other.board;
  PciFunctionConfig added;
  added.bus = 0x42;
  copy.pci.push_back(added);
  // Changing existing entries goes through edit(). The front entry must be the function that the
  // vendor helper looks up, which the 0x5678 check below confirms.
  copy.pci.edit().front().config16[0x00] = 0x5678;
  EXPECT_EQ(copy.pci.size(), base.board->pci.size() + 1);
  EXPECT_EQ(vendor(copy), 0x5678);
  // Checked after both changes to the copy: neither the added function nor the new vendor ID may
  // show up in the board it was copied from, or in the base beneath.
  EXPECT_EQ(other.board->pci.size(), base.board->pci.size());
  EXPECT_EQ(vendor(*other.board), 0x8086);
  EXPECT_EQ(vendor(*base.board), 0x8086);
}

// Null differs from leaving a key out: an omitted key keeps what the base has, while null leaves
// the optional member empty.
TEST(BoardJson, NullRemovesTheRecordAndTheSetupVariable) {
  const LoadResult result = LoadBoardText(R"({"base": "default", "platform_record": null, "setup": null})", "b.json");
  ASSERT_TRUE(result) << result.error;
  EXPECT_FALSE(result.board->platform_record);
  EXPECT_FALSE(result.board->setup);
}

// null drops the base's PCI functions and VT-d units; functions listed after it are the only ones.
TEST(BoardJson, NullDropsTheBasePciFunctionsAndVtdUnits) {
  const LoadResult base = LoadBoardText(R"({"base": "default"})", "b.json");
  ASSERT_TRUE(base) << base.error;
  // The base must have functions and units to begin with, otherwise the empty lists expected below
  // would prove nothing about null.
  ASSERT_FALSE(base.board->pci.empty());
  ASSERT_FALSE(base.board->vtd.empty());
  const LoadResult result = LoadBoardText(R"({"base": "default", "pci": null, "vtd": null})", "b.json");
  ASSERT_TRUE(result) << result.error;
  EXPECT_TRUE(result.board->pci.empty());
  EXPECT_TRUE(result.board->vtd.empty());
  EXPECT_EQ(result.board->setup.has_value(), base.board->setup.has_value());
}

TEST(BoardJson, NullDropsTheBaseGcdMapAndEcamWindowNullDecodesAgain) {
  // The reads setting is accepted only together with an undecoded window, so both keys are given
  // here.
  const LoadResult result = LoadBoardText(
      R"({"base": "default", "gcd": null, "ecam_window": {"decoded": false, "reads": "ones"}})", "b.json");
  ASSERT_TRUE(result) << result.error;
  EXPECT_TRUE(result.board->gcd.empty());
  EXPECT_FALSE(result.board->ecam_window.decoded);
  EXPECT_TRUE(result.board->ecam_window.reads_ones);
  // The plain default board decodes the window, so the false seen above came from the overlay.
  EXPECT_TRUE(LoadBoardText(R"({"base": "default"})", "b.json").board->ecam_window.decoded);
  const std::string dir = IIOINIT_SOURCE_DIR "/boards";
  // The last argument is the directory in which a relative base name is looked up, needed because
  // board text has no file location of its own.
  const LoadResult q35 = LoadBoardText(R"({"base": "ovmf-q35.json", "ecam_window": null})", "b.json", dir);
  ASSERT_TRUE(q35) << q35.error;
  EXPECT_TRUE(q35.board->ecam_window.decoded);
}

TEST(BoardJson, BaseByPathIsResolvedFromTheBoardFile) {
  const std::string dir = ScratchDir();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the loader opens it.
  std::ofstream(dir + "/parent.json") << R"({"base": "default", "cpu": {"signature": "0x206D7"}})";
  // The base is a bare file name, found only if it is looked up beside child.json and not in the
  // working directory. The three checks below each take a value from a different layer: the
  // signature from the parent, the feature level from the child, the valid socket from the
  // default.
  std::ofstream(dir + "/child.json") << R"({"base": "parent.json", "platform_record": {"feature_level": 6}})";
  const LoadResult result = LoadBoard(dir + "/child.json");
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.board->cpu.signature, 0x206D7u);
  EXPECT_EQ(result.board->platform_record->feature_level, 6);
  EXPECT_EQ(result.board->platform_record->sockets[1].valid, 1);
}

// Offsets of the IioPlatformData record as the module that builds the HOB lays it out.
TEST(BoardRecord, FieldsLandAtTheRecordOffsets) {
  const LoadResult result = LoadBoardText(R"({"platform_record": {
      "feature_level": 7, "tseg_size": "0x00800000",
      "sockets": [{}, {"valid": 1, "iio_bus": "0x80", "uncore_bus": "0x7F", "enabled": 1, "bus_base": "0x81",
                        "low_mmio_base": "0xD0000000", "low_mmio_limit": "0xFBFFFFFF"}]}})", "r.json");
  ASSERT_TRUE(result) << result.error;
  const std::vector<uint8_t> r = BuildPlatformRecordBytes(*result.board->platform_record);
  // With no length given the record has its full 851 bytes, so the fixed offsets indexed below are
  // all in bounds.
  ASSERT_EQ(r.size(), 851u);
  EXPECT_EQ(r[560], 7);                                         // FeatureLevel
  // Multi-byte fields are little-endian: for 0x00800000 the 0x80 is in byte 308 and the other
  // three are zero.
  EXPECT_EQ(r[306] | r[307] << 8 | r[308] << 16 | r[309] << 24, 0x00800000);  // TsegSize
  // Valid flags, IIO buses and uncore buses are three separate arrays with one byte per socket,
  // starting at 577, 581 and 585, so socket 1 is one byte past each start.
  EXPECT_EQ(r[578], 1);     // SocketValid[1]
  EXPECT_EQ(r[582], 0x80);  // IioBus[1]
  EXPECT_EQ(r[586], 0x7F);  // UncoreBus[1]
  // Socket entries are 52 bytes apart, so a field of entry 1 is its entry 0 offset plus 52:
  // Enabled is at 343 + 52 = 395.
  EXPECT_EQ(r[343 + 52], 1);     // SocketEntry[1].Enabled
  EXPECT_EQ(r[345 + 52], 0x81);  // SocketEntry[1].BusBase
  // The extra 3 selects the most significant byte of a little-endian 32-bit value, so 0xD0000000
  // shows 0xD0 at 363 + 52 + 3 = 418.
  EXPECT_EQ(r[363 + 52 + 3], 0xD0);  // SocketEntry[1].LowMmioBase, top byte
  EXPECT_EQ(r[367 + 52 + 3], 0xFB);  // SocketEntry[1].LowMmioLimit, top byte
  EXPECT_EQ(r[577], 0);  // socket 0 left empty
}

TEST(BoardRecord, LengthCutsTheRecordAndRawBytesComeLast) {
  PlatformRecordConfig record;
  record.feature_level = 7;
  // The shortest length that still includes offset 560, which becomes the last byte of the record.
  record.length = 561;
  // Aimed at the byte that also holds the feature level, so the two settings collide: 9 in the
  // result instead of 7 shows the raw byte was written after the field.
  record.bytes[560] = 9;
  const std::vector<uint8_t> r = BuildPlatformRecordBytes(record);
  ASSERT_EQ(r.size(), 561u);
  EXPECT_EQ(r[560], 9);
}

TEST(DefaultBoard, DescribesTwoValidSocketsOnTheTargetProcessor) {
  const Board board = DefaultBoard();
  ASSERT_TRUE(board.platform_record);
  const auto& s = board.platform_record->sockets;
  // Gathered into int vectors so that one comparison covers all the sockets and a failure prints
  // numbers, not characters.
  EXPECT_EQ(std::vector<int>({s[0].valid, s[1].valid, s[2].valid, s[3].valid}), std::vector<int>({1, 1, 0, 0}));
  EXPECT_EQ(std::vector<int>({s[0].iio_bus, s[1].iio_bus}), std::vector<int>({0x00, 0x80}));
  EXPECT_EQ(std::vector<int>({s[0].uncore_bus, s[1].uncore_bus}), std::vector<int>({0xFF, 0x7F}));
  EXPECT_EQ(board.platform_record->feature_level, 7);
  EXPECT_EQ(board.platform_record->tseg_size, 8u << 20);
  // The low four bits of a processor signature are the stepping; masking them lets the default
  // board use any stepping of this model.
  EXPECT_EQ(board.cpu.signature & 0xFFFFFFF0u, 0x306E0u);
  ASSERT_TRUE(board.setup);
  EXPECT_EQ(board.setup->size, 1977u);
  // The overlay test above leans on these two values: it sets byte 206 to 0 and expects byte 293
  // to remain 1, so changing either default affects that test as well.
  EXPECT_EQ(board.setup->bytes.at(206), 1);
  EXPECT_EQ(board.setup->bytes.at(293), 1);
}

}  // namespace
}  // namespace harness
