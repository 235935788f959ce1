// The DSDT name search: the driver's FindNameSeg over a DSDT of about 1 MiB (generated ASL
// compiled by iasl, the searched name last), against glibc memmem and memchr-then-compare over the
// same bytes, and the machine's memory read bandwidth over a buffer of the same size, all in one
// run so that the ratios compare like with like.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acpi/aml_patch.h"
#include "sim/file_io.h"

namespace {

constexpr char kName[] = "UBN3";  // the last Name of the table

const std::vector<uint8_t>& Table() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!sim::ReadFileBounded(IIOINIT_BENCH_DSDT, sim::kMaxTableFileSize, &bytes, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return bytes;
  }();
  return table;
}

// The AML after the header, as the driver searches it.
const uint8_t* Body() { return Table().data() + kAcpiTableHeaderSize; }
size_t BodySize() { return Table().size() - kAcpiTableHeaderSize; }

void BM_FindNameSeg(benchmark::State& state) {
  std::vector<uint8_t> table = Table();
  AML_CURSOR body = AmlTableBody(table.data());
  const UINT64 count = table.size() - kAcpiTableHeaderSize - 3;
  const UINT8* found = nullptr;
  for (auto _ : state) {
    found = FindNameSeg(body, kName, count);
    benchmark::DoNotOptimize(found);
  }
  if (found == nullptr) state.SkipWithError("name not found");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BodySize()));
}
BENCHMARK(BM_FindNameSeg);

void BM_Memmem(benchmark::State& state) {
  const void* found = nullptr;
  for (auto _ : state) {
    found = memmem(Body(), BodySize(), kName, 4);
    benchmark::DoNotOptimize(found);
  }
  if (found == nullptr) state.SkipWithError("name not found");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BodySize()));
}
BENCHMARK(BM_Memmem);

// The usual hand-written search: memchr for the first character, then compare the rest.
const uint8_t* MemchrThenCompare(const uint8_t* data, size_t size, const char* name) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p + 4 <= end) {
    p = static_cast<const uint8_t*>(std::memchr(p, name[0], static_cast<size_t>(end - p) - 3));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, name, 4) == 0) return p;
    ++p;
  }
  return nullptr;
}

void BM_MemchrThenCompare(benchmark::State& state) {
  const uint8_t* found = nullptr;
  for (auto _ : state) {
    found = MemchrThenCompare(Body(), BodySize(), kName);
    benchmark::DoNotOptimize(found);
  }
  if (found == nullptr) state.SkipWithError("name not found");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BodySize()));
}
BENCHMARK(BM_MemchrThenCompare);

// Memory read bandwidth: over a buffer the size of the table (it stays in the caches, as the table
// does between iterations), the bound a linear pass over the table can reach; and over 256 MiB,
// the machine's bandwidth from memory.
void ReadWords(benchmark::State& state, size_t bytes) {
  std::vector<uint64_t> words(bytes / 8 + 1, 0x0123456789ABCDEFull);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t w : words) sum += w;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(words.size() * 8));
}

void BM_MemoryReadTableSize(benchmark::State& state) { ReadWords(state, BodySize()); }
BENCHMARK(BM_MemoryReadTableSize);

void BM_MemoryReadFromMemory(benchmark::State& state) { ReadWords(state, size_t{256} << 20); }
BENCHMARK(BM_MemoryReadFromMemory);

}  // namespace
