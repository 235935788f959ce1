// The report's address-space view: the GCD maps after the boot with owners and attributes, the
// host bridge and its MMIO page, and the board key that hands space to other images beforehand.
#include "harness/report/resource_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "harness/board/board_json.h"
#include "harness/machine/build_machine.h"
#include "sim/boot_services.h"
#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

const json* Descriptor(const json& map, const std::string& base) {
  for (const json& d : map) {
    if (d["base"] == base) return &d;
  }
  return nullptr;
}

// On the default board the enhanced configuration window, the fixed windows and the ports are the
// driver's, system memory the core's, and the host bridge carries its IDs and the top page below
// socket 0's LowMmioLimit (0xCFFFFFFF).
TEST(ResourceReport, DefaultBoardShowsTheMapAfterTheBootAndTheHostBridgePage) {
  const json r = BootJson({});
  const json& memory = r["gcd_map"]["memory"];
  const json* window = Descriptor(memory, "0xE0000000");
  ASSERT_NE(window, nullptr) << memory.dump();
  EXPECT_EQ((*window)["length"], "0x10000000");
  EXPECT_EQ((*window)["type"], "MemoryMappedIo");
  EXPECT_EQ((*window)["attributes"], "0x8000000000000001");
  EXPECT_EQ((*window)["capabilities"], "0x800000000000100D");
  EXPECT_EQ((*window)["owner"], "IioInitDriver");
  const json* ram = Descriptor(memory, "0x0");
  ASSERT_NE(ram, nullptr);
  EXPECT_EQ((*ram)["type"], "SystemMemory");
  EXPECT_EQ((*ram)["owner"], "DxeCore");
  const json* ports = Descriptor(r["gcd_map"]["io"], "0xCF8");
  ASSERT_NE(ports, nullptr) << r["gcd_map"]["io"].dump();
  EXPECT_EQ((*ports)["length"], "0x8");
  EXPECT_EQ((*ports)["owner"], "IioInitDriver");

  const json& bridge = r["host_bridge"];
  EXPECT_EQ(bridge["vendor_id"], "0x8086");
  EXPECT_EQ(bridge["device_id"], "0xE00");
  EXPECT_EQ(bridge["subsystem_vendor_id"], "0x8086");
  EXPECT_EQ(bridge["subsystem_id"], "0xE00");
  EXPECT_EQ(bridge["mmio_page"], "0xCFFFF000");
  EXPECT_EQ(bridge["mmio_page_owner"], "IioInitDriver");
  const json* page = Descriptor(memory, "0xCFFFF000");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ((*page)["length"], "0x1000");

  std::vector<const char*> argv = {"iioinit-sim", "boot"};
  std::ostringstream out, err;
  ASSERT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err), kExitBooted) << err.str();
  const std::string text = out.str();
  EXPECT_NE(text.find("memory  0xE0000000..0xEFFFFFFF  MemoryMappedIo  caps 0x800000000000100D  attributes "
                      "0x8000000000000001  owned by IioInitDriver"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("MMIO page (+0x050) 0xCFFFF000  MemoryMappedIo, owned by IioInitDriver"), std::string::npos);
}

// Allocations a board lays over the map keep the types they cover, NonExistent space included,
// and refuse space that has an owner already.
TEST(ResourceReport, BoardAllocationsGiveSpaceToAnotherImage) {
  const LoadResult loaded = LoadBoardText(R"({"base": "default", "gcd_allocations": [
      {"base": "0xDFFFF000", "length": "0x2000"}, {"space": "io", "base": "0x60", "length": "0x10"}]})",
                                          "board.json");
  ASSERT_TRUE(loaded.board) << loaded.error;
  std::string error;
  auto machine = BuildMachine(*loaded.board, &error);
  ASSERT_TRUE(machine) << error;
  const ResourceReport report = CollectResourceReport(*machine);
  bool mmio = false, absent = false, io = false;
  for (const GcdMapEntry& e : report.memory_map) {
    mmio = mmio || (e.base == 0xDFFFF000 && e.length == 0x1000 && e.type == 3 && e.owner == "another image");
    absent = absent || (e.base == 0xE0000000 && e.length == 0x1000 && e.type == 0 && e.owner == "another image");
  }
  for (const GcdMapEntry& e : report.io_map) io = io || (e.base == 0x60 && e.length == 0x10 && e.owner == "another image");
  EXPECT_TRUE(mmio);
  EXPECT_TRUE(absent);  // the default board's MMIO ends at 0xE0000000; the rest was never added
  EXPECT_TRUE(io);
  // The other image is the firmware's: nothing of it shows as the driver's work.
  for (const sim::ProtocolInstallation& install : machine->boot().installations()) {
    EXPECT_TRUE(IsFirmwarePhase(install.phase)) << install.phase;
  }

  struct Refused {
    const char* board;
    const char* error;
  } const refused[] = {
      {R"({"base": "default", "gcd_allocations": [{"base": "0x1000", "length": "0x1000"}]})",
       "gcd_allocations[0]: part of the range has an owner already"},  // system memory is the core's
      {R"({"base": "default", "gcd_allocations": [{"base": "0xF0000000", "length": "0x1000"},
                                                  {"base": "0xF0000800", "length": "0x1000"}]})",
       "gcd_allocations[1]: part of the range has an owner already"},
      {R"({"base": "default", "gcd_allocations": [{"base": "0x1000000000000", "length": "0x1000"}]})",
       "gcd_allocations[0]: the range lies outside the GCD space"},
  };
  for (const Refused& c : refused) {
    const LoadResult board = LoadBoardText(c.board, "board.json");
    ASSERT_TRUE(board.board) << board.error;
    std::string why;
    EXPECT_EQ(BuildMachine(*board.board, &why), nullptr) << c.board;
    EXPECT_EQ(why, c.error);
  }
  const LoadResult bad = LoadBoardText(R"({"gcd_allocations": [{"space": "io", "base": "0xFFFF", "length": 2}]})",
                                       "board.json");
  EXPECT_FALSE(bad.board);
  EXPECT_NE(bad.error.find("gcd_allocations[0].length"), std::string::npos) << bad.error;
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// Every boot-script write refused: the replay leaves the host bridge at its power-on registers,
// so a report taken after it would show no subsystem IDs and no page. The section shows the
// host bridge as the boot left it.
TEST(ResourceReport, HostBridgeIsShownAsTheBootLeftItBeforeTheReplay) {
  const nlohmann::json r = BootJson({R"({"base": "default", "faults": [{"service": "BootScriptWrite"}]})", "--s3"});
  ASSERT_TRUE(r["s3"].is_object());
  ASSERT_FALSE(r["s3"]["differences"].empty());
  const nlohmann::json& bridge = r["host_bridge"];
  EXPECT_EQ(bridge["subsystem_vendor_id"], "0x8086");
  EXPECT_EQ(bridge["subsystem_id"], "0xE00");
  EXPECT_EQ(bridge["mmio_page"], "0xCFFFF000");
}

}  // namespace
}  // namespace harness
