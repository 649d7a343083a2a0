// Private files: written through a temporary file in the same folder that is
// created exclusively (never through an existing name or a symbolic link),
// synced to disk and renamed over the target, so a reader sees the old or the
// new content and never half a file (except where only writing in place
// keeps the file's links and mounts: see WriteFileAtomic, whose file then
// holds the old or the new content or is marked incomplete beside a whole
// copy of the new one, and in_place_write.h). Every write of a file first
// removes what killed writes of the same file left beside it, and the
// temporary file gets its name only once it is locked (see
// SweepLeftovers, sweep.h). The names made beside a file stay within the
// system's limit of a name (see side_names.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/sweep.h"

namespace kelvrin::trustedfs {

class Folder;

// Replaces `path` with `data`, the new file having exactly `mode`. When
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. Before anything is made, a path with a folder or link on the way
// that another user can change, and a link to what is not a regular file
// (a device, a FIFO, a socket, a folder) or such a file itself, are
// refused (see WriteTargetError).
//
// Every step (the temporary file, its name, the rename, the lock, the copy
// a write in place keeps) acts in the folder that the walk of `path`
// checked, never by its name again. A file not made yet (through a link
// too: it is made where the link points) is made whole by a rename that
// never replaces a file, so no reader ever sees it empty.
//
// Where a rename cannot keep what writing the file in place keeps, the file
// is written in place: a file with other hard links (they all see the new
// content; not in a folder that other users can write, where another
// user may have made the second name, and the file is replaced whole) and
// a file that is a mount point of its own (a single
// bind-mounted file, whose rename fails with "device or resource busy"). A folder that takes no new files is not written in: the whole new
// content could not be kept beside the file meanwhile.
//
// A write in place never leaves a broken file unannounced, whatever step a
// kill or a failure stops it at: the file holds the old or the new content,
// or it is marked incomplete beside a whole copy of the new content, and a
// later write refuses to run over it. Its readers read it with
// ReadWrittenFile (see in_place_write.h).
//
// The caller holds the file's lock (LockFile) where others may write it
// too.
//
// Errors name the temporary file where it is the temporary file that
// failed ("rename <temporary file>: no such file or directory"; "write
// temporary file for <path>: ..." while it has no name yet), else the name
// it was to take (a folder there: "rename <path>: a folder, not a regular
// file; move it out of the way", or "<file>.new" for a write in place),
// and a folder that takes no new files by why (MakeInFolderReason).
//
// A write first sweeps (SweepLeftovers) the temporary files of its own
// file (named as NameTemps names them, or `temp_prefix` and six letters or
// digits); with kFolder (for a folder only this program writes, such as a
// cache of many files) those of every file of the folder (TempNameOf).
enum class SweepScope { kThisFile, kFolder };
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      SweepScope scope = SweepScope::kThisFile);
// How a write names its temporary files, and the hooks a test stops or
// fails a write with (empty in every real write).
struct AtomicWriteOptions {
  SweepScope scope = SweepScope::kThisFile;
  // Temporary files are named this, then six letters or digits, in the
  // folder of the file (default ".<name>.tmp-", shortened by FitName where
  // it must be; the sweep takes the same).
  std::string temp_prefix{};
  // Run with the temporary file written, synced and named, just before the
  // rename (a test stops a write there).
  std::function<void()> before_rename{};
  // Run before each step of a write, with the step's name: "create" (the
  // temporary file), then "rename" and "sync folder" (once renamed; its
  // failure loses nothing), or, for a write in place, "open", "allocate",
  // "keep" (naming "<file>.new"), "mark", "write", "truncate", "sync",
  // "unmark", "remove" (of "<file>.new"). An errno it returns makes that
  // step fail with it (a test fails or stops a write at each step).
  std::function<int(std::string_view step)> in_place_step{};
  // When not 0: the folders missing on the way to the file are made with
  // this mode, each from the folder before it (see FollowLinks).
  mode_t make_folders = 0;
  // False: a write in place of the file still running (by another process)
  // is not waited for; this write fails at once, "write <file>: <file> is
  // being written" (a cache, which never waits).
  bool wait_for_running_write = true;
  // What a write of what can always be had again (a cache entry) may skip:
  // false, neither the file nor its folder is synced to disk (a crash may
  // then lose the new content, or leave the file empty).
  bool sync = true;
  // The new file's modification time (none: the time it is written), set
  // before it takes its name.
  std::optional<std::chrono::system_clock::time_point> modified{};
  // The sweep before the write: what was changed after this stays (none:
  // kFreshTempAge before now), and how much of the folder it reads; what
  // it did is told in `*swept` where given.
  std::optional<std::chrono::system_clock::time_point> sweep_changed_by{};
  SweepSpan sweep_span{};
  Swept* swept = nullptr;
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
// the profiles). `options` as for WriteFileAtomic (the folders to make on
// the way, say).
Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                        const AtomicWriteOptions& options = AtomicWriteOptions{});

// ReplaceFileAtomic of `name` in `dir`, a folder the trusted walk opened,
// for a caller that holds it: written to a temporary file beside it, synced
// and given exactly `mode`, then renamed over it (a reader sees the old or
// the new content; a link at the name is replaced, never followed; what
// killed writes of it left goes first). `options` as for ReplaceFileAtomic
// (a cache's entry, not synced, dated and with a bounded sweep, say).
Error ReplaceFileIn(const Folder& dir, const std::string& name, std::string_view data, mode_t mode,
                    const AtomicWriteOptions& options = AtomicWriteOptions{});

// Removes what an interrupted write of `path` left beside the file it
// writes: its temporary files (".<name>.tmp-" and six letters or digits;
// a killed save can leave one holding the whole new content) at least
// `min_age` old, as SweepLeftovers takes them. (Where a file cannot be
// made without a name, it is locked just after it is created: kFreshTempAge
// covers that moment.) Links and other names are left alone, and so is the
// whole new content an interrupted write in place keeps ("<file>.new")
// while it may be the only whole copy (see RemoveObsoleteCopy in
// in_place_write.h); failures are ignored (a way to the file that another
// user can change is refused; the error is FitName's alone, when the
// names of the file's temporary files cannot be made). Each write
// sweeps its own file's leftovers; removing a file for good (uninstall)
// calls this with no minimum age.
Error RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age = kFreshTempAge,
                           SweepScope scope = SweepScope::kThisFile);

}  // namespace kelvrin::trustedfs
