/*
 * Reads whole regular files into memory up to a byte limit, and replaces files by renaming a
 * finished temporary over them. Both read overloads go through one template, so bytes and text get
 * the same checks. A write first runs the target check that callers can also run alone. Failures
 * come back as false with a message that starts with the path, and no state is kept between calls.
 */
#include "sim/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// A null `error` is accepted from callers that want only the result.
void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

std::string Why(int code) { return std::strerror(code); }

// What a path that is not a regular file is, for the message.
const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// 16777216 gives "16 MiB" and 1000 gives "1000 bytes".
std::string SizeText(size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

template <typename Container>
bool ReadInto(const std::string& path, size_t max_bytes, Container* out, std::string* error) {
  // O_NONBLOCK so that opening a FIFO without a writer cannot hang; it is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetError(error, path + ": cannot open: " + Why(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetError(error, path + ": cannot read: " + Why(errno));
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(error, path + ": is " + std::string(Kind(st.st_mode)) + ", not a file");
    ::close(fd);
    return false;
  }
  // Refuses a file already too large before reading any of it; the loop below enforces the same
  // limit again.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    SetError(error, path + ": is larger than " + SizeText(max_bytes));
    ::close(fd);
    return false;
  }
  // Cleared only now, so the refusals above leave the caller's content as it was. A failure
  // further down can leave part of the file in it.
  out->clear();
  // The size may change while the file is read (it is not ours); the bound holds whatever it does.
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetError(error, path + ": cannot read: " + Why(errno));
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    // Checked before the insert, so `out` never exceeds the limit; a file of exactly max_bytes
    // passes.
    if (out->size() + static_cast<size_t>(got) > max_bytes) {
      SetError(error, path + ": is larger than " + SizeText(max_bytes));
      ::close(fd);
      return false;
    }
    out->insert(out->end(), chunk, chunk + got);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ReadFileBounded(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out, std::string* error) {
  return ReadInto(path, max_bytes, out, error);
}

bool ReadFileBounded(const std::string& path, size_t max_bytes, std::string* out, std::string* error) {
  return ReadInto(path, max_bytes, out, error);
}

bool CheckOutputPath(const std::string& path, std::string* error) {
  if (path.empty()) {
    SetError(error, "an empty path is not a file name");
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;  // created by the write
    SetError(error, path + ": " + Why(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(error, path + ": is " + std::string(Kind(st.st_mode)) + ", not a file");
    return false;
  }
  return true;
}

bool WriteFileChecked(const std::string& path, const void* bytes, size_t size, std::string* error) {
  if (!CheckOutputPath(path, error)) return false;
  // Kept in the target's directory because rename works only within one file system. mkstemp
  // replaces the X's in place, so `temp` then holds the real name.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    SetError(error, path + ": cannot write: " + Why(errno));
    return false;
  }
  const auto* p = static_cast<const char*>(bytes);
  size_t left = size;
  int failure = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. Size 0 skips
  // it and gives an empty file.
  while (left > 0) {
    const ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    p += put;
    left -= static_cast<size_t>(put);
  }
  // Flushed before the rename, so the target's name does not move to data that has not been
  // written out.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // Closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // mkstemp creates the file 0600; give it what an ordinary new file gets.
  if (failure == 0) {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(temp.c_str(), 0666 & ~mask) != 0) failure = errno;
  }
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  // Any failure since mkstemp ends here: the temporary is removed and the target keeps its old
  // content.
  if (failure != 0) {
    ::unlink(temp.c_str());
    SetError(error, path + ": cannot write: " + Why(failure));
    return false;
  }
  return true;
}

}  // namespace sim
