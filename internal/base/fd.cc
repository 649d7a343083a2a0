/*
 * Wraps read and write calls in loops that retry interrupted calls and return errno values.
 * ReadAll, ReadEach and CopyAll all go through one private read loop, and CopyAll hands each piece
 * it reads straight to WriteAll.
 */
#include "internal/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kelvrin::base {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held now is closed before the other's is taken, so it does not leak; the self
    // check keeps a self-move from closing the descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write, the rest stays in data for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// The one read loop: pieces up to the end, or until more than `limit` bytes
// were read (at most limit + 1), or until `each` says stop.
int ReadPieces(int fd, size_t limit, const std::function<bool(std::string_view)>& each) {
  char buf[65536];
  size_t read_bytes = 0;
  while (read_bytes <= limit) {
    size_t want = sizeof buf;
    // Near the limit, only the bytes that take the total one past it are asked for: with limit
    // 70000 and 65536 read, the next read wants 4465 and ends at 70001.
    if (limit - read_bytes < want) want = limit - read_bytes + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    read_bytes += static_cast<size_t>(n);
    if (!each(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  return 0;
}

}  // namespace

int ReadAll(int fd, std::string* out, size_t limit) {
  return ReadPieces(fd, limit, [out](std::string_view piece) {
    out->append(piece);
    return true;
  });
}

int ReadEach(int fd, const std::function<bool(std::string_view)>& each) {
  return ReadPieces(fd, std::numeric_limits<size_t>::max(), each);
}

int CopyAll(int in, int out, bool* write_failed) {
  int write_err = 0;
  int read_err = ReadEach(in, [&](std::string_view piece) {
    write_err = WriteAll(out, piece);
    return write_err == 0;
  });
  if (write_failed) *write_failed = write_err != 0;
  // A failed write stops the reading, which then returns 0, so the write error has to be checked
  // first.
  return write_err != 0 ? write_err : read_err;
}

}  // namespace kelvrin::base
