// The HOB list a PEI phase would hand to DXE, built from the board description in the PI HOB
// format: the hand-off information table first, then the HOBs in the order they were added, then
// the end-of-list HOB. Well-formed HOBs have lengths that are multiples of 8, as PI requires;
// raw HOBs are copied byte for byte so that tests can hand the driver malformed lists.
//
// The builder owns the list's memory; the pointer Finish() returns stays valid for the life of
// the machine.
#ifndef SIM_HOB_BUILDER_H_
#define SIM_HOB_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hob.h"

namespace sim {

class Machine;

class HobBuilder {
 public:
  explicit HobBuilder(Machine& machine);

  // Back to the state of a new builder (an empty list, not finished), keeping the list's room.
  void Reset();

  // Boot mode of the hand-off HOB (PI boot modes; 0 = full configuration).
  void SetBootMode(uint32_t boot_mode) { boot_mode_ = boot_mode; }
  // Memory ranges of the hand-off HOB; by default they describe the list's own buffer.
  void SetMemory(uint64_t bottom, uint64_t top, uint64_t free_bottom, uint64_t free_top);

  // A GUID-extension HOB carrying `size` bytes of data, padded with zeros to a multiple of 8.
  // Returns false once the list is finished or when the HOB would exceed the 16-bit length.
  bool AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  // A well-formed HOB of any type: header with `type`, then `size` bytes of body, padded to 8.
  bool AddHob(uint16_t type, const void* body, size_t size);
  // Bytes appended exactly as given (header included, no padding, no checks).
  bool AddRaw(const void* bytes, size_t size);

  // Room for `bytes` more of HOBs, so that a list whose size is known up front is laid out
  // without being moved as it grows (a board's training data alone is tens of kilobytes).
  void Reserve(size_t bytes);

  // Lays out the list and returns its start (the hand-off HOB). Later calls return the same list.
  void* Finish();
  bool finished() const { return finished_; }
  // Size of the finished list in bytes, end-of-list HOB included; 0 before Finish().
  size_t size() const { return finished() ? size_ : 0; }

 private:
  bool AddHob(uint16_t type, const void* prefix, size_t prefix_size, const void* body, size_t size);

  Machine& machine_;
  uint32_t boot_mode_ = 0;
  bool memory_set_ = false;
  uint64_t memory_bottom_ = 0, memory_top_ = 0, free_bottom_ = 0, free_top_ = 0;
  // Appends to the list in place: bytes as given, or zeros.
  void Put(const void* bytes, size_t size);
  void PutZeros(size_t size);
  // The list itself: room for the hand-off HOB, the HOBs as added, and once finished the end HOB.
  // It is written in place, so each HOB's bytes are copied once; once finished it never grows
  // (operator new aligns it for the 64-bit fields). The list takes its first `used_` bytes; a reset
  // keeps the rest of the buffer as the last list left it.
  std::vector<uint8_t> list_;
  size_t used_ = 0;
  bool finished_ = false;
  size_t size_ = 0;
};

}  // namespace sim

#endif  // SIM_HOB_BUILDER_H_
