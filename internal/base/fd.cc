#include "internal/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kelvrin::base {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string* out, size_t limit) {
  char buf[65536];
  size_t read_bytes = 0;
  while (read_bytes <= limit) {
    size_t want = sizeof buf;
    if (limit - read_bytes < want) want = limit - read_bytes + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    read_bytes += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace kelvrin::base
