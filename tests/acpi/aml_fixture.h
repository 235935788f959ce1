// Helpers for the ACPI tests: the test tables compiled by iasl from tests/acpi/fixtures, the ACPI
// reference interpreter (acpiexec) reading a table back as the operating system would, and a byte
// comparison that names every offset a patch changed.
#ifndef TESTS_ACPI_AML_FIXTURE_H_
#define TESTS_ACPI_AML_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness/commands/acpiexec.h"

namespace acpi_test {

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A compiled test table, e.g. Fixture("names") for tests/acpi/fixtures/names.asl.
inline std::vector<uint8_t> Fixture(const std::string& name) {
  std::vector<uint8_t> bytes = ReadFile(std::string(IIOINIT_ACPI_FIXTURE_DIR) + "/" + name + ".aml");
  if (bytes.size() < 36) {
    ADD_FAILURE() << "test table " << name << ".aml is missing";
  }
  return bytes;
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

inline bool ChecksumValid(const std::vector<uint8_t>& table) {
  uint8_t sum = 0;
  for (uint8_t byte : table) sum = uint8_t(sum + byte);
  return sum == 0;
}

// Offsets at which two images of the same table differ.
inline std::set<size_t> ChangedOffsets(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::set<size_t> changed;
  for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    if (i >= before.size() || i >= after.size() || before[i] != after[i]) changed.insert(i);
  }
  return changed;
}

// Offset of the first occurrence of the bytes `pattern` in `table` (for the test's own look-up of
// where a declaration stands), or SIZE_MAX.
inline size_t Find(const std::vector<uint8_t>& table, const std::vector<uint8_t>& pattern) {
  auto it = std::search(table.begin(), table.end(), pattern.begin(), pattern.end());
  return it == table.end() ? SIZE_MAX : size_t(it - table.begin());
}

// "08 'NAME'": the NameOp and the segment of an integer Name declaration.
inline std::vector<uint8_t> NameDecl(const char (&seg)[5]) {
  return {0x08, uint8_t(seg[0]), uint8_t(seg[1]), uint8_t(seg[2]), uint8_t(seg[3])};
}

// Loads the table into acpiexec (through the harness's runner: an argument vector, no shell, a
// private temporary directory) and evaluates each path. The result per path is the integer as
// "0x7F", "missing" when the evaluation fails or gives no integer, or "not loaded" for every path
// when acpiexec refuses the table (a wrong checksum, for instance).
inline std::vector<std::string> Evaluate(const std::vector<uint8_t>& table, const std::vector<std::string>& paths) {
  std::vector<harness::AmlEvaluation> evaluations;
  std::string error;
  if (!harness::EvaluateAml(table, paths, &evaluations, &error)) {
    if (error.find("did not load") == std::string::npos) ADD_FAILURE() << error;
    return std::vector<std::string>(paths.size(), "not loaded");
  }
  std::vector<std::string> results;
  for (const harness::AmlEvaluation& evaluation : evaluations) {
    if (!evaluation.integer) {
      results.push_back("missing");
      continue;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(*evaluation.integer));
    results.push_back(text);
  }
  return results;
}

inline std::string Evaluate(const std::vector<uint8_t>& table, const std::string& path) {
  return Evaluate(table, std::vector<std::string>{path})[0];
}

}  // namespace acpi_test

#endif  // TESTS_ACPI_AML_FIXTURE_H_
