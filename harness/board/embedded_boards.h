// The built-in default board, embedded at build time: its DSDT as compiled by iasl from
// boards/default_dsdt.asl, and the text of boards/default.json.
#ifndef HARNESS_EMBEDDED_BOARDS_H_
#define HARNESS_EMBEDDED_BOARDS_H_

#include <cstddef>

namespace harness {

extern const unsigned char kDefaultDsdtAml[];
extern const size_t kDefaultDsdtAmlSize;
extern const unsigned char kDefaultBoardJson[];
extern const size_t kDefaultBoardJsonSize;

}  // namespace harness

#endif  // HARNESS_EMBEDDED_BOARDS_H_
