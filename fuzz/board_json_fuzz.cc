// libFuzzer target for the board-file loader: arbitrary text as a board description. The loader
// must refuse what it cannot take with a message, never crash, read out of bounds or take time
// beyond the size of the text; a board it accepts must build into a machine or be refused by the
// machine builder with a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness/board/board_json.h"
#include "harness/machine/build_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const harness::LoadResult loaded = harness::LoadBoardText(text, "fuzz.json", "/nonexistent");
  if (!loaded) {
    if (loaded.error.empty()) {
      std::fprintf(stderr, "board_json_fuzz: refused without a message\n");
      std::abort();
    }
    return 0;
  }
  std::string error;
  const std::unique_ptr<sim::Machine> machine = harness::BuildMachine(*loaded.board, &error);
  if (!machine && error.empty()) {
    std::fprintf(stderr, "board_json_fuzz: machine refused without a message\n");
    std::abort();
  }
  return 0;
}
