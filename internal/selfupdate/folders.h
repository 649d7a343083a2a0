// The installation's folders (the update state, the install tree) opened as
// every trusted path is walked (see trustedfs/path_trust.h): every folder and
// link on the way, and the folder itself, this user's or root's, none
// writable by all unless sticky. What the updater reads, writes, renames or
// removes there is then done relative to the open folder, never by its
// name again, and a file is read only when its open descriptor shows a
// regular file (opened without following a link and without waiting, so a
// FIFO or a link to a device never holds a command up).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::selfupdate {

// An open folder (O_RDONLY | O_DIRECTORY) and the path it was reached as,
// for messages.
class Folder {
 public:
  Folder() = default;
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens the folder at `path`, walked and checked as above. With `create`,
// each missing folder is made (with `mode`) in the folder before it,
// through that folder's handle, and checked in turn. Errors read
//   "open <path>: <reason>" or a walk's refusal (trustedfs::LinkWalkError),
//   "open <path>: the folder <path> is owned by <owner>, not by this user
//    or root" (and the same for a folder writable by all, not sticky).
Result<Folder> OpenInstallFolder(const std::string& path, bool create, mode_t mode = 0755);
// The folder `name` in `dir` (never through a link), checked as above.
Result<Folder> OpenSubfolder(const Folder& dir, const std::string& name, bool create, mode_t mode = 0755);

// The content of `name` in `dir`, at most `limit` bytes (more is an error),
// read only when it is a regular file of this user or root.
Result<std::string> ReadFileAt(const Folder& dir, const std::string& name, size_t limit);

// The status of `name` in `dir` itself (a link is not followed).
bool StatAt(const Folder& dir, const std::string& name, struct stat* st);

// Writes `data` to `name`.new in `dir` (made afresh, never through a link,
// given exactly `mode` and synced) and renames it over `name`.
Error ReplaceFileAt(const Folder& dir, const std::string& name, std::string_view data, mode_t mode);

// Removes `name` in `dir` and, when it is a folder, everything in it, at
// any depth, by folder handles (trustedfs::RemoveTreeAt, the one tree
// removal): a link in the tree is removed, never followed. Nothing there is
// no error.
Error RemoveTreeAt(int dir, const std::string& name, const std::string& shown);
inline Error RemoveTreeAt(const Folder& dir, const std::string& name) {
  return RemoveTreeAt(dir.fd(), name, dir.Join(name));
}

// Makes a folder (mode 0700) named `prefix` and six random characters in
// `dir`; gives its name.
Result<std::string> MakeTempFolderAt(const Folder& dir, std::string_view prefix);

// A file open for reading and writing in `dir` that no name there leads to
// (named `prefix`, six random characters and `suffix` for a moment where
// the file system has no unnamed files).
Result<int> MakeUnnamedFileAt(const Folder& dir, std::string_view prefix, std::string_view suffix);

// Removes a name in a folder (and everything below it) when it goes out of
// scope, unless disarmed.
struct RemoveAtExit {
  const Folder& dir;
  std::string name;
  bool armed = true;
  ~RemoveAtExit() {
    if (armed && !name.empty()) (void)RemoveTreeAt(dir, name);
  }
};

}  // namespace kelvrin::selfupdate
