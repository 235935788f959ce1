// Sparse register file: see register_file.h.
#include "sim/register_file.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {
namespace {

template <typename T>
uint64_t LoadAs(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void StoreAs(uint8_t* p, uint64_t value) {
  const T narrow = static_cast<T>(value);
  std::memcpy(p, &narrow, sizeof narrow);
}

// `bytes` bytes at p, little-endian; the widths of an access take one move on a little-endian host.
uint64_t LoadLittleEndian(const uint8_t* p, unsigned bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    if (bytes == 1) return *p;
    if (bytes == 2) return LoadAs<uint16_t>(p);
    if (bytes == 4) return LoadAs<uint32_t>(p);
    if (bytes == 8) return LoadAs<uint64_t>(p);
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

void StoreLittleEndian(uint8_t* p, unsigned bytes, uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    if (bytes == 1) return StoreAs<uint8_t>(p, value);
    if (bytes == 2) return StoreAs<uint16_t>(p, value);
    if (bytes == 4) return StoreAs<uint32_t>(p, value);
    if (bytes == 8) return StoreAs<uint64_t>(p, value);
  }
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

size_t RegisterFile::PlaceOf(size_t index) const {
  if (index < kLowLines) return static_cast<size_t>(std::popcount(low_lines_ & ((uint64_t{1} << index) - 1)));
  const auto first = lines_.begin() + std::popcount(low_lines_);
  return static_cast<size_t>(
      std::lower_bound(first, lines_.end(), index, [](const Line& line, size_t i) { return line.index < i; }) -
      lines_.begin());
}

const RegisterFile::Line* RegisterFile::Find(size_t index) const {
  if (index < kLowLines) {
    if (((low_lines_ >> index) & 1) == 0) return nullptr;
    return &lines_[PlaceOf(index)];
  }
  const size_t place = PlaceOf(index);
  return place < lines_.size() && lines_[place].index == index ? &lines_[place] : nullptr;
}

RegisterFile::Line& RegisterFile::Touch(size_t index) {
  const size_t place = PlaceOf(index);
  if (index < kLowLines ? ((low_lines_ >> index) & 1) != 0 : place < lines_.size() && lines_[place].index == index) {
    return lines_[place];
  }
  if (index < kLowLines) low_lines_ |= uint64_t{1} << index;
  Line line;
  line.index = static_cast<uint32_t>(index);
  return *lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(place), line);
}

uint8_t RegisterFile::operator[](size_t at) const {
  if (at >= size_) return 0;
  const Line* line = Find(at / kLineSize);
  return line ? line->bytes[at % kLineSize] : 0;
}

uint64_t RegisterFile::Load(size_t at, unsigned bytes) const {
  if (bytes == 0 || at >= size_) return 0;
  if (at % kLineSize + bytes <= kLineSize && at + bytes <= size_) {
    // Within one line, the usual case: one look-up.
    const Line* line = Find(at / kLineSize);
    return line ? LoadLittleEndian(&line->bytes[at % kLineSize], bytes) : 0;
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t byte = at + i;
    if (byte >= size_) break;
    value |= uint64_t{(*this)[byte]} << (8 * i);
  }
  return value;
}

void RegisterFile::Store(size_t at, unsigned bytes, uint64_t value) {
  if (bytes == 0 || at >= size_) return;
  if (at % kLineSize + bytes > kLineSize || at + bytes > size_) {
    for (unsigned i = 0; i < bytes; ++i) StoreByte(at + i, static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  // Within one line, the usual case: one look-up, and no line made for zeros.
  const size_t index = at / kLineSize;
  Line* line = Find(index);
  if (line == nullptr) {
    if ((value & (bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1)) == 0) return;
    line = &Touch(index);
  }
  StoreLittleEndian(&line->bytes[at % kLineSize], bytes, value);
}

void RegisterFile::StoreByte(size_t at, uint8_t value) {
  if (at >= size_) return;
  // A zero needs a line only where one holds other values already.
  Line* line = value == 0 ? Find(at / kLineSize) : &Touch(at / kLineSize);
  if (line != nullptr) line->bytes[at % kLineSize] = value;
}

bool RegisterFile::operator==(const RegisterFile& other) const {
  if (size_ != other.size_) return false;
  bool same = true;
  ForEachDifferentWord(other, [&](size_t, uint32_t, uint32_t) { same = false; });
  if (!same) return false;
  // Bytes of a last partial word are not visited by the word walk.
  for (size_t at = size_ & ~size_t{3}; at < size_; ++at) {
    if ((*this)[at] != other[at]) return false;
  }
  return true;
}

std::vector<uint8_t> RegisterFile::Bytes() const {
  std::vector<uint8_t> out(size_, 0);
  for (const Line& line : lines_) {
    const size_t base = static_cast<size_t>(line.index) * kLineSize;
    for (size_t i = 0; i < kLineSize && base + i < size_; ++i) out[base + i] = line.bytes[i];
  }
  return out;
}

}  // namespace sim
