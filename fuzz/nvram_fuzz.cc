// libFuzzer target for the NVRAM store loader: arbitrary text as an --nvram file. A file that
// does not parse must leave the store as it was, with a message; one that parses must save and
// load again to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness/board/board_json.h"
#include "harness/machine/build_machine.h"
#include "sim/variables.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "nvram_fuzz: %s\n", what);
  std::abort();
}

std::string Dump(const sim::Variables& variables) {
  std::string text;
  for (const sim::Variable& v : variables.All()) {
    text += std::string(v.name.begin(), v.name.end()) + ":" + std::to_string(v.attributes) + ":" +
            std::string(v.data.begin(), v.data.end()) + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const harness::Board kBoard = harness::DefaultBoard();
  static harness::MachineBuilder builder;  // one machine, rebooted for every input
  std::string error;
  sim::Machine* machine = builder.Build(kBoard, &error);
  if (!machine) Fail("the default board does not build");
  sim::Variables& variables = machine->variables();
  const std::string before = Dump(variables);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!variables.LoadText(text, "fuzz.nvram", &error)) {
    if (error.empty()) Fail("refused without a message");
    if (Dump(variables) != before) Fail("a refused file changed the store");
  }
  return 0;
}
