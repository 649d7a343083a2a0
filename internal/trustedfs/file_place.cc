#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"

namespace kelvrin::trustedfs {

namespace {

// How often a link put at the name after the walk sends the open back to a
// new walk: names swapped back and forth at each try end it after these.
constexpr int kRewalks = 10;

// `text` with `cause` for Is().
Error Caused(const Error& text, const Error& cause) { return Error::WithCause(text.message(), cause); }

// "open <path>: <reason>", the reason an errno's, which it carries (a
// missing name is Is() ErrNoSuchFile).
Error OpenFailed(const std::string& path, int err) { return ErrnoError("open", path, err); }

// Nothing at `path`.
Error NoSuchFile(const std::string& path) { return OpenFailed(path, ENOENT); }

// What `regular` refuses at the name the walk `w` of `path` reached.
Error NotRegular(const std::string& path, const LinkWalk& w) {
  Error err = WriteTargetError(path, w, "open");
  if (!err) return err;
  return Caused(err, w.open_descriptor && S_ISREG(w.last.st_mode) ? ErrUnnamedFile() : ErrNotRegularFile());
}

// Opens, for reading, the open file with no name (/dev/fd/N) that the walk
// reached as `name` in `folder` (whose status it saw as `seen`): through
// its link of /proc, which stands for it, and then held to `fit` as any
// other file. A pipe or a socket is not a file the user named.
Result<base::OwnedFd> OpenUnnamed(const Folder& folder, const std::string& name, const struct stat& seen, Fit fit,
                                  const std::string& path, struct stat* st) {
  if (!S_ISREG(seen.st_mode)) {
    return Caused(Error::Format("open %s: %s, not a regular file", path, S_ISSOCK(seen.st_mode) ? "a socket" : "a pipe"),
                  ErrUnnamedFile());
  }
  int fd;
  do {
    fd = openat(detail::FdOf(folder), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenFailed(path, errno);
  base::OwnedFd file(fd);
  if (fstat(fd, st) != 0) return OpenFailed(path, errno);
  if (Error unfit = folder.Unfit(name, *st, fit, fd)) return Retold(unfit, folder.Shown(name), path);
  return file;
}

}  // namespace

Result<FilePlace> FilePlace::Find(const std::string& path, const PlaceOptions& o) {
  using Open = PlaceOptions::Open;
  for (int walk = 0;; ++walk) {
    LinkWalk w = FollowLinks(path, o.follow_last, o.make_folders);
    const std::string dir = cliutil::Dir(w.path);
    if (Error err = detail::WayError(path, dir, w)) return err;
    const bool unnamed = w.open_descriptor;
    if (o.regular || o.open == Open::kAppend) {
      if (Error err = NotRegular(path, w)) return err;
    }
    FilePlace place;
    place.name = w.name;
    place.path = w.path;
    place.exists = w.Reached();
    if (place.exists) place.status = w.last;
    auto folder = Folder::FromWalk(w, dir);
    if (!folder.ok()) return folder.error();
    place.folder = std::move(*folder);
    if (o.open == Open::kNone) {
      if (o.existing && !place.exists) return NoSuchFile(path);
      return place;
    }
    // Opened from the folder the walk checked, and judged by what was
    // opened: whatever is put at the name meanwhile is what is judged.
    Result<base::OwnedFd> file = Error();
    if (unnamed) {
      file = OpenUnnamed(place.folder, place.name, place.status, o.fit, path, &place.status);
    } else if (o.open == Open::kRead) {
      file = place.folder.OpenFile(place.name, o.fit, &place.status);
    } else {
      file = place.folder.OpenToAppend(place.name, o.file_mode, o.fit);
      if (file.ok() && fstat(file->get(), &place.status) != 0) return OpenFailed(path, errno);
    }
    if (!file.ok()) {
      const Error& err = file.error();
      // A link put at the name since the walk: walked again, this user's
      // or root's followed, another user's refused naming them.
      if (err.Is(ErrLinkAtName()) && o.follow_last && walk < kRewalks) continue;
      return Retold(err, place.Shown(), path);
    }
    place.file = std::move(*file);
    place.exists = true;
    return place;
  }
}

Result<Folder> EnterFound(const FilePlace& place) {
  auto sub = place.folder.Sub(place.name);
  if (!sub.ok()) return sub.error();
  const struct stat& st = sub->status();
  if (!place.exists || st.st_dev != place.status.st_dev || st.st_ino != place.status.st_ino) {
    return FolderChangedError(place.Shown());
  }
  return sub;
}

}  // namespace kelvrin::trustedfs
