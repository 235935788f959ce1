// The I/O APIC and IIO device 4 state as iioinit-sim reports it, on the default board (device 4
// hidden through the uncore group) and on the example board that enables device 4 and its window
// features; the S3 replay shows what the driver leaves out of the script, and nothing else.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

std::string Example(const char* name) { return std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/" + name; }

const json* Device4(const json& report, const std::string& bus, unsigned function) {
  for (const json& f : report["device4"]) {
    if (f["bus"] == bus && f["function"] == function) return &f;
  }
  return nullptr;
}

TEST(IoApicReport, DefaultBoardPlacesSocketZerosIoApicAndHidesDevice4) {
  const json r = BootJson({"--install-pci-io", "00:05.4", "--signal", "ready-to-boot", "--s3"});

  ASSERT_EQ(r["ioapics"].size(), 2u);
  const json& apic = r["ioapics"][0];
  EXPECT_EQ(apic["iio_bus"], "0x0");
  EXPECT_EQ(apic["command"], "0x6");
  EXPECT_EQ(apic["base_register"], "0x8010");
  EXPECT_EQ(apic["window_base"], "0xFEC01000");
  EXPECT_EQ(apic["id_register"], "0x2000000");
  EXPECT_EQ(apic["pci_io_attributes"], "0x600");
  // Socket 1's I/O APIC is beyond the socket-loop bound of 1.
  EXPECT_EQ(r["ioapics"][1]["window_base"], "0x0");
  EXPECT_EQ(r["ioapics"][1]["id_register"], "0x0");

  // Setup byte 203 is 0: every device 4 function of both sockets is hidden and left alone.
  ASSERT_EQ(r["device4"].size(), 16u);
  for (const json& f : r["device4"]) {
    EXPECT_TRUE(f["hidden"].get<bool>()) << f.dump();
    EXPECT_EQ(f["command"], "0x0");
    EXPECT_EQ(f["reg98"], "0x810");
  }
  // Start-up order: the Setup-driven group (bit 4 of FF:0B.3 +0xB0, recorded) comes before the
  // I/O APIC's D5:F4 command entry, which comes before D5:F4 +0x40.
  size_t group = 0, command = 0, base = 0;
  for (size_t i = 0; i < r["boot_script"].size(); ++i) {
    const json& e = r["boot_script"][i];
    if (e["address"] == "0xEFF5B0B0" && group == 0) group = i + 1;
    if (e["address"] == "0xE002C004") command = i + 1;
    if (e["address"] == "0xE002C040") base = i + 1;
  }
  ASSERT_NE(group, 0u);
  EXPECT_EQ(r["boot_script"][group - 1]["value"], "0x10");
  EXPECT_TRUE(group < command && command < base) << group << " " << command << " " << base;
  // At ready-to-boot the group is recorded again as 8-bit read-writes, eight per socket.
  size_t read_writes = 0;
  // (The DSDT handler records its root-port MEM_WRITEs and the revision-ID MEM_READ_WRITE in the
  // same phase.)
  for (const json& e : r["boot_script"]) {
    if (e["phase"] != "signal ready-to-boot" || e["opcode"] != "PCI_CONFIG_READ_WRITE") continue;
    EXPECT_EQ(e["width"], 8);
    EXPECT_EQ(e["data"], "0x10");
    EXPECT_EQ(e["mask"], "0xEF");
    ++read_writes;
  }
  EXPECT_EQ(read_writes, 16u);
  // Byte 205 follows the board's (absent) feature HOB.
  bool setup_written = false;
  for (const json& w : r["variable_writes"]) {
    if (w["name"] != "Setup") continue;
    setup_written = true;
    EXPECT_EQ(w["size"], 1977);
    EXPECT_EQ(w["attributes"], "0x7");
    EXPECT_EQ(w["data"].get<std::string>().substr(205 * 2, 2), "00");
  }
  EXPECT_TRUE(setup_written);
}

TEST(IoApicReport, Device4BoardProgramsEveryPresentFunctionAndItsWindow) {
  const json r = BootJson({Example("device4-features.json"), "--signal", "ready-to-boot", "--signal", "ready-to-boot",
                           "--s3"});

  const json* f0 = Device4(r, "0x0", 0);
  ASSERT_NE(f0, nullptr);
  EXPECT_FALSE((*f0)["hidden"].get<bool>());
  EXPECT_EQ((*f0)["command"], "0x6");
  EXPECT_EQ((*f0)["reg98"], "0x0");
  EXPECT_EQ((*f0)["window"], "0xCFF00000");
  EXPECT_TRUE((*f0)["window_decoding"].get<bool>());
  const json& regs = (*f0)["window_registers"];
  EXPECT_EQ(regs["0x10"]["value"], "0x10");
  EXPECT_EQ(regs["0x10C"]["value"], "0x1");
  EXPECT_EQ(regs["0x10E"]["value"], "0x1");
  EXPECT_EQ(regs["0x110"]["value"], "0x1878685");
  EXPECT_EQ(regs["0x114"]["value"], "0x1");
  // 00:04.7 is absent on this board; 80:04.6 has no window: bus master only.
  EXPECT_EQ(Device4(r, "0x0", 7), nullptr);
  const json* no_window = Device4(r, "0x80", 6);
  ASSERT_NE(no_window, nullptr);
  EXPECT_EQ((*no_window)["command"], "0x4");
  EXPECT_EQ((*no_window)["window_registers"]["0x110"]["value"], "0x0");

  // The second ready-to-boot signal changes nothing.
  ASSERT_EQ(r["actions"].size(), 2u);
  EXPECT_EQ(r["actions"][1]["register_writes"], 0);
  EXPECT_EQ(r["actions"][1]["boot_script_entries"], 0);

  // The resume restores 0x98 and D5:F0 0x1C0, recorded; the command registers, the window
  // registers and the I/O APIC ID are not in the script and come back at power-on.
  bool window_restored_to_power_on = false;
  for (const json& d : r["s3"]["differences"]) {
    const std::string note = d.value("note", "");
    window_restored_to_power_on |= note == "00:04.0 window offset 0x110" && d["address"] == "0xCFF00110" &&
                                   d["boot"] == "0x1878685" && d["replayed"] == "0x0";
    const bool command = d["space"] == "pci" && d["address"].get<std::string>().substr(d["address"].get<std::string>().size() - 2) == "04";
    const bool window = note.find(" window offset 0x1") != std::string::npos;
    EXPECT_TRUE(command || window || note == "I/O APIC 0 register 0x0") << d.dump();
  }
  EXPECT_TRUE(window_restored_to_power_on);
}

}  // namespace
}  // namespace harness
