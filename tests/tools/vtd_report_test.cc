// The VT-d units and DMAR structures in the CLI report: shown as the boot and its actions left
// them, also when an S3 replay follows, and the DMAR completion of the x2APIC example board.
#include <map>
#include <string>

#include "tests/tools/cli_run.h"

namespace harness {
namespace {

using json = nlohmann::json;

std::string Example(const std::string& file) { return std::string(IIOINIT_SOURCE_DIR) + "/boards/examples/" + file; }

// Every boot-script write refused: the replay cannot restore the unit, so a report taken after it
// would show the power-on window and registers instead of the ones the boot left.
TEST(VtdReport, UnitsAreShownAsTheBootLeftThemBeforeTheReplay) {
  const json r = BootJson({R"({"base": "default", "faults": [{"service": "BootScriptWrite"}]})", "--signal", "dmar",
                           "--s3"});
  // The replay ran and left the unit as power-on had it.
  ASSERT_TRUE(r["s3"].is_object());
  ASSERT_FALSE(r["s3"]["differences"].empty());
  ASSERT_FALSE(r["vtd_units"].empty());
  const json& unit = r["vtd_units"][0];
  EXPECT_EQ(unit["bus"], "0x0");
  // Socket 0's limit is 0xCFFFFFFF; the host-bridge page has taken its top 4 KB, so the highest
  // free 8 KB window at or below 0xD0000000 starts at 0xCFFFC000. 0x180 holds it with bit 0 set.
  EXPECT_EQ(unit["base_register"], "0xCFFFC001");
  EXPECT_EQ(unit["window_base"], "0xCFFFC000");
  // Power-on capability 0x00D2078C10EF0466 with bit 23 cleared; extended capability 0xF0205B with
  // C (bit 0) and DT (bit 2) set by the default Setup bytes 207 and 208.
  EXPECT_EQ(unit["capability"], "0xD2078C106F0466");
  EXPECT_EQ(unit["extended_capability"], "0xF0205F");
}

// Sockets 0 and 2 present, twelve x2APIC entries per socket: socket 2's unit sits at index 1 with
// the domain of the 13th SRAT entry (1); socket 0's at index 3 with INCLUDE_PCI_ALL and the domain
// of the first entry (0); the absent sockets' structures stay as the module handed them out.
TEST(VtdReport, X2ApicBoardCompletesTheUnitsOfSocketsZeroAndTwo) {
  const json r = BootJson({Example("dmar-x2apic.json"), "--signal", "dmar", "--signal", "ready-to-boot", "--s3"});
  const json& dmar = r["dmar"];
  ASSERT_TRUE(dmar.is_object());
  EXPECT_TRUE(dmar["completed"].get<bool>());
  const json& now = dmar["structures"];
  const json& was = dmar["handed_out"];

  EXPECT_EQ(now["drhd"][3]["base"], "0x9FFFC000");
  EXPECT_EQ(now["drhd"][3]["flags"], "0x1");
  EXPECT_EQ(now["rhsa"][3]["base"], "0x9FFFC000");
  EXPECT_EQ(now["rhsa"][3]["type"], 3);
  EXPECT_EQ(now["rhsa"][3]["proximity_domain"], 0);

  EXPECT_EQ(now["drhd"][1]["base"], "0xBFFFE000");
  EXPECT_EQ(now["drhd"][1]["flags"], "0x0");
  EXPECT_EQ(now["rhsa"][1]["base"], "0xBFFFE000");
  EXPECT_EQ(now["rhsa"][1]["type"], 3);
  EXPECT_EQ(now["rhsa"][1]["proximity_domain"], 1);

  for (int index : {0, 2}) {
    EXPECT_EQ(now["drhd"][index], was["drhd"][index]) << index;
    EXPECT_EQ(now["rhsa"][index], was["rhsa"][index]) << index;
  }
  EXPECT_EQ(now["atsr"]["type"], 2);
  EXPECT_EQ(now["atsr"]["flags"], "0x0");
  EXPECT_EQ(now["device_scopes"],
            json::array({"0400000300001f07", "0400000302000504", "0400000400f00f00"}));
  // Members 0 to 3 and 5 once each; member 4 never.
  EXPECT_EQ(dmar["member_calls"], json::array({1, 1, 1, 1, 0, 1}));
}

}  // namespace
}  // namespace harness
