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
#include "internal/cliutil/walked_folder.h"

namespace kelvrin::client {

class CacheFolder {
 public:
  using Clock = std::chrono::system_clock;

  // The folder at `dir`, made (mode 0700) when missing with `create`.
  // Errors: a refusal of the walk (cliutil::WalkedFolder::Open), or
  // ENOENT-like "open <dir>: no such file or directory" without `create`.
  static Result<std::unique_ptr<CacheFolder>> Open(const std::string& dir, bool create);

  struct Entry {
    std::string data;
    Clock::time_point written;  // its modification time
  };
  // The entry `name`: none when it is missing, not a regular file of this
  // user's, or longer than `limit` bytes (or cannot be read).
  std::optional<Entry> Read(const std::string& name, size_t limit = SIZE_MAX) const;

  // Makes `data` the entry `name`, whole (written to a temporary file in the
  // folder and renamed over the entry, so that a reader sees the old entry
  // or the new one), dated `when`. Temporary files that writes stopped
  // before their rename left, last changed before `stale_before`, are
  // removed first.
  Error Write(const std::string& name, std::string_view data, Clock::time_point when,
              Clock::time_point stale_before);

  // The names in the folder ("." and ".." left out), in the order the
  // folder gives them, and no more than `limit` + 1 of them: more than
  // `limit` tells that the folder holds more.
  Result<std::vector<std::string>> Names(size_t limit) const;
  // Removes the entry `name` (whatever it is, never what a link names).
  Error Remove(const std::string& name);

  // Removes every entry of the folder at `dir`, and the folder; nothing
  // when it is missing or its way is refused.
  static void Empty(const std::string& dir);

 private:
  explicit CacheFolder(std::unique_ptr<cliutil::WalkedFolder> folder) : folder_(std::move(folder)) {}
  // A descriptor to read the folder's names with (closed by the caller).
  int OpenListing() const;
  std::unique_ptr<cliutil::WalkedFolder> folder_;
};

}  // namespace kelvrin::client
