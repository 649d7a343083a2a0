#include "internal/sqldb/db_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/trusted_file.h"

namespace kelvrin::sqldb {

namespace {

using OpenCall = int (*)(const char*, int, int);

constexpr std::string_view kFdFolder = "/proc/self/fd/";

// The places now open, by the path of their folder's descriptor
// ("/proc/self/fd/N", Folder::FdPath), and the engine's own
// open (which ours wraps); both kept under one lock.
std::mutex& PlacesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DatabasePlace*>& Places() {
  static std::map<std::string, DatabasePlace*> places;
  return places;
}
OpenCall g_engine_open = nullptr;
sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_placed{};

thread_local Error t_refusal;

Error Planted(const std::string& text) { return Error::WithCause(text, trustedfs::ErrPlantedFile()); }

// Reads "/proc/self/fd/<N>[/<name>]" into the descriptor and the name.
bool ParsePlaced(std::string_view path, int* fd, std::string* rest) {
  if (!path.starts_with(kFdFolder)) return false;
  path.remove_prefix(kFdFolder.size());
  size_t digits = 0;
  int n = 0;
  while (digits < path.size() && digits < 9 && path[digits] >= '0' && path[digits] <= '9') {
    n = n * 10 + (path[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  path.remove_prefix(digits);
  if (path.empty()) {
    rest->clear();
  } else if (path[0] == '/' && path.find('/', 1) == std::string_view::npos) {
    rest->assign(path.substr(1));
  } else {
    return false;
  }
  *fd = n;
  return true;
}

// The engine's open of every file, under any of its file systems: a file
// in a place is checked on the descriptor just opened.
int PlacedOpen(const char* path, int flags, int mode) {
  int fd = g_engine_open(path, flags, mode);
  int folder = -1;
  std::string rest;
  if (!ParsePlaced(path, &folder, &rest)) return fd;
  std::lock_guard<std::mutex> lock(PlacesMu());
  auto it = Places().find(std::string(kFdFolder) + std::to_string(folder));
  if (it == Places().end()) return fd;
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) t_refusal = it->second->Admit(rest, -1);
    errno = err;
    return fd;
  }
  if (Error err = it->second->Admit(rest, fd)) {
    t_refusal = err;
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// A name of a place is taken as it is; the others as the engine's own
// file system takes them.
int PlacedFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!std::string_view(name).starts_with(kFdFolder)) return g_unix->xFullPathname(g_unix, name, size, out);
  const size_t n = std::strlen(name);
  if (n >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

}  // namespace

void InstallPlacedFileSystem(const SqliteApi& api) {
  sqlite3_vfs* unix_vfs = api.vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xGetSystemCall == nullptr) return;
  g_engine_open = reinterpret_cast<OpenCall>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
  if (g_engine_open == nullptr) return;
  if (unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&PlacedOpen)) !=
      SQLITE_OK) {
    return;
  }
  g_unix = unix_vfs;
  g_placed = *unix_vfs;
  g_placed.pNext = nullptr;
  g_placed.zName = kPlacedFileSystem;
  g_placed.xFullPathname = PlacedFullPathname;
  api.vfs_register(&g_placed, 0);
}

bool DatabasePlace::StillNamedBy() const {
  // The folder was walked to and checked when the file was placed, and is
  // held open: only the file's name in it is looked at again, one look-up
  // whatever the depth of the path.
  auto st = folder_.Stat(name_);
  if (!st.ok()) return false;
  std::lock_guard<std::mutex> lock(PlacesMu());
  return known_ && st->st_dev == dev_ && st->st_ino == ino_ && st->st_ctim.tv_sec == ctime_.tv_sec &&
         st->st_ctim.tv_nsec == ctime_.tv_nsec;
}

Error TakeOpenRefusal() { return std::exchange(t_refusal, Error()); }

DatabasePlace::DatabasePlace(trustedfs::Folder folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {
  engine_name_ = folder_.FdPath() + "/" + name_;
}

DatabasePlace::~DatabasePlace() {
  std::lock_guard<std::mutex> lock(PlacesMu());
  auto it = Places().find(folder_.FdPath());
  if (it != Places().end() && it->second == this) Places().erase(it);
}

Result<std::shared_ptr<DatabasePlace>> DatabasePlace::Find(const std::string& path, bool create) {
  auto checked = trustedfs::CheckSharedFolderFile(path, {"-journal", "-wal", "-shm"});
  if (!checked.ok()) return checked.error();
  // Its folder, made where missing and asked for; nothing but a regular
  // file at its name (a FIFO, a device or a folder is refused by what the
  // walk saw).
  auto found = trustedfs::FilePlace::Find(path, {.make_folders = static_cast<mode_t>(create ? 0755 : 0), .regular = true});
  if (!found.ok()) return found.error();
  // A path that names no file in its folder ("x.db/", "dir/.", "..").
  const std::string& named = found->path;
  const std::string last = named.substr(named.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return Error::Format("open %s: not a file name", path);
  auto* place = new DatabasePlace(std::move(found->folder), found->name);
  if (found->exists) {
    place->known_ = true;
    place->dev_ = found->status.st_dev;
    place->ino_ = found->status.st_ino;
    place->ctime_ = found->status.st_ctim;
  }
  return Placed(place);
}

Result<std::shared_ptr<DatabasePlace>> DatabasePlace::Inherit(trustedfs::Folder folder, std::string name,
                                                              Identity identity) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error::Format("open %s: not a file name", folder.Shown(name));
  }
  auto* place = new DatabasePlace(std::move(folder), std::move(name));
  place->known_ = identity.known;
  place->dev_ = identity.dev;
  place->ino_ = identity.ino;
  place->ctime_ = identity.ctime;
  return Placed(place);
}

std::shared_ptr<DatabasePlace> DatabasePlace::Placed(DatabasePlace* place) {
  std::shared_ptr<DatabasePlace> held(place);
  std::lock_guard<std::mutex> lock(PlacesMu());
  Places()[held->folder_.FdPath()] = held.get();
  return held;
}

DatabasePlace::Identity DatabasePlace::identity() const {
  std::lock_guard<std::mutex> lock(PlacesMu());
  return Identity{known_, dev_, ino_, ctime_};
}

Error DatabasePlace::Admit(const std::string& rest, int fd) {
  if (rest.empty()) return Error();  // the folder itself, opened to sync it
  const std::string shown = folder_.Shown(rest);
  if (fd < 0) return Planted("open " + shown + ": a symbolic link took the file's place");
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::Format("open %s: %s", shown, base::ErrnoText(errno));
  if (Error err = folder_.Unfit(rest, st, trustedfs::Fit::kNotPlanted, fd)) return err;
  if (rest != name_) return Error();
  if (known_ && (st.st_dev != dev_ || st.st_ino != ino_)) {
    return Planted("open " + shown + ": another file took its place while it was opened");
  }
  known_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  ctime_ = st.st_ctim;
  return Error();
}

}  // namespace kelvrin::sqldb
