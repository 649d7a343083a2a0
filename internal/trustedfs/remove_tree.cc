#include "internal/trustedfs/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs {

namespace {

constexpr int kEnteredFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What detail::SetEnteredFolderHook set (a test's; empty in the program).
std::function<void(const std::string&)>& EnteredHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// What detail::SetNamesReadHook set (a test's; empty in the program).
std::function<void(const std::vector<FolderName>&)>& NamesReadHook() {
  static std::function<void(const std::vector<FolderName>&)> hook;
  return hook;
}

// A name to remove, as the listing gave it.
using Entry = FolderName;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One removal of a tree. Only one folder of the tree is open at a time
// (two while climbing, three while listing): what is remembered of the
// folders above it is in memory, each one's identity, its name in the
// folder above and the names it held that are still to be removed.
class Removal {
 public:
  Removal(int top, const std::string& name, const std::string& shown) : top_(top), name_(name), shown_(shown) {}
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  ~Removal() {
    if (cur_ >= 0) close(cur_);
  }

  Error Run() {
    // A folder is entered first, so that it is emptied even where its own
    // name cannot be removed; anything else goes as itself.
    cur_ = Enter(top_, name_);
    if (cur_ < 0) return Result();
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        const Entry entry = std::move(level.names[level.next++]);
        int sub = RemoveEntry(entry);
        if (sub >= 0) {
          close(cur_);
          cur_ = sub;
        }
        continue;
      }
      if (!Climb()) return stop_;
    }
    return Result();
  }

 private:
  // A folder of the tree on the way down from the removed name.
  struct Level {
    struct stat st {};
    std::string name;  // in the folder above
    std::vector<Entry> names;
    size_t next = 0;
  };

  // The path of `name` in the current folder (of the removed name itself
  // before the first folder is entered), made only for a message.
  std::string Shown(const std::string& name) const {
    if (levels_.empty()) return shown_;
    std::string out = shown_;
    for (size_t i = 1; i < levels_.size(); i++) out += "/" + levels_[i].name;
    return out + "/" + name;
  }

  // Keeps the first failure, of `name` in the current folder.
  void Note(const std::string& name, int err) {
    if (failure_err_ != 0) return;
    failure_ = Shown(name);
    failure_err_ = err;
  }
  Error Result() const {
    if (failure_err_ == 0) return Error();
    return ErrnoError("remove", failure_, failure_err_);
  }
  void Refuse(const std::string& name) {
    stop_ = Error::Format("remove %s: moved or replaced during the removal", Shown(name));
  }

  // Opens the folder `name` in `dir`, the current folder (the folder that
  // holds the removed name at first), and records it as the next level:
  // its descriptor, or -1 when there is nothing to enter (the name went, or
  // went as a file or link, or failed and was noted).
  int Enter(int dir, const std::string& name) {
    int fd = openat(dir, name.c_str(), kEnteredFlags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return -1;
      if (err == ENOTDIR || err == ELOOP) {
        // Not a folder (any more): a file or link goes as itself.
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) Note(name, errno);
        return -1;
      }
      // A folder this user cannot read goes when it is empty.
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) Note(name, err);
      return -1;
    }
    Level level;
    level.name = name;
    if (fstat(fd, &level.st) != 0) {
      Note(name, errno);
      close(fd);
      return -1;
    }
    if (const auto& hook = EnteredHook()) hook(Shown(name));
    // All of them first: removing while reading may skip some. They are
    // read through a descriptor of their own, closed again before the
    // removal goes on.
    if (int err = ListFolderNames(fd, &level.names)) Note(name, err);
    levels_.push_back(std::move(level));
    return fd;
  }

  // Removes a name of the current folder: a file or link at once; a folder
  // is entered, and its descriptor given (-1 otherwise).
  int RemoveEntry(const Entry& entry) {
    const char* name = entry.name.c_str();
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
      if (unlinkat(cur_, name, 0) == 0 || errno == ENOENT) return -1;
      if (errno != EISDIR) {
        Note(entry.name, errno);
        return -1;
      }
    }
    return Enter(cur_, entry.name);
  }

  // The current folder holds nothing more to remove: it is removed from the
  // folder above, which becomes the current one. False (and stop_ says
  // why) when the folder above cannot be opened or is not the one the
  // removal came down through, or when the name there no longer leads to
  // the folder emptied: then nothing more is done.
  bool Climb() {
    const Level done = std::move(levels_.back());
    levels_.pop_back();
    int up = top_;
    if (!levels_.empty()) {
      up = openat(cur_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (up < 0 || fstat(up, &st) != 0) {
        int err = errno;
        if (up >= 0) close(up);
        stop_ = ErrnoError("remove", Shown(done.name), err);
        return false;
      }
      if (!SameFile(st, levels_.back().st)) {
        close(up);
        Refuse(done.name);
        return false;
      }
    }
    close(cur_);
    cur_ = levels_.empty() ? -1 : up;
    struct stat st {};
    if (fstatat(up, done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Note(done.name, errno);
      return true;
    }
    if (!SameFile(st, done.st)) {
      Refuse(done.name);
      return false;
    }
    if (unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) Note(done.name, errno);
    return true;
  }

  const int top_;
  const std::string& name_;
  const std::string& shown_;
  int cur_ = -1;
  std::vector<Level> levels_;
  std::string failure_;
  int failure_err_ = 0;
  Error stop_;
};

}  // namespace

