// Board files: JSON, validated on load. Every member is optional and lays itself over a base
// board: the empty board (Board{}), or with "base": "default" the built-in default board (or
// another board file, by path). An unknown key, a wrong type or an out-of-range value is refused
// with a message that names the file and the field:
//   board.json: platform_record.sockets[1].iio_bus: 300 is out of range 0..255
#ifndef HARNESS_BOARD_JSON_H_
#define HARNESS_BOARD_JSON_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "harness/board/board.h"

namespace harness {

struct LoadResult {
  std::optional<Board> board;
  std::string error;  // set when board is empty
  explicit operator bool() const { return board.has_value(); }
};

// Loads a board from a file, or from JSON text when the argument starts with '{' (after blanks).
LoadResult LoadBoard(const std::string& path_or_text);
// Loads JSON text; `source` names it in error messages and `source_dir` anchors relative paths.
LoadResult LoadBoardText(const std::string& text, const std::string& source, const std::string& source_dir = ".");

// For a sweep or a fuzzer that loads many boards over the same base: LoadBaseBoard() loads what a
// board's "base" member names (relative to `dir`) once, refusal included, and LoadBoardTextOver()
// loads a text whose "base" names that same board, taking the loaded one instead of reading and
// parsing it again. The result is what LoadBoardText() gives for the text.
LoadResult LoadBaseBoard(const std::string& base, const std::string& dir);
LoadResult LoadBoardTextOver(const LoadResult& base, const std::string& text, const std::string& source,
                             const std::string& source_dir = ".");
// The same for a document already parsed (a sweep's combination, which it composes itself): what
// LoadBoardTextOver() gives for the document's text.
LoadResult LoadBoardDocumentOver(const LoadResult& base, const nlohmann::json& doc, const std::string& source,
                                 const std::string& source_dir = ".");
// The same into `board`, whose storage it takes over (a sweep loads board after board into one
// Board): true, or false with *error set and nothing of use left in `board`.
bool LoadBoardDocumentOver(const LoadResult& base, const nlohmann::json& doc, const std::string& source,
                           const std::string& source_dir, Board* board, std::string* error);

// The built-in default board (boards/default.json, embedded at build time).
Board DefaultBoard();

}  // namespace harness

#endif  // HARNESS_BOARD_JSON_H_
