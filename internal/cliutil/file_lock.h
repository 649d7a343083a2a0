// An exclusive lock on a file, held through a lock file beside it
// (".<name>.lock", shortened by FitName where it must be; beside what a
// symbolic link at the path points to), so that writers which read the
// file, change it and write it back take turns. Taking it waits for the
// holder. The holder removes the lock file as it lets go, and a waiter that
// then holds a removed file tries again, so the lock file exists only while
// a lock is held (or after its holder was killed, and the next one reuses
// it); only the holder ever removes it. A lock file that another user owns
// is refused, never waited on. On a file system without locks nothing is
// held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

class Context;

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }
  void Release();

 private:
  friend Result<FileLock> LockFile(const std::string& path, const struct LockWait& wait);
  int fd_ = -1;
  std::string lock_path_;
};
// How LockFile waits for another holder.
struct LockWait {
  // Ends the wait with its error (Ctrl-C through a RunContext); nullptr:
  // only the holder's end or a signal's default action ends it.
  const Context* ctx = nullptr;
  // Called once, on the waiting thread, when the lock is still held by
  // another this long after the first try (to tell the user why nothing
  // happens).
  std::chrono::milliseconds notice_after{2000};
  std::function<void()> on_long_wait{};
  // When not 0: a folder of the lock file that is missing (never made, or
  // removed while this waited) is made with this mode.
  mode_t make_folder = 0;
  // When true, a lock file that cannot be made (its folder is missing and
  // cannot be made, or takes no new files) holds nothing and the call
  // succeeds: no other taker of this user can make it there either. A lock
  // file that exists is taken or refused as ever.
  bool none_where_none_can_be_made = false;
};
// Takes the lock of `path`; the error reads "<step> <lock file>: <reason>".
Result<FileLock> LockFile(const std::string& path, const LockWait& wait = {});
// The lock file of `path`.
std::string LockFilePath(const std::string& path);

}  // namespace kelvrin::cliutil
