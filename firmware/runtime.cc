// The memory routines the compiler may call on its own for copies and initialisations of
// aggregates (the image has no C library). This file is compiled with -fno-builtin so that the
// loops below are not recognised as memset/memcpy idioms and turned into calls to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memset(void* dest, int value, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char byte = static_cast<unsigned char>(value);
  for (size_t i = 0; i < count; ++i) d[i] = byte;
  return dest;
}

void* memcpy(void* dest, const void* src, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return dest;
}

// Overlap-safe: copies backwards when the destination starts inside the source.
void* memmove(void* dest, const void* src, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= count) {
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
  } else {
    for (size_t i = count; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dest;
}

int memcmp(const void* lhs, const void* rhs, size_t count) {
  const unsigned char* a = static_cast<const unsigned char*>(lhs);
  const unsigned char* b = static_cast<const unsigned char*>(rhs);
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The Microsoft x64 toolchain convention: an object that uses floating point references _fltused,
// which the C runtime normally defines.
extern const int _fltused = 0;

}  // extern "C"