Error RemoveTreeAt(const Folder& dir, const std::string& name, const std::string& shown) {
  return Removal(detail::FdOf(dir), name, shown).Run();
}

Error RemoveTree(const Folder& dir, const std::string& name) { return RemoveTreeAt(dir, name, dir.Shown(name)); }

namespace {

// The place of `path` itself (a link at its last part is what is removed,
// never followed); no folder where nothing is there to remove (nothing at
// the path, or a name on the way that is not a folder).
Result<FilePlace> removedPlace(const std::string& path) {
  auto place = FilePlace::Find(path, {.follow_last = false});
  if (!place.ok() && (place.error().Is(ErrNoSuchFile()) || place.error().Is(ErrNotFolder()))) return FilePlace();
  return place;
}

}  // namespace

Error RemovePath(const std::string& path, RemoveKind kind) {
  auto place = removedPlace(path);
  if (!place.ok()) return place.error();
  if (!place->exists) return Error();  // nothing there
  const std::string& name = place->name;
  if (name == "." || name == "..") return Error::Format("remove %s: not a name in a folder", path);
  if (kind == RemoveKind::kTree) return RemoveTreeAt(place->folder, name, path);
  if (S_ISDIR(place->status.st_mode)) return ErrnoError("remove", path, EISDIR);
  if (unlinkat(detail::FdOf(place->folder), name.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove", path, errno);
  }
  return Error();
}

Error RemoveEmptyFolder(const std::string& path) {
  auto place = removedPlace(path);
  if (!place.ok()) return place.error();
  const std::string& name = place->name;
  if (!place->exists || !S_ISDIR(place->status.st_mode) || name == "." || name == "..") return Error();
  if (unlinkat(detail::FdOf(place->folder), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return ErrnoError("remove", path, errno);
  }
  return Error();
}

namespace detail {
void SetEnteredFolderHook(std::function<void(const std::string& folder)> hook) { EnteredHook() = std::move(hook); }
void SetNamesReadHook(std::function<void(const std::vector<FolderName>& names)> hook) {
  NamesReadHook() = std::move(hook);
}
}  // namespace detail

void RemoveEveryName(const Folder& folder) {
  FolderNames listing = folder.Names();
  std::unordered_set<std::string> failed;
  std::vector<FolderName> batch;
  batch.reserve(kNamesRemovedAtOnce);
  // Readings of the whole listing, until one removes nothing. A batch is
  // read first, then removed, and the reading goes on where it was: a name
  // the removals made it skip is found by the next reading, and a name
  // that failed is passed over, so each reading costs the names left.
  for (bool removed = true; removed;) {
    removed = false;
    listing.Rewind();
    for (bool at_end = false; !at_end;) {
      batch.clear();
      FolderName n;
      while (batch.size() < kNamesRemovedAtOnce) {
        if (!listing.Next(&n)) {
          at_end = true;
          break;
        }
        if (!failed.contains(n.name)) batch.push_back(std::move(n));
      }
      if (listing.error() != 0) return;
      if (const auto& hook = NamesReadHook()) hook(batch);
      for (const FolderName& name : batch) {
        if (RemoveTree(folder, name.name)) {
          failed.insert(name.name);
        } else {
          removed = true;
        }
      }
    }
  }
}

LinkedFolder EmptyLinkedFolder(const Folder& parent, const std::string& name, const std::string& path) {
  // The one look at the name: what it found is what Linked goes by.
  auto st = parent.Stat(name);
  if (!st.ok() || !S_ISLNK(st->st_mode)) return LinkedFolder::kNotALink;
  // The folder the link leads to, opened once through the parent, and
  // emptied through that handle.
  auto linked = parent.Linked(name, *st, path);
  if (!linked.ok()) return LinkedFolder::kNotFollowed;
  RemoveEveryName(*linked);
  return LinkedFolder::kEmptied;
}

Error RemoveEmptyIn(const Folder& folder, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return Error();
  if (unlinkat(detail::FdOf(folder), name.c_str(), AT_REMOVEDIR) == 0) return Error();
  const int err = errno;
  if (err == ENOENT || err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) return Error();
  return ErrnoError("remove", folder.Shown(name), err);
}

}  // namespace kelvrin::trustedfs
