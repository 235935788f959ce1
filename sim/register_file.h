// A fixed-size little-endian register file that keeps only the 64-byte lines that hold a value
// someone set: every other byte reads 0. The configuration space of a PCI function, a VT-d unit's
// window and a function's memory window are mostly zeros, and a machine with thousands of
// functions would otherwise clear, copy and compare kilobytes of them per boot.
#ifndef SIM_REGISTER_FILE_H_
#define SIM_REGISTER_FILE_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace sim {

class RegisterFile {
 public:
  static constexpr size_t kLineSize = 64;

  RegisterFile() = default;
  explicit RegisterFile(size_t size) : size_(size) {}
  RegisterFile(const RegisterFile& other);
  RegisterFile(RegisterFile&& other) noexcept;
  RegisterFile& operator=(const RegisterFile& other);
  RegisterFile& operator=(RegisterFile&& other) noexcept;
  ~RegisterFile() = default;
  // Gives this file `other`'s contents, as assignment does, but keeps every line this file holds
  // (zeroed where `other` has none). A file refilled from the same image before each use then holds,
  // after the first use, every line it is written to, so that its stores stop making lines.
  void RefillFrom(const RegisterFile& other);

  size_t size() const { return size_; }
  // A byte at `at` (0 past the end, as a never-set byte reads).
  uint8_t operator[](size_t at) const;
  // `bytes` bytes at `at`, little-endian; bytes past the end read 0 (Load) or are dropped (Store).
  uint64_t Load(size_t at, unsigned bytes) const;
  void Store(size_t at, unsigned bytes, uint64_t value);
  void StoreByte(size_t at, uint8_t value);
  // Store(at, bytes, next(Load(at, bytes))), finding the line once when it is held.
  template <typename F>
  void Update(size_t at, unsigned bytes, F next);

  // Same contents, whatever lines each side happens to hold.
  bool operator==(const RegisterFile& other) const;

  // Calls f(offset, mine, theirs) for every aligned 32-bit word (offset + 4 <= size) whose value
  // differs between this file and `other`, in ascending offset order. Words that neither file
  // holds a line for are 0 on both and are not visited.
  template <typename F>
  void ForEachDifferentWord(const RegisterFile& other, F f) const;

  // Every byte, zeros included.
  std::vector<uint8_t> Bytes() const;

 private:
  struct Line {
    uint32_t index = 0;  // offset / kLineSize
    std::array<uint8_t, kLineSize> bytes{};
  };
  // Lines 0..63 (a configuration function's whole 4 KB) are found through `low_places_`, which holds
  // each held line's place among the lines (plus one; 0: not held), and the `low_lines_` bitmap of
  // the same lines. Lines past them are searched.
  static constexpr size_t kLowLines = 64;
  // Most files hold a few lines (a function's IDs and the registers a boot writes): those stay inside the
  // file, so that making, copying and dropping one does not reach the heap.
  static constexpr uint32_t kInlineLines = 4;

  static unsigned CountBits(uint64_t bits) {
    // The usual parallel count: a host built for the baseline processor has no popcount instruction.
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((bits * 0x0101010101010101ULL) >> 56);
  }
  static uint64_t LoadLittleEndian(const uint8_t* p, unsigned bytes);
  static void StoreLittleEndian(uint8_t* p, unsigned bytes, uint64_t value);
  // Whether `bytes` bytes at `at` lie inside one line of the file: the usual access.
  bool InOneLine(size_t at, unsigned bytes) const {
    return bytes != 0 && at % kLineSize + bytes <= kLineSize && at + bytes <= size_;
  }
  size_t PlaceOf(size_t index) const;
  const Line* Find(size_t index) const {
    if (index < kLowLines) {
      const unsigned place = low_places_[index];
      return place == 0 ? nullptr : &lines()[place - 1];
    }
    return FindAbove(index);
  }
  const Line* FindAbove(size_t index) const;  // a line past the bitmap's
  Line* Find(size_t index) { return const_cast<Line*>(static_cast<const RegisterFile*>(this)->Find(index)); }
  Line& Touch(size_t index);
  uint64_t LoadAcrossLines(size_t at, unsigned bytes) const;
  void StoreSlow(size_t at, unsigned bytes, uint64_t value);
  const Line* lines() const { return heap_ ? heap_.get() : inline_.data(); }
  Line* lines() { return heap_ ? heap_.get() : inline_.data(); }

