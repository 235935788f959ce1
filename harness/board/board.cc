// Byte images of the board's platform record and Setup variable.
#include "harness/board/board.h"

#include "core/platform_data.h"

namespace harness {
namespace {

void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    if (offset + i < bytes.size()) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::vector<uint8_t> BuildPlatformRecordBytes(const PlatformRecordConfig& record) {
  // The named fields are laid out in a full record first; `length` then cuts it short (a short
  // HOB) or pads it with zeros, and the raw byte overrides come last so they can reach any byte.
  std::vector<uint8_t> bytes(kIioPlatformDataSize, 0);
  Put(bytes, kRecordTsegSize, record.tseg_size, 4);
  Put(bytes, kRecordFeatureLevel, record.feature_level, 1);
  for (size_t s = 0; s < record.sockets.size(); ++s) {
    const SocketConfig& socket = record.sockets[s];
    const size_t entry = kRecordSocketEntryBase + kRecordSocketEntrySize * s;
    Put(bytes, entry + kSocketEntryEnabled, socket.enabled, 1);
    Put(bytes, entry + kSocketEntryBusBase, socket.bus_base, 1);
    Put(bytes, entry + kSocketEntryLowMmioBase, socket.low_mmio_base, 4);
    Put(bytes, entry + kSocketEntryLowMmioLimit, socket.low_mmio_limit, 4);
    Put(bytes, kRecordSocketValid + s, socket.valid, 1);
    Put(bytes, kRecordIioBus + s, socket.iio_bus, 1);
    Put(bytes, kRecordUncoreBus + s, socket.uncore_bus, 1);
  }
  if (record.length) bytes.resize(*record.length, 0);
  for (const auto& [offset, value] : record.bytes) {
    if (offset >= bytes.size()) bytes.resize(offset + 1, 0);
    bytes[offset] = value;
  }
  return bytes;
}

std::vector<uint8_t> BuildSetupBytes(const SetupConfig& setup) {
  std::vector<uint8_t> bytes(setup.size, 0);
  for (const auto& [offset, value] : setup.bytes) {
    if (offset < bytes.size()) bytes[offset] = value;
  }
  return bytes;
}

}  // namespace harness
