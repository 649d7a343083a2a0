// Private files: written through a temporary file in the same folder that is
// created exclusively (never through an existing name or a symbolic link),
// synced to disk and renamed over the target, so a reader sees the old or the
// new content and never half a file (except where only writing in place
// keeps the file's links and mounts: see WriteFileAtomic, whose file then
// holds the old or the new content or is marked incomplete beside a whole
// copy of the new one). Every write of a file first removes what
// killed writes of the same file left beside it, and the temporary file gets
// its name only once it is locked (see RemoveStaleTempFiles).
//
// The names made beside a file (its temporary files, its lock file, the
// copy an interrupted write in place keeps) stay within the system's limit
// of 255 bytes to a name: where "<name>" and what is added to it would pass
// it, "<name>" is cut at a character's start and followed by "~" and eight
// hexadecimal digits of a hash of the whole name (FitName).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

class Context;

// Replaces `path` with `data`, the new file having exactly `mode`. When
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. Before anything is made, a path with a folder or link on the way
// that another user can change, and a link to what is not a regular file
// (a device, a FIFO, a socket, a folder) or such a file itself, are
// refused (see WriteTargetError).
//
// Where a rename cannot keep what writing the file in place keeps, the file
// is written in place: a link whose file does not exist yet (the file is
// created where the link points), a file with other hard links (they all
// see the new content) and a file that is a mount point of its own (a
// single bind-mounted file, whose rename fails with "device or resource
// busy"). A folder that takes no new files is not written in: the whole new
// content could not be kept beside the file meanwhile.
//
// A write in place never leaves a broken file unannounced, whatever step a
// kill or a failure stops it at. It first makes the whole new content
// durable beside the file as "<file>.new" (NewContentPath) and secures the
// space the new content needs in the file (a full disk fails it there,
// before anything changed); only then does it mark the file incomplete (its
// first byte becomes a NUL byte), write the content after that byte,
// truncate, sync, put the first byte in place and sync again, and last
// remove "<file>.new". So the file holds the old or the new content, or it
// is marked and "<file>.new" holds the whole new content:
// CheckInterruptedWrite tells a reader so, and a later write of the file
// refuses to run over it. A failure after the mark says the same: "<step>
// <file>: <reason>; <file> is incomplete: ..." (see CheckInterruptedWrite).
// A file another user owns is never written in place (they could read what
// goes into it): "write <file>: the file belongs to another user (uid N,
// name)".
//
// The caller holds the file's lock (LockFile) where others may write it
// too.
//
// Errors name the temporary file where it is the temporary file that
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
  // folder of the file (default ".<name>.tmp-", shortened by FitName where
  // it must be; the sweep takes the same).
  std::string temp_prefix{};
  // Run with the temporary file written, synced and named, just before the
  // rename (a test stops a write there).
  void (*before_rename)(void* arg) = nullptr;
  void* before_rename_arg = nullptr;
  // Run before each step of a write in place, with the step's name: "open",
  // "allocate", "keep" (naming "<file>.new"), "mark", "write", "truncate",
  // "sync", "unmark", "remove" (of "<file>.new"). An errno it returns makes
  // that step fail with it (a test fails or stops a write at each step).
  std::function<int(std::string_view step)> in_place_step{};
};
// Errors of such a write name the step that failed ("creating temporary
// file", "write", "sync", "chmod", "link", "rename") first.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& options);
// The same, except that a symbolic link at `path` is replaced by the new file
// and what it points to is left alone, and that the file is always replaced
// by a rename: other hard links keep the old content, and a file that is a
// mount point of its own cannot be replaced ("rename ...: device or resource
// busy"). For files that take only whole new versions (a --deliver file,
// the profiles).
Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Where a write in place of `path` keeps the whole new content while it
// writes: "<file>.new" beside the file a symbolic link at `path` names
// (as FitName shortens it when that passes the limit of a name).
std::string NewContentPath(const std::string& path);

// For readers of files written by WriteFileAtomic: an error when the file
// at `path` (what a symbolic link there names) is one that a write in place
// left incomplete, its first byte still the write's mark, beside a whole
// copy of the new content in NewContentPath that is a regular file of this
// user. A write still running is waited for (no error once it ends whole).
// The error reads "<file> is incomplete (a write of it was interrupted);
// its whole new content is in <file>.new: put it back with: cp <file>.new
// <file> && rm <file>.new" (the paths quoted for a shell where they need
// it; cp writes the file in place, so its links and mounts stay).
Error CheckInterruptedWrite(const std::string& path);

// `prefix`, `name` and `suffix` joined, when that and `extra` bytes added
// later fit in a name of 255 bytes; else `name` is cut to fit, at the start
// of a character, and followed by "~" and eight lower-case hexadecimal
// digits of the FNV-1a hash of the whole name.
std::string FitName(std::string_view prefix, std::string_view name, std::string_view suffix,
                    size_t extra = 0);

// Removes what an interrupted write of `path` left beside the file it
// writes: temporary files named ".<name>.tmp-" and six letters or digits
// that are regular files of this user (a killed save can leave one holding
// the whole new content). A write holds a lock on its temporary file from
// before the file has a name until the rename, so a file goes when its lock
// is free and it is at least `min_age` old. (Where a file cannot be made
// without a name, it is locked just after it is created: kFreshTempAge
// covers that moment.) Where the file system has no locks, a file goes when
// it is kStaleTempAge old. A file another write holds is never removed.
// Links and other names are left alone, and so is the whole new content an
// interrupted write in place keeps ("<file>.new"), which may be the only
// whole copy; failures are ignored. Each write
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
// (".<name>.lock", shortened by FitName where it must be; beside what a
// symbolic link at the path points to), so
// that writers which read the file, change it and write it back take turns.
// Taking it waits for the holder. The holder removes the lock file as it lets
// go, and a waiter that then holds a removed file tries again, so the lock
// file exists only while a lock is held (or after its holder was killed, and
// the next one reuses it); only the holder ever removes it. A lock file that
// another user owns is refused, never waited on. On a file system without
// locks nothing is held.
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
