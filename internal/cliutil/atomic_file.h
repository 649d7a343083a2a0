// Private files: written through a temporary file in the same folder that is
// created exclusively (never through an existing name or a symbolic link),
// synced to disk and renamed over the target, so a reader sees the old or the
// new content and never half a file. Every write of a file first removes what
// killed writes of the same file left beside it, and the temporary file gets
// its name only once it is locked (see RemoveStaleTempFiles).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

// Replaces `path` with `data`, the new file having exactly `mode`. When
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. Errors name the temporary file where it is the temporary file that
// failed ("rename <temporary file>: no such file or directory"; "write
// temporary file for <path>: ..." while it has no name yet).
//
// A write sweeps the leftovers of its own file; with kFolder (for a folder
// only this program writes, such as a cache of many files) those of every
// file of the folder.
enum class SweepScope { kThisFile, kFolder };
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      SweepScope scope = SweepScope::kThisFile);
// How a write names its temporary files, and a step before its rename.
struct AtomicWriteOptions {
  SweepScope scope = SweepScope::kThisFile;
  // Temporary files are named this, then six letters or digits, in the
  // folder of the file (default ".<name>.tmp-"; the sweep takes the same).
  std::string temp_prefix{};
  // Run with the temporary file written, synced and named, just before the
  // rename (a test stops a write there).
  void (*before_rename)(void* arg) = nullptr;
  void* before_rename_arg = nullptr;
};
// Errors of such a write name the step that failed ("creating temporary
// file", "write", "sync", "chmod", "link", "rename") first.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& options);
// The same, except that a symbolic link at `path` is replaced by the new file
// and what it points to is left alone.
Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes what an interrupted write of `path` left beside the file it
// writes: temporary files named ".<name>.tmp-" and six letters or digits
// that are regular files of this user (a killed save can leave one holding
// the whole new content). A write holds a lock on its temporary file from
// before the file has a name until the rename, so a file goes when its lock
// is free and it is at least `min_age` old. (Where a file cannot be made
// without a name, it is locked just after it is created: kFreshTempAge
// covers that moment.) Where the file system has no locks, a file goes when
// it is kStaleTempAge old. A file another write holds is never removed.
// Links and other names are left alone; failures are ignored. Each write
// sweeps its own file's leftovers; removing a file for good (uninstall)
// calls this with no minimum age.
inline constexpr std::chrono::seconds kFreshTempAge{5};
inline constexpr std::chrono::seconds kStaleTempAge{60};
void RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age = kFreshTempAge,
                          SweepScope scope = SweepScope::kThisFile);

// Writes `path` afresh for a later rename over the real file: whatever stands
// at `path` (a file left by an earlier run, or a planted link) is removed,
// then the file is created exclusively, never through a link, given exactly
// `mode`, filled with `data`, synced to disk and closed. On failure nothing is
// left at `path` and the error reads "<step> <path>: <reason>".
Error WriteSideFile(const std::string& path, std::string_view data, mode_t mode);

// An exclusive lock on a file, held through a lock file beside it
// (".<name>.lock"; beside what a symbolic link at the path points to), so
// that writers which read the file, change it and write it back take turns.
// Taking it waits for the holder. The holder removes the lock file as it lets
// go, and a waiter that then holds a removed file tries again, so the lock
// file exists only while a lock is held (or after its holder was killed, and
// the next one reuses it). On a file system without locks nothing is held.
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
  friend Result<FileLock> LockFile(const std::string& path);
  int fd_ = -1;
  std::string lock_path_;
};
// Takes the lock of `path`; the error reads "<step> <lock file>: <reason>".
Result<FileLock> LockFile(const std::string& path);
// The lock file of `path`.
std::string LockFilePath(const std::string& path);

// Creates `dir` and its missing parents with `mode` (existing folders keep
// theirs).
Error MkdirAll(const std::string& dir, mode_t mode);

// The text of an errno value in the usual lower-case form ("permission denied").
std::string ErrnoText(int err);

// Standard input up to its end, or only its first `limit` bytes when
// `limit` is not 0 (the rest is left unread). A failure reads
// "read /dev/stdin: <reason>".
Result<std::string> ReadStdin(size_t limit = 0);

}  // namespace kelvrin::cliutil
