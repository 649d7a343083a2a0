// The kernel's lock (flock) as the file library takes it, in one place:
// every lock of the library is a FileLock or goes through its calls. It
// serves three ends:
//
// On an open file, for a file a write holds open while it works (FileLock::
// Hold and FileLock::Try): a temporary file of a whole-file write, locked
// before it has a name so that no sweep takes it from under the write; the
// copy a write in place keeps ("<file>.new"), which readers wait on while
// the write runs; a folder a write works in (HoldFolder, sweep.h). The lock
// goes when the descriptor is closed; no lock file is made.
//
// On a lock file beside a file (LockFile), for writers which read the
// file, change it and write it back and take turns: ".<name>.lock" beside
// what a symbolic link at the path points to, made, opened and removed in
// the folder that the walk of the file's path checked (never through a
// link or a folder that another user can change), which the kernel lets go
// with its holder, however the holder ends. Taking it waits for the
// holder. The holder removes the lock file as it lets go (Release, while
// its name still holds the file the holder made or opened), and a waiter
// that then holds a removed file tries again, so the lock file exists only
// while a lock is held (or after its holder was killed, and the next one
// reuses it). A lock file that another user owns is refused, never waited
// on. On a file system without locks nothing is held.
//
// As a marker (MarkLocked), for a run that others must not start beside
// and that a person resolves when it was killed (such as a setup run on
// its state): "<name><suffix>" made exclusively beside the path itself (a
// link at its last part is not followed). A second taker is told at once
// that it is there, and one left by a killed holder stays until a person
// removes it. No kernel lock is taken on it.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::cliutil {
class Context;
}  // namespace kelvrin::cliutil

namespace kelvrin::trustedfs {

struct LockWait;

class FileLock {
 public:
  // Nothing held.
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }
  // Lets go: the lock file is removed while its name still holds it.
  void Release();
  // Whether a lock file is held.
  bool held() const { return fd_.get() >= 0; }
  // The lock file's path, as messages show it ("" when nothing is held).
  const std::string& path() const { return path_; }

  // The lock on a file already open as `fd`, held while the descriptor
  // stays open (see above): shared by readers or held by one.
  enum class Share { kExclusive, kShared };
  // Waits until it holds it (a signal does not end the wait). 0 once held,
  // or the errno of flock (ENOLCK, EOPNOTSUPP or EINVAL: the file system
  // has no locks; see NoLocks).
  static int Hold(int fd, Share share = Share::kExclusive);
  // Takes it only when no other holds it: 0 once held, EWOULDBLOCK where
  // another holds it, or another errno of flock as Hold gives it.
  static int Try(int fd, Share share = Share::kExclusive);
  // Whether `err`, of Hold or Try, says that the file system has no locks.
  static bool NoLocks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

 private:
  friend Result<FileLock> LockFile(const std::string& path, const LockWait& wait);
  friend Result<FileLock> MarkLocked(const std::string& path, std::string_view suffix);
  FileLock(base::OwnedFd fd, Folder folder, std::string name, std::string path);
  base::OwnedFd fd_{-1};
  Folder folder_;      // the folder the walk checked
  std::string name_;   // the lock file's name in it
  std::string path_;
};
// How LockFile waits for another holder.
struct LockWait {
  // Ends the wait with its error (Ctrl-C through a RunContext); nullptr:
  // only the holder's end or a signal's default action ends it.
  const cliutil::Context* ctx = nullptr;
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
namespace detail {
// Where a wait for a lock stands, kept over the tries of one wait.
struct FlockWaited {
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool told = false;
  std::chrono::milliseconds pause{5};
};
// Takes the lock `share` on `fd`: at once where none
// holds it; else in pauses that grow to a tenth of a second, calling
// `wait.on_long_wait` once the wait has lasted `wait.notice_after` since
// `waited.since`, until it is free or `wait.ctx` ends. 0 once taken, the
// errno of flock, or ECANCELED with the context's error in `*ended`.
int WaitForFlock(int fd, FileLock::Share share, const LockWait& wait, FlockWaited& waited, Error* ended);
}  // namespace detail

// Takes the lock of `path`. The path is walked as FollowLinks walks it
// (its missing folders made from the folder before, with
// `wait.make_folder`), and the lock file is made and removed in the folder
// the walk checked. The error reads "<step> <lock file>: <reason>", the
// walk's refusal (see WriteTargetError), or "lock <path>: <FitName's error>" when
// the lock file's name cannot be made. What another user has at the lock
// file's name is told by its owner, with what to do, however the open met
// it:
//   "open <lock file>: a link owned by <owner>, not by this user or root;
//    remove it or use a configuration file of your own" (Is()
//    ErrPlantedFile)
//   "lock <lock file>: the lock file belongs to another user (uid N,
//    name); remove it or use a configuration file of your own"
// and a folder that takes no new files by why (MakeInFolderReason).
// A lock file that another user owns is never waited on.
Result<FileLock> LockFile(const std::string& path, const LockWait& wait = {});

// Makes the marker "<name><suffix>" (as FitName shortens it) beside
// `path`, walked first (a link at its last part is not followed). Errors
// read as the walk's refusal, "lock <path>: <FitName's error>", or
// "create <marker>: <reason>" (a folder that takes no new files by why,
// MakeInFolderReason); a marker already there gives
// "create <marker>: file exists", which Is() ErrLockMarked (errors.h).
Result<FileLock> MarkLocked(const std::string& path, std::string_view suffix);

}  // namespace kelvrin::trustedfs
