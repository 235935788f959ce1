// Sparse register file: see register_file.h.
#include "sim/register_file.h"

#include <algorithm>

namespace sim {

const RegisterFile::Line* RegisterFile::Find(size_t index) const {
  // Few lines per file: a linear scan beats a binary search at these sizes.
  for (const Line& line : lines_) {
    if (line.index == index) return &line;
    if (line.index > index) break;
  }
  return nullptr;
}

RegisterFile::Line& RegisterFile::Touch(size_t index) {
  auto it = std::lower_bound(lines_.begin(), lines_.end(), index,
                             [](const Line& line, size_t i) { return line.index < i; });
  if (it != lines_.end() && it->index == index) return *it;
  Line line;
  line.index = static_cast<uint32_t>(index);
  return *lines_.insert(it, line);
}

uint8_t RegisterFile::operator[](size_t at) const {
  if (at >= size_) return 0;
  const Line* line = Find(at / kLineSize);
  return line ? line->bytes[at % kLineSize] : 0;
}

uint64_t RegisterFile::Load(size_t at, unsigned bytes) const {
  uint64_t value = 0;
  const Line* line = nullptr;
  size_t line_index = ~size_t{0};
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t byte = at + i;
    if (byte >= size_) break;
    if (byte / kLineSize != line_index) {
      line_index = byte / kLineSize;
      line = Find(line_index);
    }
    if (line) value |= uint64_t{line->bytes[byte % kLineSize]} << (8 * i);
  }
  return value;
}

void RegisterFile::Store(size_t at, unsigned bytes, uint64_t value) {
  if (bytes == 0 || at >= size_) return;
  if (at / kLineSize != (at + bytes - 1) / kLineSize || at + bytes > size_) {
    for (unsigned i = 0; i < bytes; ++i) StoreByte(at + i, static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  // Within one line, the usual case: one look-up, and no line made for zeros.
  const size_t index = at / kLineSize;
  Line* line = const_cast<Line*>(Find(index));
  if (line == nullptr) {
    if (value == 0) return;
    line = &Touch(index);
  }
  for (unsigned i = 0; i < bytes; ++i) line->bytes[(at + i) % kLineSize] = static_cast<uint8_t>(value >> (8 * i));
}

void RegisterFile::StoreByte(size_t at, uint8_t value) {
  if (at >= size_) return;
  if (value == 0) {
    // A zero needs a line only where one holds other values already.
    for (Line& line : lines_) {
      if (line.index == at / kLineSize) {
        line.bytes[at % kLineSize] = 0;
        return;
      }
    }
    return;
  }
  Touch(at / kLineSize).bytes[at % kLineSize] = value;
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
