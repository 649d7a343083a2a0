// The times of files: when a file was last changed, read from its status,
// and the time a file is dated with (futimens) for a point of the system
// clock, both to the nanosecond.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>

namespace kelvrin::trustedfs {

// When the file of status `st` was last changed.
inline std::chrono::system_clock::time_point ModifiedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// `when` as futimens takes it (a time before 1970 too: the nanoseconds are
// never negative).
inline struct timespec TimeSpecOf(std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}

}  // namespace kelvrin::trustedfs
