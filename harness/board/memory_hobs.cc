// Byte images of the memory-info and training-data HOBs a board describes by field. The offsets
// are those of the memory initialisation's HOB layout (n = channel, m = DIMM of the channel).
#include "harness/board/board.h"

namespace harness {
namespace {

constexpr size_t kMemoryInfoDefaultLength = 442;  // just past the last byte the driver reads (441)
constexpr uint32_t kMbPerUnit = 64;

void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    if (offset + i < bytes.size()) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void Override(std::vector<uint8_t>& bytes, const ByteOverrides& overrides) {
  for (const auto& [offset, value] : overrides) {
    if (offset >= bytes.size()) bytes.resize(offset + 1, 0);
    bytes[offset] = value;
  }
}

}  // namespace

std::vector<uint8_t> BuildMemoryInfoBytes(const MemoryInfoConfig& info) {
  std::vector<uint8_t> bytes(kMemoryInfoDefaultLength, 0);
  Put(bytes, 2, info.byte_2, 1);
  Put(bytes, 6, info.size_mb / kMbPerUnit, 2);
  Put(bytes, 376, info.byte_376, 1);
  Put(bytes, 378, info.byte_378, 1);
  Put(bytes, 379, info.speed_code, 1);
  Put(bytes, 441, info.speed_code_2, 1);
  // The alternate sizes of channels 1 to 3 share bytes with the sizes one channel lower; only
  // the values a board gives are written (the board reader refuses two different ones).
  for (const DimmConfig& d : info.dimms) {
    if (d.alternate_size_mb) Put(bytes, 158 + 12 * d.channel + 2 * d.dimm, *d.alternate_size_mb / kMbPerUnit, 2);
    if (d.size_mb) Put(bytes, 170 + 12 * d.channel + 2 * d.dimm, *d.size_mb / kMbPerUnit, 2);
    Put(bytes, 385 + 14 * d.channel + 4 * d.dimm, d.byte_385, 1);
    Put(bytes, 386 + 14 * d.channel + 4 * d.dimm, d.byte_386, 1);
  }
  if (info.length) bytes.resize(*info.length, 0);
  Override(bytes, info.bytes);
  return bytes;
}

// Byte i is the low byte of the i-th step of a 32-bit xorshift sequence (13, 17, 5) started at the
// seed; seed 0 gives all zeros.
std::vector<uint8_t> BuildTrainingDataBytes(const TrainingDataConfig& training) {
  std::vector<uint8_t> bytes(training.size, 0);
  uint32_t state = training.seed;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  Override(bytes, training.bytes);
  return bytes;
}

}  // namespace harness
