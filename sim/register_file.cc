// Sparse register file: see register_file.h.
#include "sim/register_file.h"

#include <algorithm>
#include <span>
#include <utility>

namespace sim {

// Keeps the held lines in one array sorted by index, inline or on the heap, and does the work that
// copies, grows or compares it. Stores that find no held line end up in Touch, which inserts one
// at the position PlaceOf gives; reads insert nothing. The bitmap, the place table and the count
// must change together with the array, because lookups rely on them. An insertion can shift lines
// or replace the array, so a Line pointer or reference holds only until the next one.
RegisterFile::RegisterFile(const RegisterFile& other) : size_(other.size_) { *this = other; }

RegisterFile::RegisterFile(RegisterFile&& other) noexcept { *this = std::move(other); }

RegisterFile& RegisterFile::operator=(const RegisterFile& other) {
  if (this == &other) return *this;
  // Storage that is large enough is reused, so capacity never shrinks here. Old lines need no
  // saving: the copy below replaces them.
  if (other.count_ > capacity_) {
    heap_ = std::make_unique<Line[]>(other.count_);
    capacity_ = other.count_;
  }
  std::copy(other.lines(), other.lines() + other.count_, lines());
  size_ = other.size_;
  low_lines_ = other.low_lines_;
  low_places_ = other.low_places_;
  count_ = other.count_;
  return *this;
}

RegisterFile& RegisterFile::operator=(RegisterFile&& other) noexcept {
  if (this == &other) return *this;
  size_ = other.size_;
  low_lines_ = other.low_lines_;
  low_places_ = other.low_places_;
  count_ = other.count_;
  // A heap block changes hands whole, but inline lines live inside the object and have to be
  // copied.
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    heap_.reset();
    capacity_ = kInlineLines;
    std::copy(other.inline_.begin(), other.inline_.begin() + other.count_, inline_.begin());
  }
  // The source keeps its size but holds no lines, so it reads as all zeros.
  other.low_lines_ = 0;
  other.low_places_.fill(0);
  other.count_ = 0;
  other.capacity_ = kInlineLines;
  return *this;
}

void RegisterFile::RefillFrom(const RegisterFile& other) {
  // Only files whose lines are all in the bitmap, and only when this one holds every line of `other`.
  const bool low_only = size_ == other.size_ && size_ <= kLowLines * kLineSize;
  if (this == &other || !low_only || (other.low_lines_ & ~low_lines_) != 0) {
    *this = other;
    return;
  }
  Line* const end = lines() + count_;
  const Line* theirs = other.lines();
  const Line* const theirs_end = theirs + other.count_;
  for (Line* line = lines(); line != end; ++line) {
    // Both arrays ascend and theirs is a subset, so one forward pass pairs them.
    if (theirs != theirs_end && theirs->index == line->index) {
      line->bytes = (theirs++)->bytes;
    } else {
      line->bytes.fill(0);
    }
  }
}

size_t RegisterFile::PlaceOf(size_t index) const {
  if (index < kLowLines) return CountBits(low_lines_ & ((uint64_t{1} << index) - 1));
  const Line* begin = lines();
  const Line* found = std::lower_bound(begin + CountBits(low_lines_), begin + count_, index,
                                       [](const Line& line, size_t i) { return line.index < i; });
  return static_cast<size_t>(found - begin);
}

const RegisterFile::Line* RegisterFile::FindAbove(size_t index) const {
  const size_t place = PlaceOf(index);
  return place < count_ && lines()[place].index == index ? &lines()[place] : nullptr;
}

RegisterFile::Line& RegisterFile::Touch(size_t index) {
  const size_t place = PlaceOf(index);
  if (index < kLowLines ? ((low_lines_ >> index) & 1) != 0 : place < count_ && lines()[place].index == index) {
    return lines()[place];
  }
  if (count_ == capacity_) {
    const uint32_t capacity = capacity_ * 2;
    std::unique_ptr<Line[]> grown = std::make_unique<Line[]>(capacity);
    // Copied before heap_ is replaced, since that frees the block lines() may still point to.
    std::copy(lines(), lines() + count_, grown.get());
    heap_ = std::move(grown);
    capacity_ = capacity;
  }
  Line* all = lines();
  // Runs from the back because source and destination overlap.
  std::copy_backward(all + place, all + count_, all + count_ + 1);
  all[place] = Line{};
  all[place].index = static_cast<uint32_t>(index);
  ++count_;
  if (index < kLowLines) low_lines_ |= uint64_t{1} << index;
  // The new line and every low line after it moved up one place.
  for (size_t i = place; i < count_ && all[i].index < kLowLines; ++i) {
    low_places_[all[i].index] = static_cast<uint8_t>(i + 1);
  }
  return all[place];
}

uint64_t RegisterFile::LoadAcrossLines(size_t at, unsigned bytes) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const size_t byte = at + i;
    if (byte >= size_) break;
    value |= uint64_t{(*this)[byte]} << (8 * i);
  }
  return value;
}

// Relies on Store having looked for a held line first: the early return for zeros would otherwise
// leave old values standing. Only the stored bytes count, so a 2-byte store of 0x10000 makes no
// line.
void RegisterFile::StoreSlow(size_t at, unsigned bytes, uint64_t value) {
  if (bytes == 0 || at >= size_) return;
  if (!InOneLine(at, bytes)) {
    for (unsigned i = 0; i < bytes; ++i) StoreByte(at + i, static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  // A line no one has set yet: none is made for zeros.
  if ((value & (bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1)) == 0) return;
  StoreLittleEndian(&Touch(at / kLineSize).bytes[at % kLineSize], bytes, value);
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
    // For size 10 this compares bytes 8 and 9.
    if ((*this)[at] != other[at]) return false;
  }
  return true;
}

std::vector<uint8_t> RegisterFile::Bytes() const {
  std::vector<uint8_t> out(size_, 0);
  for (const Line& line : std::span<const Line>(lines(), count_)) {
    const size_t base = static_cast<size_t>(line.index) * kLineSize;
    for (size_t i = 0; i < kLineSize && base + i < size_; ++i) out[base + i] = line.bytes[i];
  }
  return out;
}

}  // namespace sim
