// The folder of the response cache, treated as every path the program
// trusts: walked as path_trust.h describes (a folder or link on the way
// that another user can change is refused, and the cache is then not
// used), made where missing only from the folders walked before it, and
// held open, so that every entry is read, written and removed through the
// folder's descriptor, never by its path again. An entry is read only when
// it is a regular file of this user's, opened without following a link:
// nothing another user put there is ever given as a cached answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::client {

class CacheFolder {
 public:
  using Clock = std::chrono::system_clock;

  // The folder at `dir`, made (mode 0700) when missing with `create`.
  // Errors: a refusal of the walk (trustedfs::Folder::Open), or
  // ENOENT-like "open <dir>: no such file or directory" without `create`.
  static Result<std::unique_ptr<CacheFolder>> Open(const std::string& dir, bool create);
  // The cache in `folder`, already walked and checked as Open checks it:
  // no path is looked up again.
  static std::unique_ptr<CacheFolder> In(trustedfs::Folder folder);

  struct Entry {
    std::string data;
    Clock::time_point written;  // its modification time
  };
  // The entry `name`: none when it is missing, not a regular file of this
  // user's, or longer than `limit` bytes (or cannot be read).
  std::optional<Entry> Read(const std::string& name, size_t limit = SIZE_MAX) const;

  // What the sweep of one write did: the names it read from the folder
  // (no more than kSweepNames) and the temporary files it removed.
  using Swept = trustedfs::Swept;
  // The names one write's sweep reads at most, whatever the folder holds.
  static constexpr size_t kSweepNames = 64;
  // Where the last sweep stopped: a position in the folder's listing (as
  // telldir gives it), the next sweep's start, kept as this extended
  // attribute of the folder.
  static constexpr const char* kSweepMark = "user.kelvrin.sweep-position";

  // Makes `data` the entry `name`, whole, dated `when`, through the one
  // whole-file writer (trustedfs::ReplaceFileIn: a temporary file, locked
  // before it has a name, renamed over the entry, so that a reader sees the
  // old entry or the new one), which skips the syncs for it: an entry lost
  // to a crash is fetched again. First, temporary files that writes
  // stopped before their rename left, last changed at or before
  // `stale_before` and no longer locked by a write, are removed among the
  // next kSweepNames names of the folder from where the last write's sweep
  // stopped (kept in kSweepMark; past the end of the folder it goes on from
  // the beginning): a write's work is bounded however many entries and
  // temporaries the folder holds, and every stale temporary goes over the
  // writes that follow (where the file system keeps no extended
  // attributes, each sweep starts at the beginning). What the sweep did is
  // told in `*swept` where given.
  Error Write(const std::string& name, std::string_view data, Clock::time_point when,
              Clock::time_point stale_before, Swept* swept = nullptr);

  // The names in the folder ("." and ".." left out), in the order the
  // folder gives them, and no more than `limit` + 1 of them: more than
  // `limit` tells that the folder holds more.
  Result<std::vector<std::string>> Names(size_t limit) const;
  // Removes the entry `name` (whatever it is, never what a link names).
  Error Remove(const std::string& name);

  // Removes every entry of the folder at `dir`, and the folder; nothing
  // when it is missing or its way is refused. Where `dir` is a link that
  // the walk follows (this user's or root's) to a folder, it is followed
  // as a write follows it: the entries of that folder go, the link and the
  // folder stay.
  static void Empty(const std::string& dir);

 private:
  explicit CacheFolder(trustedfs::Folder folder) : folder_(std::move(folder)) {}
  trustedfs::Folder folder_;
};

}  // namespace kelvrin::client