  size_t size_ = 0;
  uint64_t low_lines_ = 0;  // bit i: line i is held
  std::array<uint8_t, kLowLines> low_places_{};  // line i: its place + 1, 0 when not held
  uint32_t count_ = 0;      // lines held, ascending index
  uint32_t capacity_ = kInlineLines;
  std::unique_ptr<Line[]> heap_;  // the lines once there are more than fit inline
  std::array<Line, kInlineLines> inline_;
};

inline uint64_t RegisterFile::LoadLittleEndian(const uint8_t* p, unsigned bytes) {
  // The widths of an access take one move on a little-endian host.
  if constexpr (std::endian::native == std::endian::little) {
    if (bytes == 4) {
      uint32_t value;
      std::memcpy(&value, p, 4);
      return value;
    }
    if (bytes == 2) {
      uint16_t value;
      std::memcpy(&value, p, 2);
      return value;
    }
    if (bytes == 1) return *p;
    if (bytes == 8) {
      uint64_t value;
      std::memcpy(&value, p, 8);
      return value;
    }
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

inline void RegisterFile::StoreLittleEndian(uint8_t* p, unsigned bytes, uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    if (bytes == 4) {
      const uint32_t narrow = static_cast<uint32_t>(value);
      std::memcpy(p, &narrow, 4);
      return;
    }
    if (bytes == 2) {
      const uint16_t narrow = static_cast<uint16_t>(value);
      std::memcpy(p, &narrow, 2);
      return;
    }
    if (bytes == 1) {
      *p = static_cast<uint8_t>(value);
      return;
    }
    if (bytes == 8) {
      std::memcpy(p, &value, 8);
      return;
    }
  }
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint8_t RegisterFile::operator[](size_t at) const {
  if (at >= size_) return 0;
  const Line* line = Find(at / kLineSize);
  return line ? line->bytes[at % kLineSize] : 0;
}

inline uint64_t RegisterFile::Load(size_t at, unsigned bytes) const {
  if (!InOneLine(at, bytes)) return LoadAcrossLines(at, bytes);
  const Line* line = Find(at / kLineSize);
  return line ? LoadLittleEndian(&line->bytes[at % kLineSize], bytes) : 0;
}

inline void RegisterFile::Store(size_t at, unsigned bytes, uint64_t value) {
  // A line that is there already takes the value in place; the rest (a new line, zeros that need
  // none, an access across lines or the end) is out of line.
  if (InOneLine(at, bytes)) {
    if (Line* line = Find(at / kLineSize)) {
      StoreLittleEndian(&line->bytes[at % kLineSize], bytes, value);
      return;
    }
  }
  StoreSlow(at, bytes, value);
}

template <typename F>
void RegisterFile::Update(size_t at, unsigned bytes, F next) {
  if (InOneLine(at, bytes)) {
    if (Line* line = Find(at / kLineSize)) {
      uint8_t* p = &line->bytes[at % kLineSize];
      StoreLittleEndian(p, bytes, next(LoadLittleEndian(p, bytes)));
      return;
    }
  }
  Store(at, bytes, next(Load(at, bytes)));
}

template <typename F>
void RegisterFile::ForEachDifferentWord(const RegisterFile& other, F f) const {
  static constexpr std::array<uint8_t, kLineSize> kZeros{};
  const size_t limit = size_ < other.size_ ? size_ : other.size_;
  const Line* my_lines = lines();
  const Line* their_lines = other.lines();
  size_t a = 0, b = 0;
  while (a < count_ || b < other.count_) {
    uint32_t index;
    const std::array<uint8_t, kLineSize>* mine = &kZeros;
    const std::array<uint8_t, kLineSize>* theirs = &kZeros;
    if (b == other.count_ || (a < count_ && my_lines[a].index < their_lines[b].index)) {
      index = my_lines[a].index;
      mine = &my_lines[a++].bytes;
    } else if (a == count_ || their_lines[b].index < my_lines[a].index) {
      index = their_lines[b].index;
      theirs = &their_lines[b++].bytes;
    } else {
      index = my_lines[a].index;
      mine = &my_lines[a++].bytes;
      theirs = &their_lines[b++].bytes;
    }
    if (std::memcmp(mine->data(), theirs->data(), kLineSize) == 0) continue;
    for (size_t word = 0; word < kLineSize; word += 4) {
      const size_t offset = static_cast<size_t>(index) * kLineSize + word;
      if (offset + 4 > limit) break;
      const uint32_t m = static_cast<uint32_t>(LoadLittleEndian(mine->data() + word, 4));
      const uint32_t t = static_cast<uint32_t>(LoadLittleEndian(theirs->data() + word, 4));
      if (m != t) f(offset, m, t);
    }
  }
}

}  // namespace sim

#endif  // SIM_REGISTER_FILE_H_
