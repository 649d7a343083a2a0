#include "internal/cliutil/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/cliutil/path_trust.h"

namespace kelvrin::cliutil {

namespace {

// Folders deeper than this are left (and said so): a tree the program
// made is never that deep, and the descriptors held stay few.
constexpr int kMaxDepth = 128;

// The first failure of a removal, named by its path.
struct Failure {
  std::string path;
  int err = 0;
  void Note(const std::string& at, int e) {
    if (err == 0) {
      path = at;
      err = e;
    }
  }
};

// Removes everything in the folder open as `dir` (shown as `shown`).
void empty(int dir, const std::string& shown, int depth, Failure& failure) {
  if (depth > kMaxDepth) {
    failure.Note(shown, ELOOP);
    return;
  }
  int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) {
    failure.Note(shown, errno);
    return;
  }
  DIR* d = fdopendir(listed);
  if (d == nullptr) {
    failure.Note(shown, errno);
    close(listed);
    return;
  }
  // The names first: removing while reading may skip some.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string at = shown + "/" + name;
    // A name that is a folder is opened without following a link (a link
    // swapped in meanwhile fails ELOOP or ENOTDIR, and goes as a link).
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      empty(sub, at, depth + 1, failure);
      close(sub);
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failure.Note(at, errno);
      continue;
    }
    if (errno == ENOENT) continue;
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      // A folder that could not be opened (no search permission for this
      // user) is said so.
      failure.Note(at, errno == EISDIR ? EACCES : errno);
    }
  }
}

}  // namespace

Error RemovePath(const std::string& path, RemoveKind kind) {
  LinkWalk w = FollowLinks(path, false);
  if (Error e = LinkWalkError(path, w)) return e;
  if (!w.reached) return Error();  // nothing there
  if (w.name == "." || w.name == "..") return Error::Format("remove %s: not a name in a folder", path);
  Failure failure;
  if (S_ISDIR(w.last.st_mode)) {
    if (kind != RemoveKind::kTree) return Error::Format("remove %s: %s", path, base::ErrnoText(EISDIR));
    int dir = openat(w.folder, w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
      empty(dir, path, 0, failure);
      close(dir);
      if (unlinkat(w.folder, w.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failure.Note(path, errno);
    } else if (errno != ENOENT) {
      // Swapped for a file or a link since the walk: that goes.
      if (unlinkat(w.folder, w.name.c_str(), 0) != 0 && errno != ENOENT) failure.Note(path, errno);
    }
  } else if (unlinkat(w.folder, w.name.c_str(), 0) != 0 && errno != ENOENT) {
    failure.Note(path, errno);
  }
  if (failure.err == 0) return Error();
  return Error::Format("remove %s: %s", failure.path, base::ErrnoText(failure.err));
}

Error RemoveEmptyFolder(const std::string& path) {
  LinkWalk w = FollowLinks(path, false);
  if (Error e = LinkWalkError(path, w)) return e;
  if (!w.reached || !S_ISDIR(w.last.st_mode) || w.name == "." || w.name == "..") return Error();
  if (unlinkat(w.folder, w.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return Error::Format("remove %s: %s", path, base::ErrnoText(errno));
  }
  return Error();
}

}  // namespace kelvrin::cliutil
