#include "internal/trustedfs/write_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::trustedfs {

std::string MakeInFolderReason(const Folder& folder, int err) {
  if (err != EACCES && err != EPERM && err != EROFS) return base::ErrnoText(err);
  // What the folder's mode and file system say for this user (the
  // effective ids, as the open was made).
  const int can = faccessat(detail::FdOf(folder), ".", W_OK, AT_EACCESS) == 0 ? 0 : errno;
  const std::string& dir = folder.path();
  if (can == EROFS) {
    return "the folder " + dir + " is on a read-only file system; keep the file in a folder that can be written";
  }
  struct stat st {};
  if (can != EACCES || fstat(detail::FdOf(folder), &st) != 0) return base::ErrnoText(err);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "the folder " + dir + " (owned by " + OwnerName(st.st_uid) + ", mode " + mode +
         ") cannot be written by this user; let this user write in it, or keep the file in a folder this user can "
         "write";
}

namespace detail {

Result<WriteTarget> TargetIn(const Folder& dir, const std::string& name) {
  auto folder = dir.Dup();
  if (!folder.ok()) return folder.error();
  WriteTarget t;
  t.path = dir.Shown(name);
  t.dir = dir.path();
  t.base = name;
  t.exists = dir.Stat(name).ok();
  t.folder = std::move(*folder);
  return t;
}

WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders) {
  LinkWalk w = FollowLinks(path, follow, make_folders);
  WriteTarget t;
  t.path = w.path;
  t.exists = w.Exists();
  // A way that another user can change is refused, and so is a file
  // written through a link that is not a regular file (what is at a name
  // that is not followed is replaced by the rename, or refuses it).
  t.dir = cliutil::Dir(t.path);
  t.base = w.HoldsFolder() ? w.name : t.path.substr(t.path.rfind('/') + 1);
  // Without its folder (refused, missing, not made or not a folder), as
  // every walk to a file tells it; with it, a file written through a link
  // that is not a regular file.
  t.refused = !w.HoldsFolder() ? detail::WayError(path, t.dir, w) : follow ? WriteTargetError(path, w) : Error();
  t.exists = w.Reached();
  if (w.HoldsFolder()) {
    auto folder = Folder::FromWalk(w, t.dir);
    if (folder.ok()) {
      t.folder = std::move(*folder);
    } else if (!t.refused) {
      t.refused = folder.error();
    }
  }
  return t;
}

Error NameTemps(WriteTarget& t) {
  if (!t.prefix.empty()) return Error();
  // MakeRandomName then adds six letters or digits.
  auto prefix = TempPrefixOf(t.base);
  if (!prefix.ok()) return prefix.error();
  t.prefix = std::move(*prefix);
  return Error();
}

std::string Beside(const WriteTarget& t, const std::string& name) {
  return (t.dir == "/" ? "" : t.dir) + "/" + name;
}

}  // namespace detail

}  // namespace kelvrin::trustedfs
