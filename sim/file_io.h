// Files the tools read and write, with one treatment for all of them: a read takes only a regular
// file and at most a stated number of bytes, so a directory, a device or a file that never ends
// (/dev/zero) is refused by name instead of read until memory runs out; a write goes to a
// temporary file beside the target, is checked through its close and then renamed over the
// target, so a failed write never leaves a half-written file behind, and a directory or a device
// as the target is refused before anything is written.
#ifndef SIM_FILE_IO_H_
#define SIM_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Bounds for the files the tools read.
constexpr size_t kMaxBoardFileSize = 16u << 20;   // board descriptions (JSON)
constexpr size_t kMaxTableFileSize = 4u << 20;    // ACPI tables: the table length field is 32 bits,
                                                  // but no real DSDT comes near this
constexpr size_t kMaxNvramFileSize = 64u << 20;   // the NVRAM store, hex-encoded

// Reads the whole regular file at `path` into `out`. False, with a message that names the file
// and the problem, when it cannot be opened, is not a regular file, or holds more than
// `max_bytes` bytes.
bool ReadFileBounded(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out, std::string* error);
bool ReadFileBounded(const std::string& path, size_t max_bytes, std::string* out, std::string* error);

// Whether `path` can be the target of WriteFileChecked: false with a message when it names a
// directory, a device or anything else that is not a regular file (a missing file is fine).
bool CheckOutputPath(const std::string& path, std::string* error);

// Writes `bytes` to `path` through a temporary file in the same directory that is renamed over
// the target once every byte is written and the file closed without error.
bool WriteFileChecked(const std::string& path, const void* bytes, size_t size, std::string* error);
inline bool WriteFileChecked(const std::string& path, const std::string& text, std::string* error) {
  return WriteFileChecked(path, text.data(), text.size(), error);
}
inline bool WriteFileChecked(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return WriteFileChecked(path, bytes.data(), bytes.size(), error);
}

}  // namespace sim

#endif  // SIM_FILE_IO_H_
