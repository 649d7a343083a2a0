// The whole of a small file of /proc (a process's stat or status) by plain
// reads. A stream's reading throws (it is not asked whether to) where the
// process the file describes ended between the open and the read; here that
// is an empty text, as any other failure is. Header only: the test guard,
// which links no test support, reads through it too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvrin::testing {

inline std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace kelvrin::testing
