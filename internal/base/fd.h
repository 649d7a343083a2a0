// Small helpers on open file descriptors.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace kelvrin::base {

// Closes a descriptor on every way out unless Release()d.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Appends what the descriptor holds up to its end to *out, going on after
// interrupted calls; it stops once more than `limit` bytes are read (at most
// limit + 1), so a caller tells a file that is too large by the size.
// Returns 0, or the errno of the read that failed.
int ReadAll(int fd, std::string* out, size_t limit = std::numeric_limits<size_t>::max());

// Reads the descriptor to its end, handing each piece to `each` as it
// arrives (for content too large to hold, such as a digest's input), going
// on after interrupted calls; `each` returning false stops the reading.
// Returns 0, or the errno of the read that failed.
int ReadEach(int fd, const std::function<bool(std::string_view)>& each);

// Copies what `in` holds up to its end to `out`, every byte as WriteAll
// writes it. Returns 0, or the errno of the call that failed; *write_failed
// (when given) tells whether that call was a write to `out` or a read.
int CopyAll(int in, int out, bool* write_failed = nullptr);

}  // namespace kelvrin::base
