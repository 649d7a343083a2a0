// Writing a file in place, and reading a file that such a write may have
// left incomplete.
//
// WriteFileAtomic writes a file in place where a rename cannot keep what
// writing it in place keeps (see atomic_file.h). Such a write never leaves
// a broken file unannounced, whatever step a kill or a failure stops it at.
// It first makes the whole new content durable beside the file as
// "<file>.new" (NewContentPath) and secures the space the new content needs
// in the file (a full disk fails it there, before anything changed); only
// then does it mark the file incomplete (its first byte becomes a NUL
// byte), write the content after that byte, truncate, sync, put the first
// byte in place and sync again, and last remove "<file>.new". So the file
// holds the old or the new content, or it is marked and "<file>.new" holds
// the whole new content: ReadWrittenFile tells a reader so, and a later
// write of the file refuses to run over it. A failure after the mark says
// the same: "<step> <file>: <reason>; <file> is incomplete: ..." (see
// CheckInterruptedWrite). A file another user owns is never written in
// place (they could read what goes into it): "write <file>: the file
// belongs to another user (uid N, name)".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/trustedfs/write_target.h"

namespace kelvrin::cliutil {
class Context;
}  // namespace kelvrin::cliutil

namespace kelvrin::trustedfs {

// How a reader meets a write in place still running over the file (its
// writer holds the lock of the copy until the file is whole).
struct ReadWait {
  // False: never waited for; the file reads as incomplete, "<file> is
  // being written" (for a cache, whose entry is then a miss).
  bool wait = true;
  // Ends the wait with its error (Ctrl-C through a RunContext); nullptr:
  // only the write's end or a signal's default action ends it.
  const cliutil::Context* ctx = nullptr;
  // Called once, on the waiting thread, when the reader has to wait (to
  // tell the user why nothing happens).
  std::function<void()> on_wait{};
};

// Where a write in place of `path` keeps the whole new content while it
// writes: "<file>.new" beside the file a symbolic link at `path` names
// (as FitName shortens it when that passes the limit of a name; the error
// is FitName's).
Result<std::string> NewContentPath(const std::string& path);

// An error when the file at `path` (what a symbolic link there names) is
// one that a write in place left incomplete: its first byte still the
// write's mark (whatever is beside it: "<file> is incomplete (a write of
// it was interrupted) and its copy <file>.new is missing; restore it from a
// copy of your own, or remove it and set it up again", or "... belongs to
// another user (uid N, name) ..."), or empty beside a whole copy of the new
// content in NewContentPath that is a regular file of this user. A write still running is waited for
// as `wait` says (no error once it ends whole; "waiting for the write of
// <file>: context canceled" when the context ends the wait). The error
// reads "<file> is incomplete (a write of it was interrupted); its whole
// new content is in <file>.new: put it back with: cp <file>.new <file> &&
// rm <file>.new" (the paths quoted for a shell where they need it; cp
// writes the file in place, so its links and mounts stay).
Error CheckInterruptedWrite(const std::string& path, const ReadWait& wait = {});

// Reads a file that WriteFileAtomic writes, the one way every reader of
// such a file reads it: `read` reads the file at `path` as its caller
// does (its own open and checks, its own errors), and when what it read
// begins with the mark of a write in place, the answer is
// CheckInterruptedWrite's error, wrapped in `context` ("<context>: <file>
// is incomplete ..."; not wrapped when `context` is empty), or, where a
// write in place was still running, what `read` reads once it ended
// (waited for as `wait` says).
Result<std::string> ReadWrittenFile(const std::string& path, std::string_view context,
                                    const std::function<Result<std::string>()>& read, const ReadWait& wait = {});

namespace detail {

// CheckInterruptedWrite of the file of `t`.
Error InterruptedWrite(const WriteTarget& t, const ReadWait& wait = {});

// Removes the copy "<file>.new" of `t` that a finished (or never begun)
// write in place left: a regular file of this user that no running write
// holds, beside a file that is neither marked nor empty (then it is the
// only whole copy). A key it holds never stays in the clear.
void RemoveObsoleteCopy(const WriteTarget& t);

// A failed rename of the temporary file `from` to `to` (both as shown),
// `err` its errno, named by what is at fault: the temporary file where it
// is gone ("rename <from>: no such file or directory"), else the name it
// was to take, which a folder may stand in ("rename <to>: a folder, not a
// regular file; move it out of the way").
Error RenameError(const std::string& from, const std::string& to, int err);

// Writes `data` over the file of `t` where it is (created with `mode`
// through a link whose file does not exist yet): its links, mounts and
// owner stay what they are. The temporary file `tmp_name`, open as
// `tmp_fd`, holds the whole new content, synced and locked; it becomes the
// file's NewContentPath for the time of the write, and `tmp_fd` is closed
// here. `step` runs before each step of the write (see AtomicWriteOptions).
// A failure before the file is marked leaves everything as it was: a file
// the write created goes again (while its name still holds that file), an
// existing one gets its mode back.
Error WriteInPlace(const WriteTarget& t, std::string_view data, mode_t mode, int tmp_fd,
                   const std::string& tmp_name, const std::function<int(std::string_view step)>& step);

}  // namespace detail

}  // namespace kelvrin::trustedfs
